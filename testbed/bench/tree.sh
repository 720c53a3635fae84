# tree.sh: sourced (bash) by run-bench.sh and testbed/compare/run-compare.sh, which boot the VM with
# a manifest of their own built from an aarch64 tree's files.
#   tree_open BUILD_DIR      sets $build (absolute) and $manifest (the tree's own manifest), builds
#                            only what these boots pack (the dumper, the demo and its libraries) and
#                            fetches the guest pieces; exits 2 when BUILD_DIR is not a configured tree
#   tree_guest_file PATH     the host file the tree's manifest packs at guest path PATH
#   tree_cc                  the tree's C compiler (a toolchain file sets it, so it is not in the cache)
#   tree_demo_payload        manifest lines for the dumper, the demo and the demo's libraries
tree_open() {
  local tool
  tool=$(basename "$0" .sh)
  build=$(cd "$1" && pwd)
  [ -f "$build/CMakeCache.txt" ] || { echo "$tool: $build is not a configured tree" >&2; exit 2; }
  bash "$src/testbed/setup.sh"
  # Only what the boot packs, so a half-finished sibling target elsewhere does not stop us.
  cmake --build "$build" --target sovrek_dumper sovrek_demo
  manifest=$build/testbed/manifest.txt
  tree_dumper=$(tree_guest_file /opt/sovrek/bin/sovrek_dumper)
  tree_demo=$(tree_guest_file /opt/sovrek/bin/sovrek_demo)
  [ -f "$tree_dumper" ] && [ -f "$tree_demo" ] ||
    { echo "$tool: dumper or demo missing in $manifest" >&2; exit 2; }
}

tree_guest_file() {
  awk -F'\t' -v g="$1" '$1 == "payload" && $3 == g { print $2; exit }' "$manifest"
}

tree_cc() {
  local cc
  cc=$(sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCCompiler.cmake | head -n 1)
  [ -n "$cc" ] || { echo "$(basename "$0" .sh): no C compiler recorded in $build/CMakeFiles" >&2; exit 2; }
  echo "$cc"
}

tree_demo_payload() {
  # The demo's run-time libraries (post-processed fixtures included) first: the first entry wins.
  printf 'glob\t%s/*.so\t/opt/sovrek/lib\n' "$(dirname "$tree_demo")"
  printf 'payload\t%s\t/opt/sovrek/bin/sovrek_dumper\n' "$tree_dumper"
  printf 'payload\t%s\t/opt/sovrek/bin/sovrek_demo\n' "$tree_demo"
}
