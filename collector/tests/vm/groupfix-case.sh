#!/bin/sh
# groupfix-case.sh PROGRAM MODE [ARGS...]: runs /opt/sovrek/bin/PROGRAM (a build of groupfix.cc)
# with the crash handler writing into $CASE_OUT (tombstone.txt, dumper.status, dumper.log); exits
# 0 once that is collected.
set -u
out=${CASE_OUT:-$PWD}
cd "$out" || exit 2
program=$1
shift
SOVREK_OUT_DIR=$out "/opt/sovrek/bin/$program" "$@" >groupfix.stdout 2>groupfix.stderr
echo $? >groupfix.status
exit 0
