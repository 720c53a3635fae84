#!/bin/sh
# log-tail-case.sh MODE...: runs log_tail_target MODE once per MODE, each in $CASE_OUT/MODE/ with
# the crash handler's files there (tombstone.txt, dumper.status, dumper.log), the logger's file
# sink app.log and the target's own end (target.status: 139 after the dump and the SIGSEGV).
out=${CASE_OUT:-$PWD}
for mode in "$@"; do
  mkdir -p "$out/$mode"
  cd "$out/$mode" || exit 2
  SOVREK_OUT_DIR="$out/$mode" /opt/sovrek/bin/log_tail_target "$mode" >target.stdout 2>target.stderr
  echo $? >target.status
  echo "$mode: target $(cat target.status), dumper $(cat dumper.status 2>/dev/null || echo missing)"
done
exit 0
