"""A real crash of the demo, dumped in the VM, against independent views of the same process:

- the demo's oracle (signal, fault address, registers, the functions it called, the abort message);
- gdb's backtrace of the same stopped process (taken by the before-dump hook): pcs and function
  names frame by frame after gdb's "<signal handler called>", as far as gdb goes;
- /proc/PID/maps as the hook read it, line by line against the memory map section;
- the build-id list against readelf -n, md5 and stat of the packed files on the host.

Usage: check_crash.py [--no-gdb-compare] [--max-frames N] [--frames-exact]
"""
import os
import re
import subprocess
import sys
from datetime import datetime, timezone

import tbcheck

BT_LINE = re.compile(r"^    #(\d{2,}) pc ([0-9a-f]{16})  (.*)$")
FUNCTION = re.compile(r"^(.*) \(([^\s()]+?)(?:\+(\d+))?\)$")
GDB_FRAME = re.compile(r"^#(\d+)\s+(?:(0x[0-9a-f]+) in )?(.+?) \(")
BUILD_ID_ERROR = re.compile(r"^    (.*) \(BuildId: ([0-9a-f]+|unknown)\. OPEN error: errno = (\d+), errmsg = .*\)$")
GDB_SIGNAL = re.compile(r"^#(\d+)\s+<signal handler called>")
MAP_LINE = re.compile(r"^    ([0-9a-f]{16})-([0-9a-f]{16}) ([r-][w-][x-]) +([0-9a-f]+) +([0-9a-f]+) (.*)$")
PROC_MAP = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) ([0-9a-f]+) \S+ \d+\s*(.*)$")
BUILD_ID = re.compile(r"^    (.*) \(BuildId: ([0-9a-f]+|unknown)\. FileSize: (\d+)\. "
                      r"LastModified: (\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})([+-])(\d\d)(\d\d)"
                      r"(?:\. MD5: ([0-9a-f]{32}))?\)$")
STACK_LINE = re.compile(r"^(    #\d{2,}  |         )[0-9a-f]{16}  [0-9a-f]{16}(  .*)?$")


def demangle(names):
    mangled = sorted({n for n in names if n and n.startswith("_Z")})
    if not mangled:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(mangled), capture_output=True, text=True).stdout
    return dict(zip(mangled, out.split("\n")))


def base_name(name):
    """gdb prints demangled names without parameters; we print symbols. Compare the bare names."""
    name = name.replace("(anonymous namespace)::", "")
    depth, cut = 0, len(name)
    for i, c in enumerate(name):  # drop a trailing parameter list
        if c == "(":
            if depth == 0:
                cut = i
            depth += 1
        elif c == ")":
            depth -= 1
    return name[:cut].strip()


class Frame:
    def __init__(self, number, rel_pc, location, function, offset):
        self.number, self.rel_pc, self.location = number, rel_pc, location
        self.function, self.offset = function, offset
        self.name = None  # demangled bare name


def parse_backtrace(case, text):
    frames = []
    for line in text.split("\n"):
        if not line:
            continue
        m = BT_LINE.match(line)
        if not case.check(m, "backtrace line has the wrong form: %r" % line):
            continue
        rest, function, offset = m.group(3), None, 0
        f = FUNCTION.match(rest)
        if f and f.group(2) != "deleted":
            rest, function, offset = f.group(1), f.group(2), int(f.group(3) or 0)
        frames.append(Frame(int(m.group(1)), int(m.group(2), 16), rest, function, offset))
    names = demangle([f.function for f in frames])
    for f in frames:
        if f.function:
            f.name = base_name(names.get(f.function, f.function))
    return frames


