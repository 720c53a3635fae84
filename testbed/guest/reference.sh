#!/bin/sh
# reference.sh PID CRASHED_TID
# The crash handler's before-dump hook (SOVREK_BEFORE_DUMP): runs while the crashed process sits
# in its handler, before the dumper attaches, so the references see the same stopped process.
# SOVREK_REFERENCE: gdb, gdb-regs, eu-stack or all (default all: gdb and eu-stack). Writes into
# $CASE_OUT (or $SOVREK_OUT_DIR):
#   reference.gdb        gdb -nx -batch -p PID -ex 'thread apply all bt'   (the backtrace oracle)
#   reference.gdb-regs   the same, then 'thread apply all info registers' (every thread's registers
#                        as ptrace reads them)
#   reference.eu-stack   eu-stack -p PID   (a speed peer: wrong across the signal frame)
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
exit 0
