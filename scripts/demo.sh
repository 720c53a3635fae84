#!/usr/bin/env bash
# The demo: builds the aarch64 tree, boots the test-bed VM, crashes the demo app there (a null
# write in a worker thread while named threads run; the in-process handler starts the dumper) and
# prints the tombstone and the dumper's exit status. No standard input needed.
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
