#!/bin/sh
# compare-guest.sh SCENARIO [ARGS...]: the guest side of run-compare.sh (one case per scenario and
# option pass). Crashes the demo; its crash handler starts compare-loop.sh in place of the dumper,
# which runs the base and the new dumper on that one process while it sits in its handler. The
# handler's option words come from the case's SOVREK_* environment. Everything lands in $CASE_OUT.
out=${CASE_OUT:-$PWD}
cd "$out" || exit 2
export SOVREK_OUT_DIR="$out" SOVREK_TOMBSTONE="$out/tombstone.txt"
export SOVREK_DUMPER=/opt/sovrek/compare/compare-loop.sh
# All the dumper runs together are "the dumper": the handler must wait for all of them.
export SOVREK_DUMPER_TIMEOUT_MS=3600000
export SOVREK_DEMO_LIBDIR=${SOVREK_DEMO_LIBDIR:-/opt/sovrek/lib}
unset SOVREK_BEFORE_DUMP SOVREK_NO_DUMPER
sovrek_demo "$@" >demo.stdout 2>demo.stderr
echo $? >demo.status
echo "demo.status=$(cat demo.status) dumper.status=$(cat dumper.status 2>/dev/null)"
exit 0
