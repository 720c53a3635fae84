"""The dumper faulting in its own code (regcomp of the preloaded fault library): the note and the
dumper's own backtrace follow what was already written, the dumper then dies by the signal, and the
crashed process is released.

    check_guard.py SIGNAL CODE [libunwind|no-libunwind|second-fault] [no-alloc]

second-fault: the guard itself faults in its symbol lookup. All signals are blocked while it runs,
so the kernel ends the dumper by that signal at once: the note is there, no frame line.
no-alloc: the preloaded allocator reported no call from the dumper's own code while the guard ran.
mid-section: the fault comes at the second descriptor of the open-files section, while its first
lines wait in the tombstone output: they must come before the note.
"""
import glob
import re
import sys

import tbcheck

signo, code = int(sys.argv[1]), int(sys.argv[2])
mode = sys.argv[3] if len(sys.argv) > 3 else None
library = mode if mode in ("libunwind", "no-libunwind") else None
no_alloc = "no-alloc" in sys.argv[4:]
PRELOAD = r"libdrv_(fault|alloc_watch)_preload\.so"

with tbcheck.load() as case:
    case.expect_status(0)
    case.expect_dumper_status(128 + signo)
    ts = case.text("tombstone.txt")
    case.expect_in("*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n", ts, "header first")
    note = "\n\nsovrek error debug:\ndumper has crashed (signal: %d, code: %d)\n" % (signo, code)
    case.expect_in(note, ts, "crash note")
    if mode == "mid-section" and note in ts:
        before = ts.split(note, 1)[0]
        case.check(re.search(r"\nopen files:\n    fd 0: [^\n]*\n$", before),
                   "the open-files lines written before the fault are not right before the note:\n%s"
                   % before[-400:])
    if mode == "second-fault":
        case.check(ts.endswith(note), "text after the note of a guard that faulted:\n%s" % ts[-500:])
    elif note in ts:
        tail = ts.split(note, 1)[1]
        frames = re.findall(r"^    #(\d\d) pc ([0-9a-f]{16})  (.*)$", tail, re.M)
        case.check(frames, "no frame lines after the note:\n%s" % tail)
        case.expect_eq([int(f[0]) for f in frames], list(range(len(frames))), "frame numbers")
        case.check(len(frames) <= 64, "more than 64 frames")
        objects = [f[2] for f in frames]
        # The fault lies in regcomp of the preloaded library (directly, or below libc's abort or kill,
        # where the return address after a call that does not return may lie past regcomp's end).
        hit = [i for i, o in enumerate(objects) if re.search(PRELOAD, o)]
        case.check(hit, "no frame in the fault library: %s" % objects)
        faulting = "readlink" if mode == "mid-section" else "regcomp"
        if signo == 11 and code == 1:
            case.check(objects and re.search(PRELOAD + r" \(%s\+" % faulting, objects[0]),
                       "frame 0 is not the faulting %s: %s" % (faulting, objects))
        if hit:
            case.check(any("sovrek_dumper" in o for o in objects[hit[0] + 1:]),
                       "no dumper frame below %s: %s" % (faulting, objects))
        case.check(tail.endswith("\n\n"), "the guard's text does not end in a blank line")
        # The dumper did not carry on after the guard.
        case.expect_not_in("dumped threads:", tail, "text after the note")
    case.expect_eq(case.text("tracer.after").strip(), "0", "TracerPid of the crashed process afterwards")
    if no_alloc:
        trace = "".join(open(p, errors="replace").read() for p in glob.glob(case.path("ld.debug*")))
        case.check(re.search(r"calling init: \S*libdrv_alloc_watch_preload\.so", trace),
                   "the allocator watch was not loaded into the dumper")
        calls = [l for l in case.text("dumper.log").splitlines() if l.startswith("DRV_ALLOC_WATCH:")]
        case.check(not calls, "the guard called the allocator:\n%s" % "\n".join(sorted(set(calls))))
    if library:
        trace = "".join(open(p, errors="replace").read() for p in glob.glob(case.path("ld.debug*")))
        loaded = re.search(r"calling init: \S*libunwind\.so", trace) is not None
        case.expect_eq(loaded, library == "libunwind", "libunwind.so loaded into the dumper")
