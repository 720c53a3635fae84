#!/bin/sh
# ctxgen-case.sh TID_MODE [CTXGEN OPTIONS...]
# Starts "sovrek_demo wait-for-dump", waits for its oracle, builds a context for it with
# sovrek_ctxgen (crashed tid: "main" = the demo's main thread, or a number) and runs the dumper
# by hand on it (dumper-case.sh), then ends the demo.
set -u
out=${CASE_OUT:-$PWD}
mode=$1; shift
cd "$out" || exit 2
SOVREK_OUT_DIR=$out SOVREK_WAIT_SECONDS=60 /opt/sovrek/bin/sovrek_demo wait-for-dump >demo.stdout 2>demo.stderr &
demo=$!
i=0
while [ ! -e oracle.txt ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
[ -e oracle.txt ] || { echo "no oracle"; kill -9 $demo; exit 1; }
tid=$mode
[ "$mode" = main ] && tid=$demo
/opt/sovrek/bin/sovrek_ctxgen --pid $demo --tid $tid --tombstone "$out/tombstone.txt" \
  --signo 6 --code -6 --sender $demo:0 "$@" >ctx.bin || exit 1
/opt/sovrek/testbed/dumper-case.sh ctx.bin
kill -9 $demo
wait $demo 2>/dev/null
exit 0
