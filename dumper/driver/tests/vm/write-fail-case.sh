#!/bin/sh
# write-fail-case.sh full|fsize
# The dumper run by hand on a stopped demo process with a tombstone that fails: /dev/full (the header
# write fails) or a file-size limit of 2 blocks with SIGXFSZ ignored (the header fits, the record
# does not). Writes dumper.status, dumper.log, dumper.stdout and tombstone.txt into $CASE_OUT.
set -u
out=${CASE_OUT:-$PWD}
cd "$out" || exit 2
. /opt/sovrek/drv/stopped-demo.sh
: >tombstone.txt
case $1 in
  full) ts=/dev/full ;;
  *) ts=$out/tombstone.txt ;;
esac
sovrek_ctxgen --pid "$pid" --tid "$pid" --tombstone "$ts" >in.bin
if [ "$1" = fsize ]; then
  (trap '' XFSZ; ulimit -f 2; exec /opt/sovrek/bin/sovrek_dumper <in.bin >dumper.stdout 2>dumper.log)
else
  /opt/sovrek/bin/sovrek_dumper <in.bin >dumper.stdout 2>dumper.log
fi
echo $? >dumper.status
sed -n 's/^TracerPid:[[:space:]]*//p' /proc/"$pid"/status >tracer.after
kill -9 "$pid"
echo "dumper.status=$(cat dumper.status)"
exit 0
