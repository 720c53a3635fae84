#!/bin/sh
# crash-case.sh [options] SCENARIO [ARGS...]
# Runs /opt/sovrek/bin/sovrek_demo SCENARIO ARGS in $CASE_OUT: the demo's crash handler creates the
# tombstone, starts the dumper and waits for it. Afterwards $CASE_OUT holds (names set by the
# handler and the demo, see crashkit/README.md):
#   tombstone.txt      the tombstone
#   dumper.status      the dumper's exit status (decimal)
#   dumper.log         the dumper's stdout and stderr: its Android log lines
#   oracle.txt         key=value facts the demo recorded before crashing
#   demo.status        the demo's own exit status as the shell saw it (128+N: killed by signal N)
#   reference.gdb, reference.eu-stack, reference.*.seconds   with --reference (see reference.sh)
# Options:
#   --reference gdb|gdb-regs|gdb-memory|eu-stack|all
#                                  run the reference unwinder(s) on the same stopped process before
#                                  the dumper (the handler's SOVREK_BEFORE_DUMP hook)
#   --no-libunwind                 leave /opt/sovrek/unwind (libunwind.so) off LD_LIBRARY_PATH
#   --api N                        crash context API level (SOVREK_API_LEVEL)
# Any other SOVREK_* variable of the handler (options, whitelist, ...) can be set by the case's ENV.
# Exits 0 once everything is collected, whatever the demo and the dumper did: the check judges.
set -u
out=${CASE_OUT:-$PWD}
while [ $# -gt 0 ]; do
  case $1 in
    --reference) export SOVREK_REFERENCE=$2; export SOVREK_BEFORE_DUMP=/opt/sovrek/testbed/reference.sh; shift 2 ;;
    --no-libunwind) LD_LIBRARY_PATH=$(echo "${LD_LIBRARY_PATH:-}" | tr ':' '\n' | grep -vx /opt/sovrek/unwind | paste -sd:); export LD_LIBRARY_PATH; shift ;;
    --api) export SOVREK_API_LEVEL=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "crash-case.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: crash-case.sh [options] SCENARIO [ARGS...]" >&2; exit 2; }
export SOVREK_OUT_DIR="$out"
export SOVREK_DEMO_LIBDIR=${SOVREK_DEMO_LIBDIR:-/opt/sovrek/lib}
cd "$out" || exit 2
/opt/sovrek/bin/sovrek_demo "$@" >demo.stdout 2>demo.stderr
echo $? >demo.status
echo "demo.status=$(cat demo.status)"
for f in tombstone.txt dumper.status dumper.log oracle.txt; do
  if [ -e "$f" ]; then echo "$f: $(wc -c <"$f") bytes"; else echo "$f: missing"; fi
done
exit 0
