#!/bin/sh
# Before-dump hook: "e2e_hook.sh PID TID", run by the crash handler while the crashed thread waits
# in its signal handler and before the dumper starts. It keeps what the tombstone's later sections
# show, read independently of the dumper from the same stopped process, in $SOVREK_OUT_DIR/before/:
#   maps smaps status limits cmdline    copies of /proc/PID/...
#   meminfo                              /proc/meminfo
#   fd.list                              "N TARGET" per descriptor, in the kernel's directory order
#   fd.ls                                ls -l /proc/PID/fd (a second reading of the link texts)
#   tasks                                "TID NAME" per thread, in the kernel's directory order
#   args, uptime.start, uptime.end       the hook's arguments and when it ran
# It also leaves a sampler behind (see below) that reads smaps again during the dump into
# $SOVREK_OUT_DIR/during/.
pid=$1
tid=$2
out=${SOVREK_OUT_DIR:-${CASE_OUT:-.}}
b=$out/before
mkdir -p "$b" "$out/during"
read -r up _ </proc/uptime
echo "$up" >"$b/uptime.start"
echo "$pid $tid" >"$b/args"
for f in maps smaps status limits cmdline; do
  cat "/proc/$pid/$f" >"$b/$f"
done
cat /proc/meminfo >"$b/meminfo"
ls -l "/proc/$pid/fd/" >"$b/fd.ls" 2>&1
: >"$b/fd.list"
for p in $(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1); do
  echo "${p##*/} $(readlink "$p")" >>"$b/fd.list"
done
: >"$b/tasks"
for p in $(find "/proc/$pid/task" -mindepth 1 -maxdepth 1); do
  IFS= read -r name <"$p/comm"
  echo "${p##*/} $name" >>"$b/tasks"
done

# smaps is not still while the dumper runs: the dumper's own libraries are the crashed process's
# too, and each page of them it touches splits their Pss further and turns private into shared.
# So smaps is read again, over and over, while the dumper is attached: a sample counts only if the
# same tracer was attached before and after it, and with each sample go the tombstone's sizes when
# it started and ended, which place it before, during or after the dumper's own reading (done just
# before the memory info title is written). during/index: "N SIZE_BEFORE SIZE_AFTER" per sample
# during/smaps.N (only the last few are kept); during/end says why sampling stopped, during/done
# marks the end. The sampler ends when the process is gone at the latest.
tomb=${SOVREK_TOMBSTONE:-$out/tombstone.txt}
keep=4
# Sets tp to the main thread's TracerPid (0 when none or unreadable), without a fork.
tracer() {
  tp=0
  while IFS=: read -r k v; do
    if [ "$k" = TracerPid ]; then tp=${v#"${v%%[!	 ]*}"}; break; fi
  done <"/proc/$pid/status"
  tp=${tp:-0}
}
(
  d=$out/during
  : >"$d/index"
  i=0
  tp=0
  while [ -d "/proc/$pid" ] && [ $i -lt 20000 ]; do
    tracer 2>/dev/null
    [ "$tp" != 0 ] && break
    i=$((i + 1))
    usleep 1000
  done
  t=$tp
  if [ "$t" = 0 ]; then
    echo "no tracer seen after $i polls" >"$d/end"
  else
    n=0
    while [ $n -lt 10000 ]; do
      s0=$(stat -c %s "$tomb")
      cat "/proc/$pid/smaps" >"$d/smaps.tmp" 2>/dev/null
      s1=$(stat -c %s "$tomb")
      tracer 2>/dev/null
      [ "$tp" = "$t" ] || break
      n=$((n + 1))
      mv "$d/smaps.tmp" "$d/smaps.$n"
      echo "$n $s0 $s1" >>"$d/index"
      rm -f "$d/smaps.$((n - keep))"
    done
    rm -f "$d/smaps.tmp"
    echo "tracer $t gone after $n samples" >"$d/end"
    echo "$t" >"$d/tracer"
  fi
  : >"$d/done"
) </dev/null >"$out/during/sampler.log" 2>&1 &
read -r up _ </proc/uptime
echo "$up" >"$b/uptime.end"
exit 0
