#!/usr/bin/env bash
# run-fuzzer.sh FUZZER WORKDIR SECONDS [SEED_DIR...]
# A short, bounded libFuzzer run: the work corpus starts from the seeds, any crash fails the test.
set -euo pipefail
fuzzer=$1 work=$2 secs=$3; shift 3
mkdir -p "$work"
for s in "$@"; do [ -d "$s" ] && cp -n "$s"/* "$work"/ 2>/dev/null || true; done
exec "$fuzzer" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/../" "$work"
