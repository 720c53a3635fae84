#!/bin/sh
# compare-loop.sh: started by the demo's crash handler in place of sovrek_dumper (SOVREK_DUMPER),
# with the real crash context on standard input, while the crashed thread waits in the handler.
# Runs the base dumper (/opt/sovrek/base/sovrek_dumper), then the new one
# (/opt/sovrek/bin/sovrek_dumper), then the base one again, COMPARE_REPEAT times new and base
# in all (default 2), each on the same context and a fresh tombstone file. What differs between
# two runs of the same dumper moved by itself; the host masks it (compare.py). With
# COMPARE_SPARE_OPTION=N the new dumper gets the context with its spare_option word (int32 at
# block offset 4760) set to N.
# Per run LABEL (base.1, new.1, base.2, ...): tombstone.LABEL.txt, dumper.LABEL.log (stdout and
# stderr: the Android log), dumper.LABEL.status.
out=${SOVREK_OUT_DIR:?}
ts=${SOVREK_TOMBSTONE:-$out/tombstone.txt}
repeat=${COMPARE_REPEAT:-2}
cd "$out" || exit 2
cat >context.bin
if [ -n "${COMPARE_SPARE_OPTION:-}" ]; then
  /opt/sovrek/bench/context-option.sh context.bin context.new.bin "$COMPARE_SPARE_OPTION" || exit 2
  new_ctx=context.new.bin
else
  new_ctx=context.bin
fi

run() { # LABEL DUMPER CONTEXT
  rm -f "$ts"
  : >"$ts"
  "$2" <"$3" >"dumper.$1.log" 2>&1
  echo $? >"dumper.$1.status"
  mv "$ts" "tombstone.$1.txt"
}

run base.1 /opt/sovrek/base/sovrek_dumper context.bin
i=1
while [ "$i" -le "$repeat" ]; do
  run "new.$i" /opt/sovrek/bin/sovrek_dumper "$new_ctx"
  i=$((i + 1))
  run "base.$i" /opt/sovrek/base/sovrek_dumper context.bin
done
echo "compare-loop: done"
exit 0
