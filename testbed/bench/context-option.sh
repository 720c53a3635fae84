#!/bin/sh
# context-option.sh IN OUT N: writes OUT, a copy of the crash context IN whose spare_option word
# (int32 at block offset 4760, little-endian as the handler writes every word) is N.
[ $# -eq 3 ] || { echo "usage: context-option.sh IN OUT N" >&2; exit 2; }
v=$(($3 & 0xffffffff))
cp "$1" "$2" || exit 2
printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((v & 255)) $((v >> 8 & 255)) $((v >> 16 & 255)) $((v >> 24 & 255)))" |
  dd of="$2" bs=1 seek=4760 conv=notrunc 2>/dev/null
