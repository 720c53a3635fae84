"""A demo scenario end to end in the VM: the demo crashed with the handler installed, the handler
fed the dumper, and the tombstone agrees with the demo's oracle.

Usage: check_scenario.py [--no-threads] [--header KEY=VALUE ...]  (CASE_DIR from the environment)
"""
import re
import sys

import tbcheck

SIGNAL_NAMES = {6: "SIGABRT", 11: "SIGSEGV"}


def frame_lines(backtrace):
    return [l for l in backtrace.split("\n") if re.match(r"^\s+#\d+ pc ", l)]


def main():
    args = sys.argv[1:]
    check_threads = "--no-threads" not in args
    headers = [a.split("=", 1) for a in args if "=" in a]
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
        pos = 0
        i = 0
        while "frame.%d" % i in o:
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

        for k, v in o.items():
            m = re.match(r"^fd\.(\d+)$", k)
            if m:
                case.expect_in("    fd %s: %s\n" % (m.group(1), v), ts.section("open files"), "open file")


main()
