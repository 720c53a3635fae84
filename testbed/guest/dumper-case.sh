#!/bin/sh
# dumper-case.sh INPUT [TOMBSTONE]
# Runs /opt/sovrek/bin/sovrek_dumper by hand with INPUT as its standard input (a crash context,
# e.g. from sovrek_ctxgen, or a deliberately broken one). TOMBSTONE (default $CASE_OUT/tombstone.txt)
# is created empty first unless it is "-" (for the missing-file case). Writes into $CASE_OUT:
#   dumper.status   exit status;  dumper.stdout   its standard output (must stay empty)
#   dumper.log      its standard error: the Android log lines
out=${CASE_OUT:-$PWD}
in=$1
ts=${2:-$out/tombstone.txt}
[ "$ts" = "-" ] || : >"$ts"
/opt/sovrek/bin/sovrek_dumper <"$in" >"$out/dumper.stdout" 2>"$out/dumper.log"
echo $? >"$out/dumper.status"
echo "dumper.status=$(cat "$out/dumper.status")"
exit 0
