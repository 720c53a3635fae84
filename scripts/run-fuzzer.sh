#!/usr/bin/env bash
# run-fuzzer.sh FUZZER WORKDIR SECONDS [SEED_DIR...] [-- LIBFUZZER_FLAG...]
# A short, bounded libFuzzer run: the work corpus starts from the seeds, any crash or leak fails the
# test. Flags after "--" go to libFuzzer as they are (e.g. -max_len=N).
set -euo pipefail
fuzzer=$1 work=$2 secs=$3; shift 3
seeds=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do seeds+=("$1"); shift; done
[ $# -gt 0 ] && shift
mkdir -p "$work"
for s in ${seeds[@]+"${seeds[@]}"}; do [ -d "$s" ] && cp -n "$s"/* "$work"/ 2>/dev/null || true; done
exec "$fuzzer" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/../" "$@" "$work"