def parse_gdb(text, tid):
    """Physical frames of the crashed thread after the first "<signal handler called>":
    (pc or None for a signal frame, [names, innermost inline first])."""
    block, inside = [], False
    for line in text.split("\n"):
        if line.startswith("Thread ") and "(LWP %s)" % tid in line:
            inside = True
            continue
        if inside:
            if not line.strip():
                break
            block.append(line)
    frames, seen_signal = [], False
    for line in block:
        if GDB_SIGNAL.match(line):
            if seen_signal:
                frames.append(("signal", None, ["<signal handler called>"]))
            seen_signal = True
            continue
        m = GDB_FRAME.match(line)
        if not m or not seen_signal:
            continue
        pc = int(m.group(2), 16) if m.group(2) else None
        if pc is None and frames and frames[-1][0] == "frame":
            frames[-1][2].append(m.group(3))  # an inlined caller shares the physical frame
        else:
            # No address: gdb leaves it out when the pc starts a line (only the innermost frame).
            frames.append(("frame", pc, [m.group(3)]))
        # gdb guesses its way out of code it cannot tie to a file (an anonymous or deleted
        # mapping): what follows such a frame is no reference.
        if m.group(3) == "??" and " from " not in line:
            break
    return frames


def parse_proc_maps(text):
    out = []
    for line in text.split("\n"):
        m = PROC_MAP.match(line)
        if m:
            out.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3)[:3], int(m.group(4), 16),
                        m.group(5).strip()))
    return out


def parse_memory_map(case, text):
    out, previous = [], None
    for line in text.split("\n"):
        if not line or line.startswith("    TOTAL SIZE:"):
            continue
        m = MAP_LINE.match(line)
        if not case.check(m, "memory map line has the wrong form: %r" % line):
            continue
        name, bias = m.group(6), 0
        b = re.search(r" \(load bias 0x([0-9a-f]+)\)$", name)
        if b:
            name, bias = name[:b.start()], int(b.group(1), 16)
        if name == ">":
            name = previous
        previous = name
        out.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3), int(m.group(4), 16),
                    int(m.group(5), 16), name, bias))
    return out


def host_files():
    """Guest path -> host file, from the boot manifest and the cross C runtime."""
    build = os.environ.get("SOVREK_BUILD_DIR", "")
    files = {}
    try:
        with open(os.path.join(build, "testbed", "manifest.txt")) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if parts[0] in ("payload", "install") and len(parts) >= 3:
                    files[parts[2]] = parts[1]
                elif parts[0] == "glob" and len(parts) >= 3:
                    import glob
                    for h in sorted(glob.glob(parts[1])):
                        files.setdefault(os.path.join(parts[2], os.path.basename(h)), h)
    except OSError:
        pass
    return files


def host_file(files, guest):
    if guest in files:
        return files[guest]
    for prefix in ("/usr/lib/aarch64-linux-gnu/", "/lib/aarch64-linux-gnu/", "/lib/", "/usr/lib/"):
        if guest.startswith(prefix):
            candidate = "/usr/aarch64-linux-gnu/lib/" + guest[len(prefix):]
            if os.path.exists(candidate):
                return candidate
    return None


def aliases(maps, files, frame, other):
    """Two names of one address (raise and gsignal): the same value in the file's symbols."""
    host = host_file(files, frame.location.split("!")[0])
    if not host or not frame.function:
        return False
    values = {}
    for flag in ("-D", ""):
        out = subprocess.run(["aarch64-linux-gnu-nm", "--defined-only"] + ([flag] if flag else []) + [host],
                             capture_output=True, text=True).stdout
        for line in out.split("\n"):
            parts = line.split()
            if len(parts) == 3:
                values.setdefault(parts[2].split("@")[0], parts[0])
    return frame.function in values and values.get(frame.function) == values.get(other)


def readelf_build_id(path):
    out = subprocess.run(["aarch64-linux-gnu-readelf", "-n", path], capture_output=True, text=True).stdout
    m = re.search(r"Build ID: ([0-9a-f]+)", out)
    return m.group(1) if m else "unknown"


