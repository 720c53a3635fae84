#!/usr/bin/env bash
# run-compare.sh BUILD_DIR BASE_DUMPER
# Runs an older dumper (BASE_DUMPER, a host path to an arm64 sovrek_dumper) and the tree's own on
# the same stopped demo process, for every crash scenario of the demo with all options on and all
# off, in ONE boot of the test-bed VM, and diffs the tombstones (compare.py). BUILD_DIR is an
# aarch64 tree. A developer tool, not a test: nothing here is registered with CTest.
# Settings (environment):
#   COMPARE_SCENARIOS     scenarios, separated by blanks; a scenario's arguments follow its name
#                         after colons ("many-maps:2000"); default: every crashing scenario
#   COMPARE_PASSES        option passes: "on" (dump_map, dump_fds, dump_all_threads, dump_elf_hash
#                         1) and/or "off" (all 0); default "on off"
#   COMPARE_REPEAT        new and base runs after the first base run (default 2: base, new, base,
#                         new, base)
#   COMPARE_SPARE_OPTION  spare_option word of the new dumper's context (default: as the handler
#                         sends it, 0)
#   COMPARE_CONTEXT_SPARE_OPTION
#                         spare_option word that the handler sends (SOVREK_SPARE_OPTION), so that
#                         base and new dumper read it alike (default: 0)
# Results: BUILD_DIR/testbed/compare/results/<case>/ (see testbed/compare/README.md).
# Exit status: 0 no real difference, 1 a real difference, 2 a run that could not be compared.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR BASE_DUMPER" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
# shellcheck source=../bench/tree.sh
. "$src/testbed/bench/tree.sh"
base=$(tree_arm64_file "$2")
repeat=${COMPARE_REPEAT:-2}
[[ $repeat =~ ^[1-9][0-9]*$ ]] || { echo "run-compare: COMPARE_REPEAT must be a positive number" >&2; exit 2; }
spare=${COMPARE_SPARE_OPTION:-}
tree_check_int32 COMPARE_SPARE_OPTION
context_spare=${COMPARE_CONTEXT_SPARE_OPTION:-}
tree_check_int32 COMPARE_CONTEXT_SPARE_OPTION
if [ -n "$context_spare" ]; then
  # The handler takes a signed 32-bit decimal or 0x number; 0x80000000 and up as their negative.
  context_spare=$((context_spare & 0xffffffff))
  [ "$context_spare" -lt 2147483648 ] || context_spare=$((context_spare - 4294967296))
fi
scenarios=${COMPARE_SCENARIOS:-null-write-worker abort-message-legacy abort-message-legacy:long lib-crash
  chain signal-handler-crash stripped-debugdata debug-frame-only leaf-no-cfi anon-exec deleted-lib
  deep-recursion pac many-threads thread-exit-race many-maps fds abort-plain kill-user double-crash
  stack-overflow deleted-lib:separate memory-near fault-at:map fault-at:gap stack-fault:other-guard
  stack-fault:sp-in-guard stack-fault:below-stack stack-fault:main-overflow}
passes=${COMPARE_PASSES:-on off}
for p in $passes; do
  case $p in on | off) ;; *) echo "run-compare: unknown pass '$p' (on, off)" >&2; exit 2 ;; esac
done

tree_open "$1"
fakec=$(dirname "$tree_demo")/libfakec.so
[ -f "$fakec" ] || { echo "run-compare: $fakec missing" >&2; exit 2; }

work=$build/testbed/compare
mkdir -p "$work"
cases=()
{
  tree_demo_payload
  printf 'payload\t%s\t/opt/sovrek/base/sovrek_dumper\n' "$base"
  # abort-message-legacy finds the pre-29 abort message only through the fixture at libc's path.
  printf 'payload\t%s\t/system/lib64/libc.so\n' "$fakec"
  printf 'payload\t%s\t/opt/sovrek/compare/%s\n' "$here/compare-guest.sh" compare-guest.sh \
    "$here/compare-loop.sh" compare-loop.sh
  printf 'payload\t%s\t/opt/sovrek/bench/context-option.sh\n' "$src/testbed/bench/context-option.sh"
  for s in $scenarios; do
    for p in $passes; do
      name=cmp.${s//:/-}.$p
      cases+=("$name")
      # Seconds in the guest: three dumps of the largest scenario (many-maps) take under a minute.
      printf 'case\t%s\tcompare\t%d\n' "$name" $((120 + 60 * repeat))
      printf 'arg\t%s\n' /opt/sovrek/compare/compare-guest.sh ${s//:/ }
      if [ "$p" = on ]; then v=1; else v=0; fi
      printf 'env\t%s\n' "SOVREK_DUMP_MAP=$v" "SOVREK_DUMP_FDS=$v" "SOVREK_DUMP_ALL_THREADS=$v" \
        "SOVREK_DUMP_ELF_HASH=$v" "COMPARE_REPEAT=$repeat"
      [ -z "$spare" ] || printf 'env\tCOMPARE_SPARE_OPTION=%s\n' "$spare"
      [ -z "$context_spare" ] || printf 'env\tSOVREK_SPARE_OPTION=%s\n' "$context_spare"
      printf 'end\n'
    done
  done
} >"$work/manifest.txt"

# A case filter meant for the test run must not deselect any of ours.
unset SOVREK_VM_CASES
python3 "$src/testbed/tb.py" boot --manifest "$work/manifest.txt" --results "$work/results" --group compare
args=()
[ -z "$spare" ] || args+=(--spare-option "$spare")
[ -z "$context_spare" ] || args+=(--context-spare-option "$context_spare")
exec python3 "$here/compare.py" "${args[@]}" "$work/results" "${cases[@]}"
