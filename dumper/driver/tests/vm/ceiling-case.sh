#!/bin/sh
# ceiling-case.sh N
# Runs the dumper by hand on a sleeping process with a crash context whose model string is N bytes,
# all of them sent (dumper-case.sh writes dumper.status, dumper.stdout, dumper.log, tombstone.txt).
set -u
out=${CASE_OUT:-$PWD}
cd "$out" || exit 2
sleep 30 &
pid=$!
model=$(head -c "$1" /dev/zero | tr '\0' m)
sovrek_ctxgen --pid "$pid" --tid "$pid" --tombstone "$out/tombstone.txt" --string "model=$model" >in.bin
/opt/sovrek/testbed/dumper-case.sh in.bin
kill "$pid"
exit 0
