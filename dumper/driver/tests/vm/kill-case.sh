#!/bin/sh
# kill-case.sh ROUNDS
# The dumper ended by SIGKILL at many points of its run on one stopped demo process (every section
# on). One whole run first (full.txt; full.calls: how many open, openat and readlink calls it made,
# counted by libdrv_kill_preload.so), then ROUNDS runs, each killed at one of those calls, spread
# evenly over them: kill.N.txt is what it left, kill.N.at the path of the call it died in. The
# tombstone file is emptied before each run, as the handler creates it.
set -u
out=${CASE_OUT:-$PWD}
rounds=$1
cd "$out" || exit 2
. /opt/sovrek/drv/stopped-demo.sh
sovrek_ctxgen --pid "$pid" --tid "$pid" --api 30 --tombstone "$out/tombstone.txt" \
  --option dump_map=1 --option dump_fds=1 --option dump_all_threads=1 >in.bin
: >tombstone.txt
KILL_LOG=$out/full.calls LD_PRELOAD=/opt/sovrek/lib/libdrv_kill_preload.so \
  /opt/sovrek/bin/sovrek_dumper <in.bin 2>>dumper.log
echo $? >full.status
cp tombstone.txt full.txt
calls=$(cat full.calls)
n=1
while [ $n -le "$rounds" ]; do
  : >tombstone.txt
  KILL_AT=$((1 + (calls - 1) * (n - 1) / (rounds - 1))) KILL_LOG=$out/kill.$n.at \
    LD_PRELOAD=/opt/sovrek/lib/libdrv_kill_preload.so \
    /opt/sovrek/bin/sovrek_dumper <in.bin 2>>dumper.log
  echo $? >kill.$n.status
  cp tombstone.txt kill.$n.txt
  n=$((n + 1))
done
sed -n 's/^TracerPid:[[:space:]]*//p' /proc/"$pid"/status >tracer.after
kill -9 "$pid"
exit 0
