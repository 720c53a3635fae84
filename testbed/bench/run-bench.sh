#!/usr/bin/env bash
# run-bench.sh BUILD_DIR
# The dumper's full run against eu-stack and gdb on the same crashed demo process, in one boot of
# the test-bed VM, and a table of the figures. BUILD_DIR is an aarch64 tree. This is a benchmark,
# not a test: it is not registered with CTest and boots through tb.py with a manifest of its own.
# Settings (environment): BENCH_RUNS (10), BENCH_WARMUP (1), BENCH_THREADS (32), BENCH_DEPTH (33),
# BENCH_TOOLS (dumper eu-stack gdb eu-stack-1 gdb-bt).
# Results: BUILD_DIR/testbed/bench/results/bench_dumper/ (see testbed/bench/README.md).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
runs=${BENCH_RUNS:-10}
warmup=${BENCH_WARMUP:-1}
threads=${BENCH_THREADS:-32}
depth=${BENCH_DEPTH:-33}

# shellcheck source=tree.sh
. "$here/tree.sh"
tree_open "$1"
work=$build/testbed/bench
mkdir -p "$work"
cc=$(tree_cc)
"$cc" -O2 -Wall -Wextra -Werror -o "$work/bench_exec" "$here/bench_exec.c"

# Seconds in the guest: gdb takes a few seconds per run on this process, the rest far less.
timeout=$((120 + (runs + warmup) * 30))
{
  tree_demo_payload
  printf 'payload\t%s\t/opt/sovrek/bin/bench_exec\n' "$work/bench_exec"
  printf 'payload\t%s\t/opt/sovrek/bench/bench-guest.sh\n' "$here/bench-guest.sh"
  printf 'payload\t%s\t/opt/sovrek/bench/bench-loop.sh\n' "$here/bench-loop.sh"
  printf 'case\tbench_dumper\tbench\t%d\n' "$timeout"
  printf 'arg\t/opt/sovrek/bench/bench-guest.sh\n'
  printf 'env\t%s\n' "BENCH_RUNS=$runs" "BENCH_WARMUP=$warmup" "BENCH_THREADS=$threads" "BENCH_DEPTH=$depth"
  [ -z "${BENCH_TOOLS:-}" ] || printf 'env\tBENCH_TOOLS=%s\n' "$BENCH_TOOLS"
  printf 'end\n'
} >"$work/manifest.txt"

# A case filter meant for the test run must not deselect the benchmark.
unset SOVREK_VM_CASES
python3 "$src/testbed/tb.py" boot --manifest "$work/manifest.txt" --results "$work/results" --group bench
exec python3 "$here/report.py" "$work/results/bench_dumper"
