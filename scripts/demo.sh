#!/usr/bin/env bash
# The demo: builds the aarch64 tree, boots the test-bed VM, crashes the demo app there (a null
# write in a worker thread while named threads run; the in-process handler starts the dumper),
# prints the tombstone and the dumper's exit status, and then uploads the tombstone to a collector
# it starts on loopback (scripts/demo_collect.py: PostgreSQL in a temporary directory, serve, one
# worker with the demo's symbol files), waits until it is grouped and prints the group list. It
# stops what it started, also when a step fails. No standard input needed; safe to run again.
set -euo pipefail
# A relative cache path names the caller's directory, not the ones that later steps run in.
[ -z "${SOVREK_CACHE:-}" ] || export SOVREK_CACHE=$(realpath -m -- "$SOVREK_CACHE")
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
bash testbed/setup.sh >&2

root=${BUILD_ROOT:-build}
tree=$root/aarch64
[ -f "$tree/build.ninja" ] || cmake -S . -B "$tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64.cmake" >&2
# Build output goes to stderr, so that stdout is the tombstone and the status.
# Only what the guest needs: the dumper, the demo and its libraries (not the unit tests).
cmake --build "$tree" --target vm_payload -j "${JOBS:-$(nproc)}" >&2

results=$tree/testbed/results
SOVREK_VM_CASES=tb_demo_crash python3 testbed/tb.py boot --manifest "$tree/testbed/manifest.txt" \
  --results "$results" >&2 || { echo "demo.sh: the VM boot failed" >&2; exit 1; }
dir=$results/tb_demo_crash
echo "=== tombstone ($dir/tombstone.txt)"
cat "$dir/tombstone.txt"
echo "=== dumper exit status: $(cat "$dir/dumper.status" 2>/dev/null || echo missing)"
[ -s "$dir/tombstone.txt" ] && [ -s "$dir/dumper.status" ]

# The collector runs on this machine: its tools from the host-gcc tree (Release, the same tree
# scripts/test.sh builds), only the two programs it needs.
host=$root/host-gcc
[ -f "$host/build.ninja" ] || cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$host" --target sovrek_collect sovrek_symbolize -j "${JOBS:-$(nproc)}" >&2
python3 scripts/demo_collect.py --collect "$host/collector/sovrek_collect" \
  --symbolize "$host/symbolizer/sovrek_symbolize" --sym "$tree/crashkit" "$dir/tombstone.txt" &
collector=$!
# A signal to the demo stops the collector's step, which stops its servers and removes its files.
trap 'kill -TERM "$collector" 2>/dev/null; wait "$collector"; exit 1' INT TERM HUP
wait "$collector"