def main():
    args = sys.argv[1:]
    gdb_compare = "--no-gdb-compare" not in args
    max_frames = int(args[args.index("--max-frames") + 1]) if "--max-frames" in args else None
    with tbcheck.load() as case:
        case.expect_status(0)
        case.expect_dumper_status(0)
        oracle = case.oracle()
        pid, tid = oracle.get("pid", "?"), oracle.get("crashed_tid", "?")
        ts = case.tombstone()

        # --- head, signal line, abort message, registers ---
        name = oracle.get("thread.%s" % tid, "?")
        case.expect_match(r"^pid: %s, tid: %s, name: %s  >>> /opt/sovrek/bin/sovrek_demo <<<$" %
                          (pid, tid, re.escape(name)), ts.header, "thread head line")
        sig = case.expect_match(r"^signal (-?\d+) \((\S+)\), code (-?\d+) \((.*)\), fault addr (\S+)$",
                                ts.header, "signal line")
        if sig:
            case.expect_eq(sig.group(1), oracle.get("signal"), "signal number")
            case.expect_eq(sig.group(3), oracle.get("si_code"), "si_code")
            if "fault_addr" in oracle:
                case.expect_eq(sig.group(5), "0x%x" % int(oracle["fault_addr"], 16), "fault address")
            else:
                case.expect_eq(sig.group(5), "--------", "fault address of a sent signal")
        if "abort_message" in oracle and oracle.get("abort_message_visible", "1") == "1":
            case.expect_in("\nAbort message: '%s'\n" % oracle["abort_message"], "\n" + ts.header + "\n",
                           "abort message")
        for reg in ("x19", "x28"):
            want = oracle.get("reg.%s.%s" % (tid, reg))
            if want:
                m = case.expect_match(r"\b%s +([0-9a-f]{16})\b" % reg, ts.header, "register " + reg)
                if m:
                    case.expect_eq(int(m.group(1), 16), int(want, 16), "register %s" % reg)
        regs = dict((k, int(v, 16)) for k, v in re.findall(r"\b(sp|lr|pc) +([0-9a-f]{16})\b", ts.header))

        # --- backtrace: the oracle's functions in order ---
        frames = parse_backtrace(case, ts.section("backtrace"))
        case.check(frames, "no frames in the backtrace")
        for i, f in enumerate(frames):
            case.expect_eq(f.number, i, "frame numbering")
        if max_frames is not None:
            case.expect_eq(len(frames), max_frames, "number of frames")
        expected, i, at = [], 0, 0
        while "frame.%d" % i in oracle:
            expected.append((oracle["frame.%d" % i], oracle.get("frame_lib.%d" % i, "")))
            i += 1
        for fname, flib in expected:
            found = None
            for j in range(at, len(frames)):
                f = frames[j]
                lib_ok = (os.path.basename(f.location).startswith(flib) if flib
                          else f.location.startswith("<anonymous:"))
                name_ok = f.name is None if fname == "?" else f.name == fname
                if lib_ok and name_ok:
                    found = j
                    break
            if case.check(found is not None, "oracle frame %s in %s not found after frame %d:\n%s" %
                          (fname, flib or "an anonymous map", at, ts.section("backtrace"))):
                at = found + 1

        # --- memory map against /proc/PID/maps of the same process ---
        maps = parse_memory_map(case, ts.section("memory map"))
        proc = parse_proc_maps(case.text("maps.before"))
        case.expect_eq(len(maps), len(proc), "number of maps (tombstone vs /proc/PID/maps)")
        for got, want in zip(maps, proc):
            start, end, perms, offset, size, mname, _ = got
            case.expect_eq((start, end, perms, offset, size, mname or ""),
                           (want[0], want[1], want[2], want[3], want[1] - want[0], want[4]), "map line")
        total = re.search(r"TOTAL SIZE: 0x([0-9a-f]+)K \((\d+)K\)", ts.section("memory map"))
        if case.check(total, "TOTAL SIZE line"):
            kib = sum(e - s for s, e, *_ in proc) // 1024
            case.expect_eq((int(total.group(1), 16), int(total.group(2))), (kib, kib), "total size")

        # --- pcs and names against gdb, frame by frame ---
        def absolute(frame):
            if frame.location == "<unknown>":
                return frame.rel_pc
            if frame.location.startswith("<anonymous:"):
                start = int(frame.location[len("<anonymous:"):-1].strip(), 16)
                return frame.rel_pc + start
            for start, end, perms, offset, size, mname, bias in maps:
                if mname == frame.location.split("!")[0] and perms[2] == "x":
                    pc = frame.rel_pc - bias - offset + start
                    if start <= pc + 4 and pc < end:
                        return pc
            return None

        files = host_files()
        if gdb_compare:
            case.expect_eq(case.text("reference.gdb.status").strip(), "0", "gdb exit status")
            ref = parse_gdb(case.text("reference.gdb"), tid)
            case.check(ref, "no frames of thread %s after the signal frame in gdb's output" % tid)
            limit = min(len(ref), 256)
            case.check(len(frames) >= limit, "the dumper has %d frames, gdb %d:\n%s\n--- gdb:\n%s" %
                       (len(frames), len(ref), ts.section("backtrace"), case.text("reference.gdb")))
            print("frames: dumper %d, gdb %d (compared %d)" % (len(frames), len(ref), min(limit, len(frames))))
            exact = True  # the first frame, and the one after a signal frame, are not call sites
            for k in range(min(limit, len(frames))):
                kind, gpc, gnames = ref[k]
                f = frames[k]
                if kind == "signal":
                    case.check(f.name is not None and "sigreturn" in f.name or f.location == "[vdso]",
                               "frame %d: gdb shows the signal frame, the dumper %s %s" %
                               (k, f.location, f.function))
                    exact = True
                    continue
                pc = absolute(f)
                if gpc is not None:
                    want = gpc if exact else gpc - 4
                    case.check(pc == want, "frame %d: pc 0x%x (relative 0x%x in %s), gdb 0x%x" %
                               (k, pc or 0, f.rel_pc, f.location, gpc))
                elif k == 0:
                    case.expect_eq(pc, regs.get("pc"), "frame 0 pc (gdb shows no address)")
                gname = base_name(gnames[-1])
                if gname != "??" and f.name != gname and not aliases(maps, files, f, gname):
                    case.expect_eq(f.name, gname, "frame %d function (gdb: %s)" % (k, " <- ".join(gnames)))
                exact = False

        # --- build ids against the files themselves ---
        entries = [l for l in ts.section("build id").split("\n") if l]
        case.check(entries, "empty build-id list")
        seen = set()
        for line in entries:
            e = BUILD_ID_ERROR.match(line)
            if e and e.group(1).endswith(" (deleted)"):
                # A deleted file cannot be opened; its image came from memory.
                case.expect_eq(e.group(3), "2", "errno of opening %s" % e.group(1))
                seen.add(e.group(1))
                continue
            m = BUILD_ID.match(line)
            if not case.check(m, "build-id line has the wrong form: %r" % line):
                continue
            path = m.group(1)
            case.check(path not in seen, "second build-id entry for %s" % path)
            seen.add(path)
            host = host_file(files, path)
            if not case.check(host, "no host file for %s" % path):
                continue
            case.expect_eq(m.group(2), readelf_build_id(host), "build id of %s (readelf -n %s)" % (path, host))
            st = os.stat(host)
            case.expect_eq(int(m.group(3)), st.st_size, "size of %s" % path)
            y, mo, d, h, mi, s = (int(m.group(k)) for k in range(4, 10))
            sign = 1 if m.group(11) == "+" else -1
            offset = sign * (int(m.group(12)) * 3600 + int(m.group(13)) * 60)
            stamp = datetime(y, mo, d, h, mi, s, tzinfo=timezone.utc).timestamp() - offset
            case.expect_eq(int(stamp), int(st.st_mtime), "modification time of %s" % path)
            if os.environ.get("UNW_EXPECT_MD5", "1") == "1" and path.endswith(".so"):
                md5sum = subprocess.run(["md5sum", host], capture_output=True, text=True).stdout.split()
                case.expect_eq(m.group(14), md5sum[0] if md5sum else None, "MD5 of %s (md5sum %s)" % (path, host))
        for f in frames:
            if f.location.startswith("/"):
                case.expect_in(f.location.split("!")[0], "\n".join(seen), "build-id entry of a frame's file")

        # --- stack section ---
        stack = [l for l in ts.section("stack").split("\n") if l]
        for line in stack:
            case.check(STACK_LINE.match(line) or line == "         ........  ........",
                       "stack line has the wrong form: %r" % line)
        marker = [l for l in stack if l.startswith("    #00  ")]
        if case.check(marker, "no #00 marker in the stack section") and "sp" in regs:
            case.expect_eq(int(marker[0][9:25], 16), regs["sp"], "address of frame 0's first stack word")
        case.expect_only_log_lines()


main()
