#!/usr/bin/env bash
# Builds the trees (scripts/build.sh) and runs CTest in each: host tests under sanitizers and
# the fuzzers, aarch64 tests under qemu-user and the test-bed VM cases, the armhf logger tests, and
# in the aarch64-xzsrc tree the tests labelled lzma (the XZ decoder against liblzma built from source,
# the dumper's run-time libraries). The host-gcc tree is only built: it keeps the default compiler's
# build warning-free. Prints each tree's summary and exits non-zero if a build or a test failed.
# No standard input needed.
set -uo pipefail
# A relative cache path names the caller's directory, not the ones that later steps run in.
[ -z "${SOVREK_CACHE:-}" ] || export SOVREK_CACHE=$(realpath -m -- "$SOVREK_CACHE")
cd "$(dirname "$0")/.."
root=${BUILD_ROOT:-build}
start=$(date +%s)
bash scripts/build.sh host aarch64 armhf || { echo "test.sh: build failed" >&2; exit 1; }
# The other two trees are checks of their own: a failure there is reported and fails the run, but
# does not keep the main trees from being tested.
rc=0
summary=()
builds=()
total_pass=0 total_fail=0
xzsrc_built=0
for t in aarch64-xzsrc host-gcc; do
  mkdir -p "$root/$t"
  log="$root/$t/build.log"
  t0=$(date +%s)
  echo "=== build $t (output in $log)"
  if bash scripts/build.sh "$t" >"$log" 2>&1; then
    [ "$t" = aarch64-xzsrc ] && xzsrc_built=1
    [ "$t" = host-gcc ] && builds+=("$t: built ($(($(date +%s) - t0)) s)")
  else
    echo "test.sh: the build of $t failed; the end of $log:" >&2
    tail -n 40 "$log" >&2
    builds+=("$t: build FAILED ($(($(date +%s) - t0)) s, see $log)")
    total_fail=$((total_fail + 1))
    rc=1
  fi
done
built=$(date +%s)

jobs=${JOBS:-$(nproc)}
# The VM boots and the fuzzers are single processes that use more than one core between them;
# running two tests at a time on a 2-core machine keeps every per-test timeout honest.
[ "$jobs" -lt 2 ] && jobs=2
runs=(host aarch64 armhf)
[ "$xzsrc_built" -eq 1 ] && runs+=(aarch64-xzsrc)
for t in "${runs[@]}"; do
  log="$root/$t/ctest-output.log"
  select=()
  [ "$t" = aarch64-xzsrc ] && select=(-L lzma)
  t0=$(date +%s)
  echo "=== ctest $t"
  # A test without its own TIMEOUT that hangs (a blocking call under qemu-user, say) is cut
  # after 3 minutes rather than CTest's 25, so one hang cannot eat the CI budget.
  ctest --test-dir "$root/$t" ${select[@]+"${select[@]}"} --output-on-failure -j "$jobs" \
    --timeout "${TEST_TIMEOUT:-180}" </dev/null 2>&1 | tee "$log"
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
printf '%s\n' "${summary[@]}" "${builds[@]}"
if [ -n "$boots" ]; then
  echo "VM boots:"
  echo "$boots" | sed 's/^/  /'
fi
echo "total: $total_pass passed, $total_fail failed"
exit $rc
