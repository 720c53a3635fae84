#!/bin/sh
# hostile-case.sh NAME=IMAGE...: one waiting process maps every IMAGE; then each is dumped once, its
# pc in that image's code and its sp on a page of words pointing there, into $CASE_OUT/NAME/
# (tombstone.txt, dumper.status, dumper.log, seconds: the dumper's wall time from /proc/uptime).
out=${CASE_OUT:-$PWD}
cd "$out" || exit 2
images=""
for arg in "$@"; do images="$images ${arg#*=}"; done
# shellcheck disable=SC2086
hostile_target $images &
target=$!
i=0
while [ ! -e target.txt ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
. ./target.txt
n=1
for arg in "$@"; do
  name=${arg%%=*}
  mkdir -p "$out/$name"
  eval "pc=\$image${n}_pc sp=\$image${n}_sp"
  sovrek_ctxgen --pid "$pid" --tombstone "$out/$name/tombstone.txt" --pc "$pc" --sp "$sp" --lr 0 >"$out/$name/in.bin"
  t0=$(cut -d' ' -f1 /proc/uptime)
  CASE_OUT="$out/$name" /opt/sovrek/testbed/dumper-case.sh "$out/$name/in.bin"
  t1=$(cut -d' ' -f1 /proc/uptime)
  echo "$t0 $t1" | awk '{ printf "%.2f\n", $2 - $1 }' >"$out/$name/seconds"
  echo "$name: $(cat "$out/$name/seconds") s"
  n=$((n + 1))
done
cat "/proc/$target/maps" >maps.txt
kill -9 "$target"
exit 0
