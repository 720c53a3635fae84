#!/bin/sh
# Before-dump hook: keeps the crashed process's maps as they were before the dump, then runs the
# reference unwinder(s) on the same stopped process.
dir=${CASE_OUT:-${SOVREK_OUT_DIR:-.}}
cat "/proc/$1/maps" >"$dir/maps.before" 2>/dev/null
exec /opt/sovrek/testbed/reference.sh "$@"
