#!/bin/sh
# budget-dumpers.sh: started by the crash handler in place of sovrek_dumper (SOVREK_DUMPER), with
# the crash context on standard input, while the crashed thread waits in the handler. Runs each
# dumper of BUDGET_DUMPERS ("LABEL=PATH ...", default "new=/opt/sovrek/bin/sovrek_dumper") on that
# same process, one after the other, each under budget_exec (testbed/bench/bench_exec.c), which
# appends "LABEL SECONDS MAXRSS_KIB STATUS USER SYSTEM MINOR_FAULTS" to $SOVREK_OUT_DIR/measure.txt.
# Its tombstone becomes tombstone.LABEL.txt, its log dumper.LABEL.log.
out=${SOVREK_OUT_DIR:?}
ts=${SOVREK_TOMBSTONE:-$out/tombstone.txt}
cd "$out" || exit 2
cat >context.bin
: >measure.txt
for d in ${BUDGET_DUMPERS:-new=/opt/sovrek/bin/sovrek_dumper}; do
  label=${d%%=*} path=${d#*=}
  rm -f "$ts"
  : >"$ts"
  budget_exec measure.txt "$label" "$path" <context.bin >"dumper.$label.stdout" 2>"dumper.$label.log"
  mv "$ts" "tombstone.$label.txt"
done
exit 0
