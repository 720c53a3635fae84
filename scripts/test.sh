#!/usr/bin/env bash
# Builds the three trees (scripts/build.sh) and runs CTest in each: host tests under sanitizers and
# the fuzzers, aarch64 tests under qemu-user and the test-bed VM cases, the armhf logger tests.
# Prints each tree's CTest summary and exits non-zero if any test failed. No standard input needed.
set -uo pipefail
# A relative cache path names the caller's directory, not the ones that later steps run in.
[ -z "${SOVREK_CACHE:-}" ] || export SOVREK_CACHE=$(realpath -m -- "$SOVREK_CACHE")
cd "$(dirname "$0")/.."
start=$(date +%s)
bash scripts/build.sh || { echo "test.sh: build failed" >&2; exit 1; }
built=$(date +%s)

root=${BUILD_ROOT:-build}
jobs=${JOBS:-$(nproc)}
# The VM boots and the fuzzers are single processes that use more than one core between them;
# running two tests at a time on a 2-core machine keeps every per-test timeout honest.
[ "$jobs" -lt 2 ] && jobs=2
rc=0
summary=()
total_pass=0 total_fail=0
for t in host aarch64 armhf; do
  log="$root/$t/ctest-output.log"
  t0=$(date +%s)
  echo "=== ctest $t"
  # A test without its own TIMEOUT that hangs (a blocking call under qemu-user, say) is cut
  # after 3 minutes rather than CTest's 25, so one hang cannot eat the CI budget.
  ctest --test-dir "$root/$t" --output-on-failure -j "$jobs" --timeout "${TEST_TIMEOUT:-180}" </dev/null 2>&1 | tee "$log"
  st=${PIPESTATUS[0]}
  t1=$(date +%s)
  line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n1)
  [ -n "$line" ] || line=$(grep -E 'No tests were found' "$log" | tail -n1)
  summary+=("$t: ${line:-no summary} ($((t1 - t0)) s)")
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_fail=$((total_fail + BASH_REMATCH[1]))
    total_pass=$((total_pass + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  [ "$st" -eq 0 ] || rc=1
done
end=$(date +%s)
boots=$(cat "$root"/aarch64/testbed/results/_boot-*/summary 2>/dev/null | grep -E '^group ' || true)
echo
echo "=== summary (build $((built - start)) s, tests $((end - built)) s, total $((end - start)) s)"
printf '%s\n' "${summary[@]}"
if [ -n "$boots" ]; then
  echo "VM boots:"
  echo "$boots" | sed 's/^/  /'
fi
echo "total: $total_pass passed, $total_fail failed"
exit $rc
