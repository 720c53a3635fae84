"""Threads of the demo as the dumper saw them, end to end in the VM.

check_snapshot.py crash [--volatile NAME]   a real crash through the handler: every thread of the
    oracle attached and named (each other thread's head line in the tombstone, with its name), the
    crashed thread's x19/x28 as the faulting code set them, the thread total.
check_snapshot.py release | absent-tid | died   the dumper run by hand (snap_by_hand.sh).
check_snapshot.py fds       the demo's descriptors (files, pipe, sockets, a deleted file) listed.
check_snapshot.py meminfo   the smaps category sums against sums computed here from the same
    stopped process's smaps (snap_by_hand.sh meminfo).
"""
import re
import sys

import tbcheck

mode = sys.argv[1]
volatile = sys.argv[sys.argv.index("--volatile") + 1] if "--volatile" in sys.argv else None


def registers(header):
    """x0..x29, sp, lr, pc from the register block of the tombstone's header part."""
    regs = {}
    for name, value in re.findall(r"\b(x\d+|sp|lr|pc)\s+([0-9a-f]{16})\b", header):
        regs.setdefault(name, int(value, 16))
    return regs


def oracle_threads(oracle):
    return {int(k[7:]): v for k, v in oracle.items() if k.startswith("thread.")}


def listed_threads(ts, pid):
    """tid -> name from the head lines of the other-threads section."""
    out = {}
    for block in ts.threads:
        m = re.search(r"^pid: %d, tid: (\d+), name: (.*?)  >>> " % pid, block, re.M)
        if m:
            out[int(m.group(1))] = m.group(2)
    return out


def released(case):
    """After the dumper: no thread of the demo traced or left in a stop."""
    rows = [l.split() for l in case.text("released.txt").splitlines() if l.strip()]
    case.check(rows, "released.txt lists no thread")
    for row in rows:
        case.check(len(row) == 3 and row[1] == "0", "thread %s still traced after the dumper: %r" %
                   (row[0], row))
        case.check(len(row) == 3 and row[2] not in ("t", "T"), "thread %s left stopped: %r" %
                   (row[0], row))
    return rows


def expect_other_threads(case, ts, oracle, pid, crashed):
    threads = oracle_threads(oracle)
    listed = listed_threads(ts, pid)
    for tid, name in sorted(threads.items()):
        if tid == crashed or name == volatile:
            continue
        if case.check(tid in listed, "thread %d (%s) not listed in the tombstone" % (tid, name)):
            case.expect_eq(listed[tid], name, "name of thread %d" % tid)
    stable = [t for t, n in threads.items() if n != volatile]
    m = case.expect_match(r"^total threads \(exclude the crashed thread\): (\d+)$", ts.summary or "",
                          "thread total")
    if m:
        total = int(m.group(1))
        if volatile:
            case.check(total >= len(stable) - 1, "total %d below the %d stable threads" %
                       (total, len(stable) - 1))
        else:
            case.expect_eq(total, len(threads) - 1, "threads other than the crashed one")
    return listed


# smaps, summed per category here. Only categories made of anonymous private memory are compared
# exactly: the Pss of file pages moves while the dumper (which maps the same libraries) runs.
ANON_ROWS = ("Native Heap", "Stack", "Unknown")
SMAPS_HEADER = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) \S+ [0-9a-f]+ [0-9a-f]+:[0-9a-f]+ \d+\s*(.*)$")
FIELDS = {"Pss": 0, "Shared_Dirty": 2, "Private_Dirty": 3, "Shared_Clean": 4, "Private_Clean": 5,
          "Swap": 6}


def category(name, start, prev_end, prev_cat):
    if name.startswith("[heap]") or name.startswith("[anon:libc_malloc]"):
        return "Native Heap"
    if name.startswith("[stack"):
        return "Stack"
    if name.startswith("/dev/") or re.search(r"\.(so|jar|apk|ttf|odex|vdex|oat|art)$", name) or ".dex" in name:
        return "other"
    if name.startswith("[anon:"):
        return "Unknown"
    if name:
        return "Other mmap"
    return ".so mmap" if start == prev_end and prev_cat == ".so" else "Unknown"


def sums_from_smaps(text):
    sums = {}
    cat, prev_end, prev_cat = None, 0, None
    for line in text.splitlines():
        m = SMAPS_HEADER.match(line)
        if m:
            start, end, name = int(m.group(1), 16), int(m.group(2), 16), m.group(3)
            if len(name) > 10 and name.endswith(" (deleted)"):
                name = name[:-10]
            is_so = len(name) >= 4 and name.endswith(".so")
            cat = ".so mmap" if is_so else category(name, start, prev_end, prev_cat)
            prev_end, prev_cat = end, (".so" if cat == ".so mmap" else cat)
            sums.setdefault(cat, [0] * 7)
            continue
        key = line.split(":", 1)[0]
        if cat is not None and key in FIELDS:
            sums[cat][FIELDS[key]] += int(line.split()[1])
    return sums


