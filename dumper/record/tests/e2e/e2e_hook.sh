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
# It also leaves a sampler behind (see below) that writes $SOVREK_OUT_DIR/during/.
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

# Page sharing changes once the dumper runs: its own libraries are the crashed process's too, so
# their pages count as shared (and their Pss is split) only while it lives. For sums that must
# match the dumper's to the kB, smaps is read again while the dumper is attached: the sampler waits
# until the main thread has a tracer, copies smaps, and keeps the copy only if the same tracer is
# still attached afterwards (during/ok holds its pid; during/failed says why not). It ends when the
# process is gone at the latest, and marks its end with during/done.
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
  i=0
  while [ -d "/proc/$pid" ] && [ $i -lt 20000 ]; do
    tracer 2>/dev/null
    if [ "$tp" != 0 ]; then
      t=$tp
      cat "/proc/$pid/smaps" >"$d/smaps" 2>/dev/null
      tracer 2>/dev/null
      if [ "$tp" = "$t" ]; then echo "$t" >"$d/ok"; else echo "tracer $t left while smaps was read" >"$d/failed"; fi
      break
    fi
    i=$((i + 1))
    usleep 1000
  done
  [ -e "$d/ok" ] || [ -e "$d/failed" ] || echo "no tracer seen after $i polls" >"$d/failed"
  : >"$d/done"
) </dev/null >"$out/during/sampler.log" 2>&1 &
read -r up _ </proc/uptime
echo "$up" >"$b/uptime.end"
exit 0
