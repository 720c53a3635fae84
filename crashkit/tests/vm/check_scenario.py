"""A demo scenario end to end in the VM: the demo crashed with the handler installed, the handler
fed the dumper, and the tombstone agrees with the demo's oracle.

Usage: check_scenario.py [--no-threads] [--cause=TEXT|--cause=none] [--stop-before=N]
                         [--threads-full] [KEY=VALUE ...]  (CASE_DIR from the environment)

  KEY=VALUE       a header field the case set
  --cause=TEXT    the line after the signal line is "Cause: TEXT"; none: there is no cause line
  --stop-before=N only the first N frames of the oracle are in the backtrace, none after them
  --threads-full  every listed other thread has its register block and backtrace (or the line that
                  its registers could not be read); with reference.gdb-regs, its registers equal
                  gdb's and its frames gdb's, frame by frame, as far as gdb goes
"""
import os
import re
import subprocess
import sys

import tbcheck

SIGNAL_NAMES = {6: "SIGABRT", 11: "SIGSEGV"}


def frame_lines(backtrace):
    return [l for l in backtrace.split("\n") if re.match(r"^\s+#\d+ pc ", l)]


NR_RESTART_SYSCALL = 128
SLEEP_SYSCALLS = (101, 115)  # nanosleep, clock_nanosleep
REG_LINE = re.compile(r"\b(x\d+|sp|lr|pc) +([0-9a-f]{16})\b")
GDB_THREAD = re.compile(r"^Thread \d+ \(.*?LWP (\d+)\)")
GDB_FRAME = re.compile(r"^#(\d+) +(0x[0-9a-f]+ in )?(\S+) \(.*?\)(?: at (\S+))?(?: from (\S+))?\s*$")
GDB_REG = re.compile(r"^(x\d+|sp|pc) +0x([0-9a-f]+)")


def parse_gdb(text):
    """Per LWP: its frames (index, has address, function, file or None) and its registers."""
    frames, regs = {}, {}
    tid = None
    for line in text.split("\n"):
        m = GDB_THREAD.match(line)
        if m:
            tid = m.group(1)
            continue
        if tid is None:
            continue
        m = GDB_FRAME.match(line)
        if m:
            # Without registers yet, this is the bt pass.
            if tid not in regs:
                frames.setdefault(tid, []).append((int(m.group(1)), bool(m.group(2)), m.group(3), m.group(5)))
            continue
        m = GDB_REG.match(line)
        if m:
            regs.setdefault(tid, {})["x30" if m.group(1) == "lr" else m.group(1)] = int(m.group(2), 16)
    return frames, regs


def demangled_base(name):
    if name.startswith("_Z"):
        try:
            name = subprocess.run(["c++filt", name], capture_output=True, text=True, timeout=10).stdout.strip()
        except OSError:
            pass
    return name.split("(")[0]


def dumper_frames(text):
    out = []
    for line in frame_lines(text):
        m = re.match(r"^\s+#(\d+) pc ([0-9a-f]+)  (\S+)(?: \((.*?)(?:\+\d+)?\))?$", line)
        if m:
            out.append((m.group(3), m.group(4)))
    return out


def check_threads_full(case, ts, pid, o):
    gdb_text = case.text("reference.gdb-regs", "")
    gdb_frames, gdb_regs = parse_gdb(gdb_text)
    if os.path.exists(os.path.join(case.dir, "reference.gdb-regs")):
        case.check(gdb_regs, "reference.gdb-regs holds no registers:\n" + gdb_text[:2000])
    for thread in ts.threads:
        m = re.match(r"^pid: %s, tid: (\d+), name: (.*?)  >>> " % pid, thread)
        if not case.check(m, "other thread without head line:\n" + thread):
            continue
        tid, name = m.group(1), m.group(2)
        body = thread.split("\n")[1:]
        if body and body[0] == "    registers could not be read":
            case.check(tid not in gdb_regs, "thread %s (%s): gdb read its registers, the dumper did not" % (tid, name))
            continue
        regs = {}
        for line in body[:9]:
            for r, v in REG_LINE.findall(line):
                regs["x30" if r == "lr" else r] = int(v, 16)
        if not case.check(len(regs) == 33 and body[9] == "" and body[10] == "backtrace:",
                          "thread %s (%s): no register block and backtrace:\n%s" % (tid, name, thread)):
            continue
        frames = dumper_frames("\n".join(body[11:]))
        case.check(frames, "thread %s (%s): empty backtrace" % (tid, name))
        numbers = [int(re.match(r"^\s+#(\d+)", l).group(1)) for l in frame_lines("\n".join(body[11:]))]
        case.expect_eq(numbers, list(range(len(numbers))), "thread %s (%s) frame numbers" % (tid, name))
        spin_depth = int(o.get("spin_depth", "0"))
        if name.startswith("deep-spin-") and spin_depth:
            # demo_spin_forever, spin_depth frames of demo_spin_descend, spinner_main, libc's two.
            case.expect_eq(len(frames), min(spin_depth + 4, 256), "thread %s (%s) frames" % (tid, name))
        if tid in gdb_regs:
            for r, v in sorted(gdb_regs[tid].items()):
                got = regs.get(r, -1)
                # A sleep that gdb interrupted goes on as restart_syscall once gdb lets it go, so
                # the system call number the dumper sees is that one.
                if r == "x8" and got == NR_RESTART_SYSCALL and v in SLEEP_SYSCALLS:
                    continue
                case.expect_eq("%016x" % got, "%016x" % v, "thread %s (%s) register %s" % (tid, name, r))
        # gdb's frames one by one. Functions inlined at a pc come first (the first with the
        # address), the function that holds the code last: all of them are one frame of the dumper.
        groups = []
        for index, has_address, function, where in gdb_frames.get(tid, []):
            if index > 0 and not has_address and groups:
                groups[-1].append((function, where))
            else:
                groups.append([(function, where)])
        for k, group in enumerate(groups):
            function, where = group[-1]
            if function == "??" and len(group) == 1 and where is None:
                continue
            if not case.check(k < len(frames), "thread %s (%s): gdb has frame %s, the dumper stops at %d:\n%s"
                              % (tid, name, function, len(frames), thread)):
                break
            location, dumper_function = frames[k]
            if where is not None:
                case.expect_eq(os.path.basename(location), os.path.basename(where),
                               "thread %s (%s) frame %d file" % (tid, name, k))
            else:
                case.expect_eq(demangled_base(dumper_function or "?"), function,
                               "thread %s (%s) frame %d function" % (tid, name, k))


