#!/usr/bin/env bash
# run-bench.sh [WORKDIR]: the collector's figures, side by side in one run.
#   1. One boot of the test-bed VM crashes 27 sites of the demo and of the grouping fixture, each
#      BENCH_ROUNDS times (default 4), for real tombstones with varying pids, addresses and threads.
#   2. A Release host tree of its own (sovrek_collect, sovrek_symbolize; no sanitizers) and a
#      PostgreSQL 15 cluster of its own; bench.py multiplies the tombstones to BENCH_UPLOADS
#      uploads (default 10000) and measures symbolizing and grouping with K = 1, 2, 4, 8 workers
#      against sovrek_symbolize --json alone on the same files, ingest with 64 clients, the time
#      from upload to grouped, the service's peak RSS, the database's bytes per tombstone, and
#      the fault runs (workers killed, PostgreSQL restarted, debuginfod away, hostile uploads).
# Needs the aarch64 tree (bash scripts/build.sh aarch64). A benchmark, not a test: CTest never
# runs it. Every server it starts listens on loopback and is stopped at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-${TMPDIR:-/tmp}/sovrek-collector-bench}
tree=${BENCH_TREE:-$root/build/aarch64}
rounds=${BENCH_ROUNDS:-4}
mkdir -p "$work"
[ -f "$tree/testbed/manifest.txt" ] || { echo "run-bench.sh: no $tree/testbed/manifest.txt; build the aarch64 tree" >&2; exit 2; }
cmake --build "$tree" --target vm_payload >/dev/null
cmake -S "$root" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOVREK_BUILD_TESTS=OFF \
  -DSOVREK_BUILD_DUMPER=OFF -DSOVREK_BUILD_ZELKLOG=OFF >/dev/null
cmake --build "$work/build" --target sovrek_collect sovrek_symbolize >/dev/null

if [ ! -f "$work/crashes.stamp" ] || [ "${BENCH_REBOOT:-0}" = 1 ]; then
  # The tree's payload (demo, dumper, handler, fixtures), none of its cases, and one of ours.
  {
    awk -F'\t' '$1 == "case" {skip = 1} !skip {print} $1 == "end" {skip = 0}' "$tree/testbed/manifest.txt"
    printf 'payload\t%s\t/opt/sovrek/collector/crash-sites.sh\n' "$root/collector/bench/crash-sites.sh"
    printf 'payload\t%s\t/opt/sovrek/collector/groupfix-case.sh\n' "$root/collector/tests/vm/groupfix-case.sh"
    printf 'case\tcollector_bench_crashes\tcollector_bench\t%d\n' $((120 + rounds * 27 * 8))
    printf 'arg\tsh\narg\t/opt/sovrek/collector/crash-sites.sh\narg\t%s\nend\n' "$rounds"
  } >"$work/manifest.txt"
  unset SOVREK_VM_CASES
  rm -rf "$work/results"
  python3 "$root/testbed/tb.py" boot --manifest "$work/manifest.txt" --results "$work/results" \
    --group collector_bench
  touch "$work/crashes.stamp"
fi
syms=(--sym "$tree/crashkit" --sym "$tree/collector/tests/vm/bin")
exec python3 "$root/collector/bench/bench.py" --work "$work" \
  --collect "$work/build/collector/sovrek_collect" --symbolize "$work/build/symbolizer/sovrek_symbolize" \
  --crashes "$work/results/collector_bench_crashes" "${syms[@]}"
