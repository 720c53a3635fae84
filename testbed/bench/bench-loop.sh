#!/bin/sh
# bench-loop.sh: started by the demo's crash handler in place of sovrek_dumper (SOVREK_DUMPER),
# with the real crash context on standard input, while the crashed thread waits in the handler.
# Saves the context, then runs the real dumper on it (a fresh tombstone file each time),
# eu-stack -p PID and gdb's 'thread apply all bt' on the same process (and both on the crashed
# thread alone), interleaved, each under bench_exec, which appends
# "LABEL SECONDS MAXRSS_KIB STATUS" to $SOVREK_OUT_DIR/bench.txt.
# Round 0 (and any other round below 1) is a warm-up, labelled warmup.TOOL. BENCH_TOOLS picks and
# orders the tools (default: dumper eu-stack gdb eu-stack-1 gdb-bt).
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

run_tool() { # TOOL ROUND LABEL
  case $1 in
    dumper)
      rm -f "$ts"
      : >"$ts"
      bench_exec "$res" "$3" /opt/sovrek/bin/sovrek_dumper <context.bin >"dumper.$2.stdout" 2>"dumper.$2.log"
      mv "$ts" "tombstone.$2.txt"
      ;;
    eu-stack)
      bench_exec "$res" "$3" eu-stack -p "$pid" </dev/null >"eu-stack.$2.txt" 2>&1
      ;;
    gdb)
      bench_exec "$res" "$3" gdb -nx -batch -p "$pid" -ex 'thread apply all bt' </dev/null >"gdb.$2.txt" 2>&1
      ;;
    # The dumper unwinds only the crashed thread (the others get a head line): these two unwind
    # only the thread PID, which is the crashed one in the benchmark's process.
    eu-stack-1)
      bench_exec "$res" "$3" eu-stack -1 -p "$pid" </dev/null >"eu-stack-1.$2.txt" 2>&1
      ;;
    gdb-bt)
      bench_exec "$res" "$3" gdb -nx -batch -p "$pid" -ex bt </dev/null >"gdb-bt.$2.txt" 2>&1
      ;;
    *)
      echo "bench-loop: unknown tool $1"
      ;;
  esac
}

set -- ${BENCH_TOOLS:-dumper eu-stack gdb eu-stack-1 gdb-bt}
ntools=$#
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
# The last measured run's tombstone under the usual name, for a look by hand.
[ -f "tombstone.$runs.txt" ] && cp "tombstone.$runs.txt" "$ts"
echo "bench-loop: done"
exit 0
