#!/usr/bin/env bash
# run-bench.sh [WORKDIR [PART...]]: sovrek_symbolize side by side with llvm-symbolizer and with an
# older sovrek_symbolize (the commit BENCH_BASE_COMMIT, default 4a1fcea, built from git), in one
# run. Parts (all by default; bench.py says more):
#   frames  a tombstone of 256 frames and 8 other threads of 64 over the DWARF 5 fixtures
#   index   indexing a symbol directory of 1,000 ELF files
#   units   new addresses in one unit of 24,000 and of 96,000 inlined functions
#   debian  new addresses in Debian's arm64 libc6-dbg and libstdc++6-12-dbg files (fetched with
#           apt-get download into the download cache and unpacked there, never installed)
#   table   the cases of the issue table about untrusted tombstones and debuginfod servers
#   long    100,000 tombstones through one --batch worker over a 10,000-file symbol directory,
#           memory and descriptors sampled; 3,000 tombstones in one run of each tool
# Builds its own Release trees without sanitizers (figures never come from the test tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-${TMPDIR:-/tmp}/sovrek-symbolize-bench}
shift || true
base_commit=${BENCH_BASE_COMMIT:-4a1fcea}
mkdir -p "$work"
build() {  # SOURCE BUILD
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOVREK_BUILD_TESTS=OFF \
    -DSOVREK_BUILD_DUMPER=OFF -DSOVREK_BUILD_ZELKLOG=OFF >/dev/null
  cmake --build "$2" --target sovrek_symbolize >/dev/null
}
build "$root" "$work/build"
if [ ! -x "$work/base-$base_commit/build/symbolizer/sovrek_symbolize" ]; then
  rm -rf "$work/base-$base_commit" && mkdir -p "$work/base-$base_commit/src"
  git -C "$root" archive "$base_commit" | tar -x -C "$work/base-$base_commit/src"
  build "$work/base-$base_commit/src" "$work/base-$base_commit/build"
fi
sh "$root/symbolizer/tests/fixtures/build-fixtures.sh" "$root/symbolizer/tests/fixtures" "$work/fixtures"
exec /usr/bin/python3 "$root/symbolizer/bench/bench.py" "$work/build/symbolizer/sovrek_symbolize" \
  "$work/base-$base_commit/build/symbolizer/sovrek_symbolize" "$work" "$@"
