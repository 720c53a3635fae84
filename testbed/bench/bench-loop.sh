#!/bin/sh
# bench-loop.sh: started by the demo's crash handler in place of sovrek_dumper (SOVREK_DUMPER),
# with the real crash context on standard input, while the crashed thread waits in the handler.
# Saves the context, then runs each tool of BENCH_TOOLS on the same process, interleaved, each
# under bench_exec, which appends "LABEL SECONDS MAXRSS_KIB STATUS" to $SOVREK_OUT_DIR/bench.txt.
# Round 0 (and any other round below 1) is a warm-up, labelled warmup.TOOL. Then, unless
# BENCH_STRACE is 0, one more run of each tool under `strace -c -f` (not measured): its counts in
# strace.TOOL.txt, its exit status in strace.TOOL.status. Tools (see README.md): dumper,
# dumper-opt (spare_option BENCH_SPARE_OPTION), dumper-base (/opt/sovrek/base/sovrek_dumper), floor,
# floor-dyn, eu-stack, gdb, eu-stack-1, gdb-bt.
out=${SOVREK_OUT_DIR:?}
runs=${BENCH_RUNS:-10}
warmup=${BENCH_WARMUP:-1}
ts=${SOVREK_TOMBSTONE:-$out/tombstone.txt}
res=$out/bench.txt
cd "$out" || exit 2
: >"$res"
cat >context.bin
pid=$(sed -n 's/^pid=//p' oracle.txt)
# The handler clones us from the crashed process itself.
[ "$pid" = "$PPID" ] || echo "bench-loop: oracle pid '$pid' is not our parent $PPID"
[ -n "$pid" ] || pid=$PPID
echo "pid=$pid context_bytes=$(wc -c <context.bin)"
if [ -n "${BENCH_SPARE_OPTION:-}" ]; then
  /opt/sovrek/bench/context-option.sh context.bin context.opt.bin "$BENCH_SPARE_OPTION" || exit 2
fi
# The floor writes as much as the dumper's first tombstone holds (its own estimate before that).
floor_bytes=

# tombstone_run LABEL ROUND OUTPUT CONTEXT PROGRAM [ARGS...]: PROGRAM on a fresh tombstone file,
# moved to OUTPUT afterwards, under bench_exec (or under strace for LABEL strace.*).
tombstone_run() {
  label=$1 round=$2 output=$3 ctx=$4
  shift 4
  rm -f "$ts"
  : >"$ts"
  case $label in
    strace.*) strace -c -f -o "$label.txt" "$@" <"$ctx" >"${output%.txt}.stdout" 2>"${output%.txt}.log"
              echo $? >"$label.status" ;;
    tt.*) strace -f -ttt -T -o "$label.txt" "$@" <"$ctx" >"${output%.txt}.stdout" 2>"${output%.txt}.log" ;;
    *) bench_exec "$res" "$label" "$@" <"$ctx" >"${output%.txt}.stdout" 2>"${output%.txt}.log" ;;
  esac
  mv "$ts" "$output"
}

# attach_run LABEL OUTPUT PROGRAM [ARGS...]: a tool that attaches by itself and prints to stdout.
attach_run() {
  label=$1 output=$2
  shift 2
  case $label in
    strace.*) strace -c -f -o "$label.txt" "$@" </dev/null >"$output" 2>&1
              echo $? >"$label.status" ;;
    *) bench_exec "$res" "$label" "$@" </dev/null >"$output" 2>&1 ;;
  esac
}

run_tool() { # TOOL ROUND LABEL
  case $1 in
    dumper)
      tombstone_run "$3" "$2" "tombstone.$2.txt" context.bin /opt/sovrek/bin/sovrek_dumper
      [ -n "$floor_bytes" ] || floor_bytes=$(wc -c <"tombstone.$2.txt")
      ;;
    dumper-opt)
      tombstone_run "$3" "$2" "tombstone-opt.$2.txt" context.opt.bin /opt/sovrek/bin/sovrek_dumper
      ;;
    dumper-base)
      tombstone_run "$3" "$2" "tombstone-base.$2.txt" context.bin /opt/sovrek/base/sovrek_dumper
      ;;
    # One program, built static and as a dynamic PIE.
    floor | floor-dyn)
      tombstone_run "$3" "$2" "$1.$2.txt" context.bin "/opt/sovrek/bin/$1" $floor_bytes
      ;;
    eu-stack)
      attach_run "$3" "eu-stack.$2.txt" eu-stack -p "$pid"
      ;;
    gdb)
      attach_run "$3" "gdb.$2.txt" gdb -nx -batch -p "$pid" -ex 'thread apply all bt'
      ;;
    # Only the thread PID, which is the crashed one in the benchmark's process.
    eu-stack-1)
      attach_run "$3" "eu-stack-1.$2.txt" eu-stack -1 -p "$pid"
      ;;
    gdb-bt)
      attach_run "$3" "gdb-bt.$2.txt" gdb -nx -batch -p "$pid" -ex bt
      ;;
    *)
      echo "bench-loop: unknown tool $1"
      ;;
  esac
}

set -- ${BENCH_TOOLS:-dumper floor floor-dyn eu-stack}
ntools=$#
# BENCH_ASLR=0: the measured rounds run without address-space randomisation. The emulator keeps
# translated code by virtual address, so code that the loader places anew on every run (libc,
# ld.so, any PIE executable) is translated anew on every run, a cost a device does not have and
# a static non-PIE program does not pay.
aslr=$(cat /proc/sys/kernel/randomize_va_space)
if [ "${BENCH_ASLR:-1}" = 0 ]; then
  echo 0 >/proc/sys/kernel/randomize_va_space || exit 2
fi
echo "randomize_va_space=$(cat /proc/sys/kernel/randomize_va_space) (was $aslr)"
r=$((1 - warmup))
while [ "$r" -le "$runs" ]; do
  # The order rotates by one tool each round, so that each tool takes every place in a round in
  # turn (first after the previous round's last, last before the next round's first, ...).
  shift_by=$(((r + 1000 * ntools) % ntools))
  order=""
  tail_part=""
  i=0
  for tool in "$@"; do
    if [ "$i" -lt "$shift_by" ]; then tail_part="$tail_part $tool"; else order="$order $tool"; fi
    i=$((i + 1))
  done
  order="$order $tail_part"
  for tool in $order; do
    if [ "$r" -ge 1 ]; then label=$tool; else label=warmup.$tool; fi
    run_tool "$tool" "$r" "$label"
  done
  r=$((r + 1))
done
echo "$aslr" >/proc/sys/kernel/randomize_va_space
if [ "${BENCH_STRACE:-1}" != 0 ]; then
  for tool in "$@"; do
    run_tool "$tool" strace "strace.$tool"
  done
fi
if [ "${BENCH_STRACE_TIMES:-0}" != 0 ]; then
  for tool in "$@"; do
    case $tool in dumper*) run_tool "$tool" tt "tt.$tool" ;; esac
  done
fi
# The last measured run's tombstone under the usual name, for a look by hand.
[ -f "tombstone.$runs.txt" ] && cp "tombstone.$runs.txt" "$ts"
echo "bench-loop: done"
exit 0
