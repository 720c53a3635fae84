#!/bin/sh
# budget-case.sh: crashes budget_target in each shape below, each into $CASE_OUT/RUN/, with
# budget-dumpers.sh in place of the dumper (results: see there; the target's own end in
# target.status). The 60 libraries of the chains are copies of one, made here.
#   recurse-20, recurse-250      a recursion through the function with a 500,000-instruction
#                                CFA program, 20 and 250 deep
#   debugdata-40, debugdata-60   a chain through 40 and 60 libraries whose .gnu_debugdata
#                                decodes to 128 MiB each
#   name                         a process that named itself with raw control bytes
# BUDGET_TIMEOUT_MS: the handler's time limit for all dumpers of one crash (default 60000).
out=${CASE_OUT:-$PWD}
libs=/tmp/budget-libs
mkdir -p "$libs"
i=0
while [ $i -lt 60 ]; do
  cp /data/budget/libbudget_dd.so "$libs/libdd_$(printf %02d $i).so" || exit 2
  i=$((i + 1))
done
run() {
  name=$1
  shift
  dir=$out/$name
  mkdir -p "$dir"
  SOVREK_OUT_DIR=$dir SOVREK_TOMBSTONE=$dir/tombstone.txt \
    SOVREK_DUMPER=/opt/sovrek/budget/budget-dumpers.sh \
    SOVREK_DUMPER_TIMEOUT_MS=${BUDGET_TIMEOUT_MS:-60000} \
    budget_target "$@" >"$dir/target.stdout" 2>"$dir/target.stderr"
  echo $? >"$dir/target.status"
  echo "$name: $(tr '\n' ';' <"$dir/measure.txt" 2>/dev/null)"
}
run recurse-20 recurse 20
run recurse-250 recurse 250
run debugdata-40 chain "$libs" 40
run debugdata-60 chain "$libs" 60
run name name
rm -rf "$libs"
exit 0
