#!/bin/sh
# reference.sh PID CRASHED_TID
# The crash handler's before-dump hook (SOVREK_BEFORE_DUMP): runs while the crashed process sits
# in its handler, before the dumper attaches, so the references see the same stopped process.
# SOVREK_REFERENCE: gdb, gdb-regs, gdb-memory, eu-stack or all (default all: gdb and eu-stack).
# Writes into $CASE_OUT (or $SOVREK_OUT_DIR):
#   reference.gdb        gdb -nx -batch -p PID -ex 'thread apply all bt'   (the backtrace oracle)
#   reference.gdb-regs   the same, then 'thread apply all info registers' (every thread's registers
#                        as ptrace reads them)
#   reference.eu-stack   eu-stack -p PID   (a speed peer: wrong across the signal frame)
#   reference.gdb-memory (SOVREK_REFERENCE=gdb-memory) the crashed thread's registers as the signal
#                        caught them (gdb's frame above "<signal handler called>") and, for each of
#                        x0..x30, sp, pc, the memory from its top-byte-cleared value aligned to 16
#                        (32 bytes lower from 4128 on) and from the next page boundary after that,
#                        256 bytes each as far as gdb reads; reference.maps is /proc/PID/maps then
#   reference.<tool>.seconds, reference.<tool>.status
pid=$1
dir=${CASE_OUT:-${SOVREK_OUT_DIR:-.}}
want=${SOVREK_REFERENCE:-all}
up() { cut -d' ' -f1 /proc/uptime; }
run() {
  tool=$1; shift
  t0=$(up)
  "$@" >"$dir/reference.$tool" 2>&1 </dev/null
  echo $? >"$dir/reference.$tool.status"
  awk -v a="$t0" -v b="$(up)" 'BEGIN { printf "%.2f\n", b - a }' >"$dir/reference.$tool.seconds"
}
case $want in gdb | all) run gdb gdb -nx -batch -p "$pid" -ex 'thread apply all bt' ;; esac
case $want in gdb-regs) run gdb-regs gdb -nx -batch -p "$pid" -ex 'thread apply all bt' -ex 'thread apply all info registers' ;; esac
case $want in eu-stack | all) run eu-stack eu-stack -p "$pid" ;; esac
if [ "$want" = gdb-memory ]; then
  tid=$2
  run gdb gdb -nx -batch -p "$pid" -ex 'thread apply all bt'
  cat "/proc/$pid/maps" >"$dir/reference.maps"
  # gdb's number of the crashed thread and the frame that the signal interrupted.
  # gdb names a thread "(LWP TID)", or "(process TID)" when it is the only one.
  set -- $(awk -v tid="$tid" '
    /^Thread [0-9]+ / { mine = $0 ~ ("[(](LWP|process) " tid "[) ]"); thread = $2; next }
    mine && /<signal handler called>/ { sub(/^#/, "", $1); print thread, $1 + 1; exit }' "$dir/reference.gdb")
  if [ $# -eq 2 ]; then
    thread=$1 frame=$2
    # Each command on its own -ex: a read that fails ends only that command.
    set -- -ex "thread $thread" -ex "frame $frame" -ex "info registers"
    for r in x0 x1 x2 x3 x4 x5 x6 x7 x8 x9 x10 x11 x12 x13 x14 x15 x16 x17 x18 x19 x20 x21 x22 \
             x23 x24 x25 x26 x27 x28 x29 x30 sp pc; do
      set -- "$@" -ex "echo near $r\n" -ex "set \$s = ((unsigned long) \$$r & 0xffffffffffffff) & ~15" \
        -ex "set \$s = \$s >= 4128 ? \$s - 32 : \$s" -ex "x/32gx \$s" -ex "x/32gx (\$s + 4096) & ~4095"
    done
    run gdb-memory gdb -nx -batch -p "$pid" "$@"
  fi
fi
exit 0
