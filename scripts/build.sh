#!/usr/bin/env bash
# scripts/build.sh [TREE...]
# Configures and builds the named trees under ${BUILD_ROOT:-build} (all of them by default):
#   host           clang, ASan/UBSan and the fuzzers
#   aarch64        the dumper, the crash handler, the demo, arm64 tests and the VM cases
#   armhf          libzelklog
#   aarch64-xzsrc  the dumper and the ELF tests with liblzma built from Debian's xz source package by
#                  the cross compiler, as an NDK build makes it (scripts/fetch-xz-source.sh)
#   host-gcc       every target with the system's default compiler (GCC), Release, no sanitizers:
#                  what a plain `cmake -S . -B build && cmake --build build` gives
# Safe to run again (an existing tree is only rebuilt). No standard input needed.
set -euo pipefail
# A relative cache path names the caller's directory, not the ones that later steps run in.
[ -z "${SOVREK_CACHE:-}" ] || export SOVREK_CACHE=$(realpath -m -- "$SOVREK_CACHE")
cd "$(dirname "$0")/.."
trees=("$@")
[ "${#trees[@]}" -gt 0 ] || trees=(host aarch64 armhf aarch64-xzsrc host-gcc)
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
for t in "${trees[@]}"; do
  targets=()
  case $t in
    host) args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DSOVREK_SANITIZE=ON -DSOVREK_FUZZ=ON) ;;
    aarch64) args=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64.cmake") ;;
    armhf) args=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-armhf.cmake" -DSOVREK_BUILD_DUMPER=OFF) ;;
    aarch64-xzsrc)
      xz_source=$(bash scripts/fetch-xz-source.sh)
      args=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64.cmake" -DSOVREK_BUILD_ZELKLOG=OFF
            -DSOVREK_XZ_SOURCE_DIR="$xz_source")
      # What its tests (label lzma) need; the rest of the tree is the aarch64 tree's.
      targets=(sovrek_dumper elf_tests) ;;
    host-gcc) args=(-DCMAKE_BUILD_TYPE=Release) ;;
    *) echo "build.sh: unknown tree '$t'" >&2; exit 2 ;;
  esac
  configure "$root/$t" "${args[@]}"
  echo "=== build $t" >&2
  t0=$(date +%s)
  cmake --build "$root/$t" -j "$jobs" ${targets[@]+--target "${targets[@]}"}
  echo "=== build $t: $(($(date +%s) - t0)) s" >&2
done
