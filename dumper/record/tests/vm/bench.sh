#!/bin/sh
# The dumper's full run on a crashed 32-thread process with a 40-frame stack, against eu-stack and
# gdb on the same stopped process (run by the before-dump hook), ROUNDS times in this one boot.
# Every run appends "LABEL seconds peak-RSS-KiB status" to $CASE_OUT/bench.txt.
out=${CASE_OUT:-$PWD}
rounds=${ROUNDS:-5}
export SOVREK_DUMPER=/opt/sovrek/x/bench_dumper.sh
export SOVREK_BEFORE_DUMP=/opt/sovrek/x/bench_hook.sh
export SOVREK_DUMP_ELF_HASH=0
r=1
while [ $r -le "$rounds" ]; do
  mkdir -p "$out/round$r"
  SOVREK_OUT_DIR="$out/round$r" BENCH_FILE="$out/bench.txt" unw_bench_target >/dev/null 2>&1
  echo "round $r: target status $?"
  r=$((r + 1))
done
cat "$out/bench.txt"
exit 0
