#!/bin/sh
# HOOK PID TID: the reference unwinders on the same process, timed the same way as the dumper.
/opt/sovrek/bin/unw_bench_run "$BENCH_FILE" eu-stack "$(command -v eu-stack)" -p "$1" >"$SOVREK_OUT_DIR/eu-stack.txt" 2>&1 </dev/null
/opt/sovrek/bin/unw_bench_run "$BENCH_FILE" gdb "$(command -v gdb)" -nx -batch -p "$1" -ex "thread apply all bt" >"$SOVREK_OUT_DIR/gdb.txt" 2>&1 </dev/null
exit 0