def main():
    args = sys.argv[1:]
    check_threads = "--no-threads" not in args
    options = dict(a[2:].split("=", 1) for a in args if a.startswith("--") and "=" in a)
    headers = [a.split("=", 1) for a in args if "=" in a and not a.startswith("--")]
    with tbcheck.load() as case:
        case.expect_status(0)
        o = case.oracle()
        sig = int(o.get("signal", "0"))
        case.expect_eq(case.text("demo.status").strip(), str(128 + sig),
                       "the demo died by its own signal after the dump")
        case.expect_dumper_status(0)
        case.expect_only_log_lines()
        ts = case.tombstone()
        pid, tid = o.get("pid"), o.get("crashed_tid")
        if tid == "0":
            # Several threads crashed at once; the one the handler dumped is the crashed thread.
            m = case.expect_match(r"^pid: %s, tid: (\d+), name: " % pid, ts.header, "crashed thread's head line")
            tid = m.group(1) if m else "0"
            case.check(o.get("thread." + tid, "").startswith("double-"), "the dumped thread is a crashing one")
        name = o.get("thread.%s" % tid, "")
        case.expect_match(r"^pid: %s, tid: %s, name: %s  >>> " % (pid, tid, re.escape(name)), ts.header,
                          "crashed thread's head line")

        # Signal line: the siginfo went through the handler unchanged.
        line = case.expect_match(r"^signal (\d+) \((\w+)\), code (-?\d+) \(([^)]*)\), fault addr (.*)$",
                                 ts.header, "signal line")
        if line:
            case.expect_eq(int(line.group(1)), sig, "si_signo")
            case.expect_eq(line.group(2), SIGNAL_NAMES.get(sig, "?"), "signal name")
            if "si_code" in o:
                case.expect_eq(int(line.group(3)), int(o["si_code"]), "si_code")
            if "fault_addr" in o:
                case.expect_eq(line.group(5), o["fault_addr"], "fault address")
            if "sender_pid" in o:
                case.expect_in(" from pid %s, uid %s" % (o["sender_pid"], o["sender_uid"]), line.group(4),
                               "sender of the signal")

        cause = options.get("cause")
        if cause is not None:
            lines = ts.header.split("\n")
            at = next((i for i, l in enumerate(lines) if l.startswith("signal ")), None)
            after = lines[at + 1] if at is not None and at + 1 < len(lines) else ""
            if cause == "none":
                case.expect_not_in("Cause:", ts.header, "cause line")
            else:
                case.expect_eq(after, "Cause: " + cause, "line after the signal line")

        # Registers: the crashed thread's come from the ucontext copy.
        for reg in ("x19", "x28"):
            want = o.get("reg.%s.%s" % (tid, reg))
            if want:
                case.expect_match(r"\b%s %016x\b" % (reg, int(want, 16)), ts.header, "crashed thread " + reg)

        for key, value in headers:
            case.expect_eq(ts.header_fields().get(key), value, "header field " + key)

        if o.get("abort_message_visible") == "1":
            case.expect_in("Abort message: '%s'\n" % o["abort_message"], ts.header + "\n", "abort message")

        # Expected frames, innermost first, in order (others may lie between them).
        lines = frame_lines(ts.section("backtrace"))
        stop_before = int(options.get("stop-before", "1000000"))
        for j in range(stop_before, 1000):
            fn = o.get("frame.%d" % j)
            if fn is None:
                break
            if fn != "?":
                case.check(not any("(%s+" % fn in l or "(%s)" % fn in l for l in lines),
                           "frame %d %s must not be in the backtrace:\n%s" % (j, fn, "\n".join(lines)))
        pos = 0
        i = 0
        while "frame.%d" % i in o and i < stop_before:
            fn, lib = o["frame.%d" % i], o.get("frame_lib.%d" % i, "")
            # "?": a frame without a name; then only its object is checked (if it has one).
            if fn != "?" or lib:
                hit = next((k for k in range(pos, len(lines))
                            if (fn == "?" or "(%s+" % fn in lines[k]) and (not lib or lib in lines[k])), None)
                if not case.check(hit is not None, "frame %d %s (%s) not found in order in:\n%s" %
                                  (i, fn, lib, "\n".join(lines))):
                    break
                pos = hit + 1
            i += 1
        if "max_frames" in o and int(o["recursion_depth"]) + 2 >= int(o["max_frames"]):
            case.expect_eq(len(lines), int(o["max_frames"]), "backtrace cut at the frame limit")

        if check_threads:
            listed = "\n".join(ts.threads)
            volatile = o.get("volatile_thread_name")
            for k, v in o.items():
                m = re.match(r"^thread\.(\d+)$", k)
                if m and m.group(1) != tid and v != volatile:
                    case.expect_in("pid: %s, tid: %s, name: %s  >>> " % (pid, m.group(1), v), listed,
                                   "other thread %s" % v)

        # A process whose main thread has exited: its name, maps and memory still come through the
        # crashed thread.
        if "process_name" in o:
            case.expect_in("  >>> %s <<<\n" % o["process_name"], ts.header + "\n", "process name")
        if "mapped_file" in o:
            case.expect_match(r"^\s+[0-9a-f]+-[0-9a-f]+ [r-][w-][x-] .* %s$" % re.escape(o["mapped_file"]),
                              ts.section("memory map"), "the executable in the memory map")
        if o.get("leader_exited") == "1":
            case.expect_match(r"^\s+(#\d+\s+)?[0-9a-f]{16}  [0-9a-f]{16}  %s \(\w+\+\d+\)$" %
                              re.escape(o["mapped_file"]), ts.section("stack"),
                              "a stack word annotated with a symbol (memory of the crashed process read)")
            case.expect_match(r"^  VmRSS:\s+[1-9]\d* kB$", ts.section("meminfo"), "resident size in the status copy")
            case.expect_match(r"^ +TOTAL +[1-9]\d* ", ts.section("meminfo"), "smaps counters summed")

        # A stack dump whose lookups would outlast the alarm stops them at its deadline; the sections
        # after it are all there.
        if "hostile_maps" in o:
            cut = case.expect_match(r"^         \(dump deadline: no symbol lookup for (\d+) words\)$",
                                    ts.section("stack"), "the stack dump's deadline line")
            if cut:
                case.check(int(cut.group(1)) > 1000, "lookups left out: %s" % cut.group(1))
            for section in ("memory map", "open files", "meminfo"):
                case.check(ts.section(section).strip() != "", "section %s after the stack" % section)
            case.expect_match(r"^    TOTAL SIZE: ", ts.section("memory map"), "the memory map's last line")

        if "--threads-full" in args:
            check_threads_full(case, ts, pid, o)
            if "held_tid" in o:
                held = [t for t in ts.threads if t.startswith("pid: %s, tid: %s, " % (pid, o["held_tid"]))]
                case.check(len(held) == 1 and held[0].split("\n")[1:2] == ["    registers could not be read"],
                           "the thread that another tracer holds: %r" % held)

        # Texts of the process's choosing with newlines in them: each stays on its own line, escaped,
        # and adds no line of its own (no second signal line, no forged descriptor line).
        if "hostile_path" in o:
            case.expect_in("    fd %s: %s\n" % (o["hostile_fd"], o["hostile_path"]), ts.section("open files"),
                           "the hostile descriptor's target, escaped")
            case.expect_match(r"^ .* r-- .* %s$" % re.escape(o["hostile_path"]), ts.section("memory map"),
                              "the hostile mapping's name, as the kernel escapes it")
            case.expect_in("pid: %s, tid: %s, name: %s  >>> " % (pid, o["hostile_tid"], o["hostile_thread_name"]),
                           "\n".join(ts.threads), "the hostile thread's head line")
            case.expect_in("  >>> %s <<<\n" % o["hostile_process_name"], ts.header + "\n", "the hostile process name")
            case.check(not re.search(r"^    fd 99: forged$", ts.text, re.M), "a forged descriptor line")
            case.expect_eq(len(re.findall(r"^signal \d+ ", ts.text, re.M)), 1, "signal lines")
            case.check(not re.search(r"^forged", ts.text, re.M), "a line started by a hostile name")

        for k, v in o.items():
            m = re.match(r"^fd\.(\d+)$", k)
            if m:
                case.expect_in("    fd %s: %s\n" % (m.group(1), v), ts.section("open files"), "open file")


main()
