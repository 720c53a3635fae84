#!/bin/sh
# symfix-case.sh SCENARIO [ARGS...]: runs sovrek_symfix with the crash handler writing into
# $CASE_OUT (tombstone.txt, dumper.status, dumper.log); exits 0 once that is collected.
set -u
out=${CASE_OUT:-$PWD}
cd "$out" || exit 2
SOVREK_OUT_DIR=$out /opt/sovrek/bin/sovrek_symfix "$@" >symfix.stdout 2>symfix.stderr
echo $? >symfix.status
echo "symfix.status=$(cat symfix.status)"
exit 0
