# tree.sh: sourced (bash) by run-bench.sh and testbed/compare/run-compare.sh, which boot the VM with
# a manifest of their own built from an aarch64 tree's files.
#   tree_open BUILD_DIR      sets $build (absolute) and $manifest (the tree's own manifest), builds
#                            only what these boots pack (the dumper, the demo and its libraries) and
#                            fetches the guest pieces; exits 2 when BUILD_DIR is not a configured tree
#   tree_guest_file PATH     the host file the tree's manifest packs at guest path PATH
#   tree_cc                  the tree's C compiler (a toolchain file sets it, so it is not in the cache)
#   tree_demo_payload        manifest lines for the dumper, the demo and the demo's libraries
#   tree_arm64_file PATH     the absolute path of PATH; exits 2 unless it is an arm64 ELF file
#   tree_check_int32 NAME    exits 2 unless the variable NAME is empty or a 32-bit number (decimal
#                            or 0x hex, signed or not), as a crash context's option words take it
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

tree_check_int32() {
  local v=${!1:-}
  [ -z "$v" ] && return 0
  [[ $v =~ ^-?(0x[0-9a-fA-F]+|[0-9]+)$ ]] && (( v >= -2147483648 && v <= 4294967295 )) ||
    { echo "$(basename "$0" .sh): $1 must be a 32-bit number" >&2; exit 2; }
}

tree_arm64_file() {
  local tool path
  tool=$(basename "$0" .sh)
  path=$(realpath -e -- "$1" 2>/dev/null) || { echo "$tool: no file $1" >&2; exit 2; }
  # e_machine 183 (EM_AARCH64), little-endian, at byte 18 of the ELF header.
  [ "$(head -c 4 "$path" | od -An -c | tr -d ' ')" = "177ELF" ] &&
    [ "$(od -An -tu2 -j18 -N2 "$path" | tr -d ' ')" = 183 ] ||
    { echo "$tool: $path is not an arm64 ELF file" >&2; exit 2; }
  echo "$path"
}
