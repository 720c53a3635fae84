#!/bin/sh
# make-minidebuginfo.sh IN OUT: OUT = IN without .symtab, plus a .gnu_debugdata section that
# holds the XZ-compressed symbols of the local functions (those not in .dynsym).
# Uses $OBJCOPY, $NM and $STRIP (the target's binutils).
set -eu
in=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$NM" -D "$in" --format=posix --defined-only | awk '{ print $1 }' | sort > "$work/dynsyms"
"$NM" "$in" --format=posix --defined-only | awk '$2 == "T" || $2 == "t" || $2 == "D" { print $1 }' | sort > "$work/funcsyms"
comm -13 "$work/dynsyms" "$work/funcsyms" > "$work/keep_symbols"
"$OBJCOPY" --only-keep-debug "$in" "$work/debug"
"$OBJCOPY" -S --remove-section .gdb_index --remove-section .comment --keep-symbols="$work/keep_symbols" \
  "$work/debug" "$work/mini_debuginfo"
"$STRIP" --strip-all -R .comment -o "$work/stripped" "$in"
xz -f "$work/mini_debuginfo"
"$OBJCOPY" --add-section .gnu_debugdata="$work/mini_debuginfo.xz" "$work/stripped" "$work/out"
mv "$work/out" "$out"
