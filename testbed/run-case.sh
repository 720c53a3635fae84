#!/usr/bin/env bash
# run-case.sh BUILD_DIR CASE [CASE...]
# Boots the VM with only the named cases (names or shell patterns) and runs their checks, through
# CTest so that the environment is exactly that of the full run. BUILD_DIR is the aarch64 tree.
# Results stay in BUILD_DIR/testbed/results/<case>/, the serial log in .../_boot-<group>/serial.log.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR CASE [CASE...]" >&2; exit 2; }
build=$1; shift
# A relative cache path names the caller's directory, not the ones that later steps run in.
[ -z "${SOVREK_CACHE:-}" ] || export SOVREK_CACHE=$(realpath -m -- "$SOVREK_CACHE")
bash "$(dirname "$0")/setup.sh"
cmake --build "$build"
regex=""
for c in "$@"; do
  # shell pattern -> regular expression for ctest -R
  r=$(printf '%s' "$c" | sed 's/[.[\^$+(){}|]/\\&/g; s/\*/.*/g; s/?/./g')
  regex="${regex:+$regex|}$r"
done
export SOVREK_VM_CASES="$*"
# The boot fixtures come along automatically (FIXTURES_REQUIRED).
exec ctest --test-dir "$build" -R "^vm\\.($regex)\$" --output-on-failure
