#!/bin/sh
# bench-guest.sh THREADS FRAMES MAPS: the guest side of run-bench.sh, one case per shape.
# Crashes the demo with a stack of FRAMES frames (as the dumper prints them) beside THREADS-1
# spinner threads and MAPS extra maps; the crash handler then starts bench-loop.sh in place of the
# dumper, which measures the tools on that one process while it sits in its handler. Everything
# lands in $CASE_OUT (see README.md). Settings (environment): BENCH_RUNS, BENCH_WARMUP,
# BENCH_TOOLS, BENCH_SPARE_OPTION, BENCH_STRACE (see bench-loop.sh), and BENCH_SPIN_DEPTH: the
# spinner threads sleep under that many frames of their own (0: as shallow as they come).
[ $# -eq 3 ] || { echo "usage: bench-guest.sh THREADS FRAMES MAPS" >&2; exit 2; }
out=${CASE_OUT:-$PWD}
threads=$1 frames=$2 maps=$3
cd "$out" || exit 2
{
  echo "kernel=$(uname -r)"
  echo "cpus=$(grep -c ^processor /proc/cpuinfo)"
  echo "mem_kib=$(sed -n 's/^MemTotal: *\([0-9]*\).*/\1/p' /proc/meminfo)"
  echo "gdb=$(gdb --version 2>/dev/null | head -n 1)"
  echo "eu_stack=$(eu-stack --version 2>/dev/null | head -n 1)"
  echo "strace=$(strace -V 2>/dev/null | head -n 1)"
  echo "thp=$(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null)"
  echo "threads=$threads"
  echo "frames=$frames"
  echo "maps=$maps"
  echo "runs=${BENCH_RUNS:-10}"
  echo "warmup=${BENCH_WARMUP:-1}"
  echo "tools=${BENCH_TOOLS:-dumper floor eu-stack}"
  echo "spare_option=${BENCH_SPARE_OPTION:-}"
  echo "spin_depth=${BENCH_SPIN_DEPTH:-0}"
} >guest.txt

export SOVREK_OUT_DIR="$out" SOVREK_TOMBSTONE="$out/tombstone.txt"
export SOVREK_DUMPER=/opt/sovrek/bench/bench-loop.sh
# The whole measuring loop runs as "the dumper": the handler must wait for all of it.
export SOVREK_DUMPER_TIMEOUT_MS=3600000
export SOVREK_DEMO_LIBDIR=${SOVREK_DEMO_LIBDIR:-/opt/sovrek/lib}
unset SOVREK_BEFORE_DUMP SOVREK_NO_DUMPER
# The dumper prints the recursion as depth + 7 frames (the bottom, depth + 1 demo_recurse,
# scenario_deep_recursion, main, two libc frames, _start).
sovrek_demo deep-recursion $((frames - 7)) $((threads - 1)) "$maps" "${BENCH_SPIN_DEPTH:-0}" \
  >demo.stdout 2>demo.stderr
echo $? >demo.status
echo "demo.status=$(cat demo.status) dumper.status=$(cat dumper.status 2>/dev/null)"
[ -f bench.txt ] && cat bench.txt
exit 0
