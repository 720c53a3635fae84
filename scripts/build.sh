#!/usr/bin/env bash
# Configures and builds the three trees under ${BUILD_ROOT:-build}:
#   host     clang, ASan/UBSan and the fuzzers
#   aarch64  the dumper, the crash handler, the demo, arm64 tests and the VM cases
#   armhf    libzelklog
# Safe to run again (an existing tree is only rebuilt). No standard input needed.
set -euo pipefail
# A relative cache path names the caller's directory, not the ones that later steps run in.
[ -z "${SOVREK_CACHE:-}" ] || export SOVREK_CACHE=$(realpath -m -- "$SOVREK_CACHE")
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash testbed/setup.sh

root=${BUILD_ROOT:-build}
jobs=${JOBS:-$(nproc)}
configure() {
  local dir=$1; shift
  # Configure once; later runs let the build regenerate only when CMake files changed.
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "$@"
  fi
}
configure "$root/host" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSOVREK_SANITIZE=ON -DSOVREK_FUZZ=ON
configure "$root/aarch64" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64.cmake"
configure "$root/armhf" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-armhf.cmake" -DSOVREK_BUILD_DUMPER=OFF
for t in host aarch64 armhf; do
  echo "=== build $t" >&2
  t0=$(date +%s)
  cmake --build "$root/$t" -j "$jobs"
  echo "=== build $t: $(($(date +%s) - t0)) s" >&2
done
