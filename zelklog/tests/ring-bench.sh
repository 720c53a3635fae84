#!/usr/bin/env bash
# zelklog/tests/ring-bench.sh [-r REPETITIONS] [BASE_REVISION]
# Times the logger's file channel (zelklog_file_bench) against an earlier revision of the logger in
# one binary and one run: BASE_REVISION's ZelkLog.cc and ZelkLog.h are built in as ZelkLogBaseline
# (default: the revision before the log tail ring came in), the repetitions of the two and of the
# plain open/write/close loop are interleaved, and the medians (with their quartiles) and the
# ratios of the medians are printed.
# Builds its own Release tree (build/zelklog-bench; no sanitizers). Not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/../.."
reps=10
while getopts r: opt; do
  case $opt in
    r) reps=$OPTARG ;;
    *) echo "usage: $0 [-r REPETITIONS] [BASE_REVISION]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -gt 0 ]; then
  base=$1
else
  first=$(git log --diff-filter=A --format=%H -- zelklog/LogRing.cc | tail -n1)
  base=${first:+$first^}
  base=${base:-HEAD}
fi
tree=${BUILD_ROOT:-build}/zelklog-bench
mkdir -p "$tree/baseline"
git show "$base:zelklog/ZelkLog.cc" >"$tree/baseline/ZelkLog.cc"
git show "$base:zelklog/ZelkLog.h" >"$tree/baseline/ZelkLog.h"
if [ ! -f "$tree/build.ninja" ]; then
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOVREK_BUILD_DUMPER=OFF \
    -DSOVREK_BUILD_SYMBOLIZER=OFF -DZELKLOG_BENCH_BASELINE_DIR="$PWD/$tree/baseline" >/dev/null
fi
cmake --build "$tree" --target zelklog_file_bench >/dev/null
changes=$(git diff --quiet HEAD -- zelklog || echo ' + changes')
echo "baseline: $(git rev-parse --short "$base"), today: $(git rev-parse --short HEAD)$changes"
"$tree/zelklog/zelklog_file_bench" --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$tree/result.json" --benchmark_out_format=json >/dev/null
python3 - "$tree/result.json" <<'EOF2'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
rates = {}
for r in runs:
    if r.get("run_type") != "iteration":
        continue
    name, _, rest = r["run_name"].partition("/")
    threads = int(rest.rsplit("threads:", 1)[1]) if "threads:" in rest else 1
    rates.setdefault((name, threads), []).append(r["items_per_second"])

def quartiles(values):
    q = statistics.quantiles(values, n=4) if len(values) > 1 else values * 3
    return q[0], statistics.median(values), q[2]

print("lines per second, median (quartiles) of %d repetitions" % len(next(iter(rates.values()))))
print("%-7s %-24s %-24s %-24s %8s %8s" % ("threads", "ring", "before", "plain", "ring/", "ring/"))
print("%-7s %-24s %-24s %-24s %8s %8s" % ("", "", "", "", "before", "plain"))
for threads in sorted({t for _, t in rates}):
    cells = []
    for name in ("BM_ZelkLogFile", "BM_ZelkLogFileBaseline", "BM_PlainOpenWriteClose"):
        low, mid, high = quartiles(rates[(name, threads)])
        cells.append((mid, "%.0fk (%.0f-%.0f)" % (mid / 1e3, low / 1e3, high / 1e3)))
    ratios = (cells[0][0] / cells[1][0], cells[0][0] / cells[2][0])
    print("%-7d %-24s %-24s %-24s %8.3f %8.3f" % ((threads,) + tuple(c[1] for c in cells) + ratios))
EOF2
