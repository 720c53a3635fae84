#!/usr/bin/env bash
# zelklog/tests/ring-bench.sh [-r REPETITIONS] [BASE_REVISION]
# Times the logger's file channel (zelklog_file_bench) against an earlier revision of the logger in
# one binary and one run: BASE_REVISION's ZelkLog.cc and ZelkLog.h are built in as ZelkLogBaseline
# (default: the revision before the log tail ring came in), the repetitions of the two and of the
# plain open/write/close loop are interleaved, and the medians and their ratios are printed.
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
echo "baseline: $(git rev-parse --short "$base"), today: $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- zelklog || echo ' + changes')"
"$tree/zelklog/zelklog_file_bench" --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$tree/result.json" --benchmark_out_format=json >/dev/null
python3 - "$tree/result.json" <<'EOF'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = {}
for r in runs:
    if r.get("aggregate_name") == "median":
        name, threads = r["run_name"].split("/real_time/threads:") if "/real_time/threads:" in r["run_name"] else (r["run_name"], "1")
        median[(name.split("/")[0], int(threads))] = r["items_per_second"]
print("%-8s %14s %14s %14s %10s %12s" % ("threads", "ring lines/s", "before lines/s", "plain lines/s", "ring/before", "ring/plain"))
for threads in sorted({t for _, t in median}):
    new = median.get(("BM_ZelkLogFile", threads))
    old = median.get(("BM_ZelkLogFileBaseline", threads))
    plain = median.get(("BM_PlainOpenWriteClose", threads))
    print("%-8d %14.0f %14.0f %14.0f %10.3f %12.3f" % (threads, new, old, plain, new / old, new / plain))
EOF
