#!/bin/sh
# snap_by_hand.sh MODE: runs the dumper by hand on "sovrek_demo wait-for-dump spin", with a crash
# context from sovrek_ctxgen whose registers are known, then records each demo thread's TracerPid
# and state as the dumper left them (released.txt: "TID TRACERPID STATE").
#   release     the main thread as the crashed thread: a full dump
#   absent-tid  a crashed tid that is not in the process
#   died        the demo has exited before the dumper runs
#   meminfo     the demo stopped (SIGSTOP) for the whole run; its smaps copied before and after
mode=$1
out=${CASE_OUT:-$PWD}
mkdir -p "$out/demo"
if [ "$mode" = died ]; then
  SOVREK_OUT_DIR="$out/demo" SOVREK_WAIT_SECONDS=1 sovrek_demo wait-for-dump spin >"$out/demo.stdout" 2>&1
elif [ "$mode" = meminfo ]; then
  SOVREK_OUT_DIR="$out/demo" SOVREK_WAIT_SECONDS=60 sovrek_demo wait-for-dump stop >"$out/demo.stdout" 2>&1 &
else
  SOVREK_OUT_DIR="$out/demo" SOVREK_WAIT_SECONDS=60 sovrek_demo wait-for-dump spin >"$out/demo.stdout" 2>&1 &
fi
i=0
while [ ! -f "$out/demo/oracle.txt" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i + 1)); done
cp "$out/demo/oracle.txt" "$out/oracle.txt" || exit 2
pid=$(sed -n 's/^pid=//p' "$out/oracle.txt")
tid=$(sed -n 's/^crashed_tid=//p' "$out/oracle.txt")
[ "$mode" = absent-tid ] && tid=999999
if [ "$mode" = meminfo ]; then
  i=0
  while ! grep -q '^State:.*T' /proc/$pid/status && [ $i -lt 500 ]; do sleep 0.02; i=$((i + 1)); done
fi
regs=""
n=0
while [ $n -le 30 ]; do regs="$regs --reg $n=$(printf '0x%x' $((0x5100000000 + n)))"; n=$((n + 1)); done
sovrek_ctxgen --pid "$pid" --tid "$tid" --tombstone "$out/tombstone.txt" --sp 0x5200000000 \
  --pc 0x5300000000 $regs --option dump_all_threads=1 >"$out/in.bin" || exit 2
[ "$mode" = meminfo ] && cat /proc/$pid/smaps >"$out/smaps.before"
dumper-case.sh "$out/in.bin"
[ "$mode" = meminfo ] && cat /proc/$pid/smaps >"$out/smaps.after"
: >"$out/released.txt"
for t in /proc/$pid/task/*; do
  [ -d "$t" ] || continue
  tracer=$(sed -n 's/^TracerPid:[[:space:]]*//p' "$t/status")
  state=$(sed -n 's/^State:[[:space:]]*\([A-Za-z]\).*/\1/p' "$t/status")
  echo "${t##*/} $tracer $state" >>"$out/released.txt"
done
[ "$mode" = died ] || kill -9 "$pid"
exit 0
