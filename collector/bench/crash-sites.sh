#!/bin/sh
# crash-sites.sh ROUNDS (in the test-bed guest): crashes every site of the list ROUNDS times under
# the crash handler and keeps each tombstone as $CASE_OUT/SITE.N.txt. Every run is a new process:
# another pid, other addresses (the guest randomises the layout), other thread ids.
set -u
out=${CASE_OUT:?}
rounds=${1:-4}
run() {
  name=$1
  shift
  i=0
  while [ "$i" -lt "$rounds" ]; do
    dir=$out/run
    rm -rf "$dir"
    mkdir -p "$dir"
    CASE_OUT=$dir "$@" >/dev/null 2>&1
    [ -s "$dir/tombstone.txt" ] && cp "$dir/tombstone.txt" "$out/$name.$i.txt"
    i=$((i + 1))
  done
}
for s in null-write-worker lib-crash chain signal-handler-crash stripped-debugdata debug-frame-only \
         leaf-no-cfi anon-exec deleted-lib deep-recursion abort-plain kill-user stack-overflow \
         frame-records call-heap; do
  run "demo-$s" /opt/sovrek/testbed/crash-case.sh "$s"
done
for m in throw-config throw-assets memcpy-header memcpy-body "site 0" "site 1" "site 2" "site 3" \
         "site 4" "site 5" "site 6" "site 7"; do
  # shellcheck disable=SC2086
  run "groupfix-$(echo "$m" | tr ' ' '-')" sh /opt/sovrek/collector/groupfix-case.sh sovrek_groupfix $m
done
rm -rf "$out/run"
ls "$out" | grep -c '\.txt$'
