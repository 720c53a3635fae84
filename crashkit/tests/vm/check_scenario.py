"""A demo scenario end to end in the VM: the demo crashed with the handler installed, the handler
fed the dumper, and the tombstone agrees with the demo's oracle.

Usage: check_scenario.py [--no-threads] [--cause=TEXT|--cause=none] [--stop-before=N]
                         [--threads-full] [--memory-near] [--fault-marker] [--deleted-lib]
                         [--nm=NM] [--readelf=READELF] [KEY=VALUE ...]  (CASE_DIR from the environment)

  KEY=VALUE       a header field the case set
  --cause=TEXT    the line after the signal line is "Cause: TEXT"; none: there is no cause line
  --stop-before=N only the first N frames of the oracle are in the backtrace, none after them
  --threads-full  every listed other thread has its register block and backtrace (or the line that
                  its registers could not be read); with reference.gdb-regs, its registers equal
                  gdb's and its frames gdb's, frame by frame, as far as gdb goes
  --memory-near   the "memory near" blocks after the stack section are those of every register
                  whose window /proc/PID/maps says is readable (reference.maps), byte for byte what
                  gdb read at each start (reference.gdb-memory), with the demo's cases among them
  --fault-marker  the memory map marks the fault address: "--->" on the line of the map that
                  holds it, or one line saying where it falls between the maps
  --deleted-lib   the frames in the deleted library have the names and offsets that NM -D gives
                  for the copy the demo kept aside, its build-id entry the build id READELF -n gives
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


# ---- memory near the registers -----------------------------------------------------------------

NEAR_REGISTERS = ["x%d" % i for i in range(30)] + ["lr", "sp", "pc"]
ADDRESS_MASK = (1 << 56) - 1
PAGE = 4096
MAPS_LINE = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \S+ *(.*)$")
GDB_WORDS = re.compile(r"^0x([0-9a-f]+)(?: <[^>]*>)?:\s+(.*)$")
NEAR_HEAD = re.compile(r"^memory near (\S+?)(?: \((.*)\))?:$")
NEAR_LINE = re.compile(r"^    ([0-9a-f]{16})((?: [0-9a-f]{16}){1,2})  (.{16})$")


def parse_proc_maps(text):
    out = []
    for line in text.split("\n"):
        m = MAPS_LINE.match(line)
        if m:
            out.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3), m.group(4)))
    return out


def map_holding(maps, address):
    return next((m for m in maps if m[0] <= address < m[1]), None)


def readable_from(maps, start, end):
    """Bytes from start, up to end, that process_vm_readv reads in one go: readable maps one after
    another (device maps are never read)."""
    at = start
    while at < end:
        m = map_holding(maps, at)
        if m is None or m[2][0] != "r" or m[3].startswith("/dev/"):
            break
        at = min(m[1], end)
    return at - start


def expected_window(maps, value):
    """(first address, length) of a register's block, or None: the rule of the format, over the
    maps as they were."""
    start = value & ADDRESS_MASK & ~15
    if start >= 4128:
        start -= 32
    end = start + 256
    length = readable_from(maps, start, end)
    if length == 0:
        boundary = (start | (PAGE - 1)) + 1
        if boundary >= end:
            return None
        start, length = boundary, readable_from(maps, boundary, end)
        if length == 0:
            return None
    return start, length


def parse_gdb_memory(text):
    """The registers of the interrupted frame and every word gdb read, by address."""
    regs, memory = {}, {}
    for line in text.split("\n"):
        m = GDB_REG.match(line)
        if m and not memory:
            regs["lr" if m.group(1) == "x30" else m.group(1)] = int(m.group(2), 16)
            continue
        m = GDB_WORDS.match(line)
        if m:
            address = int(m.group(1), 16)
            for i, word in enumerate(re.findall(r"0x[0-9a-f]+", m.group(2))):
                memory[address + 8 * i] = int(word, 16)
    return regs, memory


def parse_near_blocks(text):
    """Register name -> (map name or None, [(address, [words], characters)]), in tombstone order."""
    blocks, order, current = {}, [], None
    for line in text.split("\n"):
        m = NEAR_HEAD.match(line)
        if m:
            current = m.group(1)
            order.append(current)
            blocks[current] = (m.group(2), [])
            continue
        m = NEAR_LINE.match(line) if current else None
        if m:
            blocks[current][1].append((int(m.group(1), 16), [int(w, 16) for w in m.group(2).split()],
                                       m.group(3)))
        elif current and line != "":
            current = None
    return order, blocks


def characters(words):
    data = b"".join(w.to_bytes(8, "little") for w in words)
    return "".join(chr(b) if 0x20 <= b <= 0x7E else "." for b in data).ljust(16, ".")


def check_memory_near(case, ts, o):
    regs, memory = parse_gdb_memory(case.text("reference.gdb-memory", ""))
    maps = parse_proc_maps(case.text("reference.maps", ""))
    if not case.check(len(regs) >= 33 and maps, "reference.gdb-memory or reference.maps is incomplete"):
        return
    order, blocks = parse_near_blocks(ts.text)
    text = ts.text
    first = text.find("\nmemory near ")
    case.check(text.rfind("\nstack:\n", 0, first) >= 0 and first < text.find("\nmemory map:\n"),
               "the blocks lie between the stack section and the memory map")
    case.check(text[first - 1:first] == "\n", "an empty line before the first block")
    expected = [(r, expected_window(maps, regs[r])) for r in NEAR_REGISTERS]
    case.expect_eq(order, [r for r, w in expected if w], "registers with a block")
    # The crashed thread's registers in the tombstone are those gdb reads in the interrupted frame.
    for i in range(7):
        case.expect_match(r"\bx%d +%016x\b" % (i, regs["x%d" % i]), ts.header, "register x%d" % i)
    for name, window in expected:
        if not window or name not in blocks:
            continue
        map_name, lines = blocks[name]
        holder = map_holding(maps, regs[name] & ADDRESS_MASK)
        case.expect_eq(map_name, holder[3] if holder and holder[3] else None, "block %s's map" % name)
        start, length = window
        case.expect_eq([l[0] for l in lines], list(range(start, start + length, 16)), "block %s's lines" % name)
        for address, words, chars in lines:
            want = [memory.get(address + 8 * i) for i in range(len(words))]
            case.expect_eq(words, want, "block %s at %x: the words gdb read" % (name, address))
            if None not in want:
                case.expect_eq(chars, characters(want), "block %s at %x: characters" % (name, address))
    # The demo's cases, one register each.
    def window_of(register):
        return blocks.get(register, (None, []))[1]
    heap = int(o["near.x0.heap"], 16)
    case.expect_eq(blocks.get("x0", ("?",))[0], "[heap]", "x0, a heap object")
    case.expect_eq(blocks.get("x1", ("?",))[0], "[stack]", "x1, the stack")
    case.check(blocks.get("x2", ("",))[0] and blocks["x2"][0].endswith("/sovrek_demo"), "x2, code of the demo")
    case.check("x3" not in blocks, "x3, a small number: no block")
    before_hole = int(o["near.x4.before_hole"], 16)
    case.expect_eq([l[0] for l in window_of("x4")], [before_hole - 40 + 16 * i for i in range(3)],
                   "x4, 8 bytes before an unmapped page: a short read of 48 bytes")
    protnone = int(o["near.x5.protnone"], 16)
    boundary = (protnone | (PAGE - 1)) + 1
    case.expect_eq([l[0] for l in window_of("x5")][:1], [boundary],
                   "x5, in a PROT_NONE page: the block starts at the readable page after it")
    case.expect_eq(len(window_of("x5")), (256 - 96) // 16, "x5's lines")
    tagged = int(o["near.x6.tagged"], 16)
    case.check(tagged >> 56 == 0xB4 and tagged & ADDRESS_MASK == heap + 48, "x6 carries a tag")
    case.expect_eq([l[0] for l in window_of("x6")][:1], [((tagged & ADDRESS_MASK) & ~15) - 32],
                   "x6, a tagged pointer: its window as the pointer's without the tag")
    case.expect_eq(blocks.get("x6", ("?",))[0], "[heap]", "x6's map")


# ---- the fault in the memory map ---------------------------------------------------------------

MAP_SECTION_LINE = re.compile(r"^(    |--->)([0-9a-f]{16})-([0-9a-f]{16}) ")


def check_fault_marker(case, ts, o):
    address = int(o["fault_addr"], 16)
    lines = ts.section("memory map").split("\n")
    marked = [i for i, l in enumerate(lines) if l.startswith("--->")]
    if not case.expect_eq(len(marked), 1, "lines with the fault marker"):
        return
    at = marked[0]
    maps = [(i, int(m.group(2), 16), int(m.group(3), 16)) for i, m in
            ((i, MAP_SECTION_LINE.match(l)) for i, l in enumerate(lines)) if m]
    case.check(all(lines[i].startswith("    ") for i, _, _ in maps if i != at), "other map lines keep their blanks")
    holder = next((i for i, start, end in maps if start <= address < end), None)
    kind = o.get("fault_kind")
    if kind == "map" or holder is not None:
        case.expect_eq(kind, "map", "a map holds the fault address")
        case.expect_eq(at, holder, "the marker is on the line of the map that holds 0x%x" % address)
        return
    where = ("before any" if address < maps[0][1] else "after any" if address >= maps[-1][2] else "between")
    if kind is not None:
        case.expect_eq({"below": "before any", "above": "after any", "gap": "between"}.get(kind), where,
                       "where the demo's fault falls")
    case.expect_eq(lines[at], "--->Fault address falls at 0x%016x %s mapped regions" % (address, where),
                   "the marker line")
    above = [i for i, start, _ in maps if start > address]
    below = [i for i, _, end in maps if end <= address]
    case.check((not below or below[-1] < at) and (not above or at < above[0]),
               "the marker line lies between the maps below and above 0x%x" % address)


# ---- a deleted library -------------------------------------------------------------------------

def check_deleted_lib(case, ts, o, nm, readelf):
    copy = os.path.join(case.dir, "deleted-lib.so")
    if not case.check(os.path.exists(copy), "the demo kept the library's copy aside"):
        return
    symbols = []
    for line in subprocess.run([nm, "-D", "-S", "--defined-only", copy], capture_output=True,
                               text=True).stdout.split("\n"):
        w = line.split()
        if len(w) == 4 and w[2] in "TtWw":
            symbols.append((int(w[0], 16), int(w[1], 16), w[3]))
    notes = subprocess.run([readelf, "-n", copy], capture_output=True, text=True).stdout
    build_id = re.search(r"Build ID: ([0-9a-f]+)", notes)
    path = o["deleted_path"] + " (deleted)"
    frames = []
    for line in frame_lines(ts.section("backtrace")):
        m = re.match(r"^\s+#\d+ pc ([0-9a-f]+)  (.*?)(?: \((\S+?)(?:\+(\d+))?\))?$", line)
        if m and m.group(2) == path:
            frames.append((int(m.group(1), 16), m.group(3), int(m.group(4) or 0)))
    case.check(len(frames) >= 2, "frames in the deleted library:\n" + ts.section("backtrace"))
    for pc, name, offset in frames:
        want = next(((n, pc - v) for v, size, n in symbols if v <= pc < v + size), (None, 0))
        case.expect_eq((name, offset), want, "frame at %x: nm -D of the copy" % pc)
    case.check(build_id, "readelf -n gives the copy's build id")
    if build_id:
        case.expect_in("    %s (BuildId: %s. OPEN error: errno = 2" % (path, build_id.group(1)),
                       ts.section("build id"), "the deleted library's build-id entry")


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

        if "--memory-near" in args:
            check_memory_near(case, ts, o)
        if "--fault-marker" in args:
            check_fault_marker(case, ts, o)
        if "--deleted-lib" in args:
            check_deleted_lib(case, ts, o, options.get("nm", "nm"), options.get("readelf", "readelf"))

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
