#!/bin/sh
# Stands in for the dumper: records the signal mask and dispositions it started with and keeps
# the crash context it receives.
grep -E '^Sig(Blk|Ign|Pnd)' /proc/$$/status >"$SOVREK_OUT_DIR/stub.sigmask"
for f in /proc/$$/fd/*; do readlink "$f"; done >"$SOVREK_OUT_DIR/stub.fds"
cat >"$SOVREK_OUT_DIR/received.bin"
exit 0
