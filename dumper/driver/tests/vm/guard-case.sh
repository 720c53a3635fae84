#!/bin/sh
# guard-case.sh FAULT API [libunwind|no-libunwind] [PRELOAD]
# Runs the dumper by hand on a stopped demo process with a whitelist (so the record reaches regcomp),
# with the fault library (PRELOAD, by default libdrv_fault_preload.so) preloaded into the dumper only. Writes into $CASE_OUT: dumper.status (as
# the shell saw it: 128+N after death by signal N), dumper.log, tombstone.txt, tracer.after (the
# demo's TracerPid once the dumper is gone), ld.debug (the loader's trace of the dumper).
set -u
out=${CASE_OUT:-$PWD}
fault=$1 api=$2 preload=${4:-libdrv_fault_preload.so}
cd "$out" || exit 2
if [ "${3:-}" = no-libunwind ]; then
  LD_LIBRARY_PATH=$(echo "${LD_LIBRARY_PATH:-}" | tr ':' '\n' | grep -vx /opt/sovrek/unwind | paste -sd:)
  export LD_LIBRARY_PATH
fi
. /opt/sovrek/drv/stopped-demo.sh
: >tombstone.txt
sovrek_ctxgen --pid "$pid" --tid "$pid" --api "$api" --tombstone "$out/tombstone.txt" \
  --option dump_all_threads=1 --string thread_whitelist=Xg== >in.bin
LD_DEBUG=files LD_DEBUG_OUTPUT=$out/ld.debug LD_PRELOAD=/opt/sovrek/lib/$preload \
  DRV_FAULT=$fault /opt/sovrek/bin/sovrek_dumper <in.bin >dumper.stdout 2>dumper.log
echo $? >dumper.status
sed -n 's/^TracerPid:[[:space:]]*//p' /proc/"$pid"/status >tracer.after
kill -9 "$pid"
echo "dumper.status=$(cat dumper.status)"
exit 0
