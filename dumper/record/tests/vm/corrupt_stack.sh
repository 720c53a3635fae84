#!/bin/sh
# Dumps a waiting process three times with hand-made registers: sp into a return-address loop,
# sp into random words, sp into no mapping at all. Each run gets its own directory.
out=${CASE_OUT:-$PWD}
cd "$out" || exit 2
unw_stack_target &
target=$!
i=0
while [ ! -e target.txt ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
. ./target.txt
run() {
  name=$1; shift
  mkdir -p "$out/$name"
  sovrek_ctxgen --pid "$pid" --tombstone "$out/$name/tombstone.txt" --option dump_elf_hash=1 "$@" >"$out/$name/in.bin"
  CASE_OUT="$out/$name" /opt/sovrek/testbed/dumper-case.sh "$out/$name/in.bin"
}
run loop --pc "$loop_pc" --sp "$loop_stack" --lr 0
run garbage --pc "$loop_pc" --sp "$garbage_stack" --lr "$loop_pc"
run unmapped --pc "$loop_pc" --sp 0xdead00000000 --lr 0xdead00000010
cat "/proc/$target/maps" >maps.txt
kill -9 "$target"
exit 0
