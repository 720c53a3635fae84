#!/usr/bin/env bash
# run-budget-bench.sh BUILD_DIR BASE_DUMPER
# The crashes of the VM case elf_run_budgets (budget-case.sh), each dumped by an older dumper
# (BASE_DUMPER, a host path to an arm64 sovrek_dumper, label "base") and by the tree's own
# ("new") on the same stopped process, in ONE boot of the test-bed VM; prints one table of exit
# status, wall and user seconds, peak memory, sections, frames and deadline lines per run and
# dumper, and the ratio of the recursion's time 250 and 20 deep. BUILD_DIR is an aarch64 tree.
# A developer tool, not a test: nothing here is registered with CTest.
# Results: BUILD_DIR/testbed/budget-bench/results/budget_bench/<run>/ (see budget-dumpers.sh).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR BASE_DUMPER" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../../.." && pwd)
# shellcheck source=../../../../testbed/bench/tree.sh
. "$src/testbed/bench/tree.sh"
base=$(tree_arm64_file "$2")
tree_open "$1"
cmake --build "$build" --target budget_target budget_exec budget_dd_library
work=$build/testbed/budget-bench
mkdir -p "$work"
{
  tree_demo_payload
  printf 'payload\t%s\t/opt/sovrek/base/sovrek_dumper\n' "$base"
  # An older dumper may meet the watchdog in every run: five runs of two dumpers, 30 s at most each.
  printf 'case\tbudget_bench\tbudget-bench\t600\n'
  printf 'arg\t%s\n' sh /opt/sovrek/budget/budget-case.sh
  printf 'env\t%s\n' "BUDGET_DUMPERS=base=/opt/sovrek/base/sovrek_dumper new=/opt/sovrek/bin/sovrek_dumper" \
    BUDGET_TIMEOUT_MS=120000
  # The case's own files, as the tree's manifest installs them.
  awk -F'\t' '$1 == "case" { inside = $2 == "elf_run_budgets" } inside && $1 == "install"' "$manifest"
  printf 'end\n'
} >"$work/manifest.txt"
grep -q '^install.*budget-case.sh' "$work/manifest.txt" ||
  { echo "run-budget-bench: the tree's manifest has no case elf_run_budgets" >&2; exit 2; }

# A case filter meant for the test run must not deselect ours.
unset SOVREK_VM_CASES
python3 "$src/testbed/tb.py" boot --manifest "$work/manifest.txt" --results "$work/results" --group budget-bench
PYTHONPATH=$src/testbed/checks exec python3 "$here/check_budget.py" --table "$work/results/budget_bench"
