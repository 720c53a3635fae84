#!/bin/sh
# bench-guest.sh: the guest side of run-bench.sh (the only case of its boot).
# Crashes the demo with a deep stack beside spinner threads; the crash handler then starts
# bench-loop.sh in place of the dumper, which measures the dumper, eu-stack and gdb on that one
# process while it sits in its handler. Everything lands in $CASE_OUT (see README.md).
# Settings (environment): BENCH_RUNS (10), BENCH_WARMUP (1), BENCH_THREADS (32: the main thread
# and BENCH_THREADS-1 spinners), BENCH_DEPTH (33: recursion depth, about 40 frames in all).
out=${CASE_OUT:-$PWD}
threads=${BENCH_THREADS:-32}
depth=${BENCH_DEPTH:-33}
cd "$out" || exit 2
{
  echo "kernel=$(uname -r)"
  echo "cpus=$(grep -c ^processor /proc/cpuinfo)"
  echo "mem_kib=$(sed -n 's/^MemTotal: *\([0-9]*\).*/\1/p' /proc/meminfo)"
  echo "gdb=$(gdb --version 2>/dev/null | head -n 1)"
  echo "eu_stack=$(eu-stack --version 2>/dev/null | head -n 1)"
  echo "threads=$threads"
  echo "depth=$depth"
  echo "runs=${BENCH_RUNS:-10}"
  echo "warmup=${BENCH_WARMUP:-1}"
} >guest.txt

export SOVREK_OUT_DIR="$out" SOVREK_TOMBSTONE="$out/tombstone.txt"
export SOVREK_DUMPER=/opt/sovrek/bench/bench-loop.sh
# The whole measuring loop runs as "the dumper": the handler must wait for all of it.
export SOVREK_DUMPER_TIMEOUT_MS=3600000
export SOVREK_DEMO_LIBDIR=${SOVREK_DEMO_LIBDIR:-/opt/sovrek/lib}
unset SOVREK_BEFORE_DUMP SOVREK_NO_DUMPER
sovrek_demo deep-recursion "$depth" $((threads - 1)) >demo.stdout 2>demo.stderr
echo $? >demo.status
echo "demo.status=$(cat demo.status) dumper.status=$(cat dumper.status 2>/dev/null)"
[ -f bench.txt ] && cat bench.txt
exit 0