def expect_meminfo(case):
    before = case.text("smaps.before")
    after = case.text("smaps.after")
    sums = sums_from_smaps(before)
    later = sums_from_smaps(after)
    section = case.tombstone().section("meminfo") or ""
    case.expect_in(" Process Details (From: /proc/PID/smaps)", section, "smaps table title")
    rows = {}
    for line in section.splitlines():
        m = re.match(r"^\s*(.+?)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)$", line)
        if m and m.group(1) not in rows:
            rows[m.group(1)] = [int(x) for x in m.groups()[1:]]
    for name in ANON_ROWS:
        want = sums.get(name, [0] * 7)
        if want != later.get(name, [0] * 7):
            case.fail("%s changed between the two readings: %r / %r" % (name, want, later.get(name)))
            continue
        got = rows.get(name)
        if case.check(got is not None, "no %s row in:\n%s" % (name, section[:3000])):
            # columns: pss, swappable pss, shared dirty, private dirty, shared clean, private clean, swap
            for col, label in ((0, "pss"), (2, "shared dirty"), (3, "private dirty"), (4, "shared clean"),
                               (5, "private clean"), (6, "swap")):
                case.expect_eq(got[col], want[col], "%s %s" % (name, label))
    case.check(rows.get(".so mmap", [0])[0] > 0, ".so mmap row missing or empty")
    case.check("TOTAL" in rows, "TOTAL row missing")


with tbcheck.load() as case:
    oracle = case.oracle()
    pid = int(oracle.get("pid", "0"))
    crashed = int(oracle.get("crashed_tid", "0"))
    if mode == "crash":
        case.expect_status(0)
        case.expect_dumper_status(0)
        ts = case.tombstone()
        case.expect_match(r"^pid: %d, tid: %d, name: %s  >>> " %
                          (pid, crashed, re.escape(oracle_threads(oracle).get(crashed, "?"))),
                          ts.header, "crashed thread's head line")
        regs = registers(ts.header)
        for r in ("x19", "x28"):
            key = "reg.%d.%s" % (crashed, r)
            if case.check(key in oracle, "oracle lacks %s" % key):
                case.expect_eq(regs.get(r), int(oracle[key], 0), "crashed thread %s (from the ucontext)" % r)
        expect_other_threads(case, ts, oracle, pid, crashed)
        if not volatile:
            case.check(not [l for l in case.log() if "GETREGSET" in l.msg],
                       "a register read failed:\n%s" % case.text("dumper.log"))
    elif mode == "release":
        case.expect_status(0)
        case.expect_dumper_status(0)
        ts = case.tombstone()
        regs = registers(ts.header)
        for n in range(30):
            case.expect_eq(regs.get("x%d" % n), 0x5100000000 + n, "x%d from the ucontext" % n)
        case.expect_eq(regs.get("lr"), 0x5100000000 + 30, "lr (x30) from the ucontext")
        case.expect_eq(regs.get("sp"), 0x5200000000, "sp from the ucontext")
        case.expect_eq(regs.get("pc"), 0x5300000000, "pc from the ucontext")
        expect_other_threads(case, ts, oracle, pid, crashed)
        rows = released(case)
        case.expect_eq(len(rows), len(oracle_threads(oracle)), "threads alive after the dump")
    elif mode == "absent-tid":
        case.expect_status(0)
        case.expect_dumper_status(3)
        case.expect_log("sovrek_dumper", "PROCESS: crashed thread NOT found", prio=6)
        released(case)
    elif mode == "died":
        case.expect_status(0)
        case.expect_dumper_status(3)
        case.expect_log("sovrek_dumper", "PROCESS: load threads failed, errno=2", prio=6)
    elif mode == "fds":
        case.expect_status(0)
        case.expect_dumper_status(0)
        section = case.tombstone().section("open files") or ""
        listed = dict((int(n), t) for n, t in re.findall(r"^    fd (\d+): (.*)$", section, re.M))
        fds = {int(k[3:]): v for k, v in oracle.items() if k.startswith("fd.")}
        case.check(len(fds) >= 5, "oracle lists only %d descriptors" % len(fds))
        for n, target in sorted(fds.items()):
            case.expect_eq(listed.get(n), target, "target of fd %d" % n)
        case.check(any(t.startswith("socket:[") for t in listed.values()), "no socket listed")
        case.check(any(t.startswith("pipe:[") for t in listed.values()), "no pipe listed")
        case.check(any(t.endswith(" (deleted)") for t in listed.values()), "no deleted file listed")
        m = case.expect_match(r"^    \(number of FDs: (\d+)\)$", section, "count line")
        if m:
            case.expect_eq(int(m.group(1)), len(listed), "count against the listed lines")
    elif mode == "meminfo":
        case.expect_status(0)
        case.expect_dumper_status(0)
        expect_meminfo(case)
    else:
        case.fail("unknown mode %s" % mode)
