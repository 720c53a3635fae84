#!/usr/bin/env python3
"""Check of one e2e case: a real crash of the demo in the VM, its tombstone's memory map, open
files, memory info and other-threads sections compared with independent readings of the same
stopped process (e2e_hook.sh's copies of /proc, the demo's oracle), everything expected computed
by e2e_model.py.

check_sections.py [--env KEY=VALUE]... [--other-threads N] [--maps-at-least N]
  --env            a setting the case gave the handler; config.env must show it unchanged (the
                   options, limit and whitelist the expectations are computed from come from there)
  --other-threads  the number of threads besides the crashed one the scenario must have
  --maps-at-least  the scenario's map count (many-maps): the map section must list at least that
                   many, and exactly the demo's pages within its range
  --expect-bias F  the memory map must show a load bias on a map of file F (a crash in it)
  --expect-digest  the build-id list must hold at least one entry with a digest (a crash in a
                   library, with dump_elf_hash on)
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_model as model  # noqa: E402
import tbcheck  # noqa: E402

HEADINGS = ["backtrace", "build id", "stack", "memory map", "open files", "meminfo"]
# Handler defaults for the option words (crashkit/README.md).
DEFAULTS = {"SOVREK_DUMP_ELF_HASH": "0", "SOVREK_DUMP_MAP": "1", "SOVREK_DUMP_FDS": "1",
            "SOVREK_DUMP_ALL_THREADS": "1", "SOVREK_ALL_THREADS_MAX": "0", "SOVREK_WHITELIST": ""}
# /proc/PID/status lines that may change between the hook's reading and the dumper's: the state
# and tracer (the dumper has attached; checked on their own below), queued and pending signals
# (ptrace's stops), resident and page-table sizes (pages the dumper's reads fault in), and the
# context switches of a thread that was stopped and resumed. Every other line must be equal; the
# sizes VmSize, VmData, VmLib and the like follow the maps, which the map section shows unchanged.
STATUS_UNSTABLE = {"State", "TracerPid", "SigQ", "SigPnd", "ShdPnd", "VmHWM", "VmRSS", "RssAnon",
                   "RssFile", "RssShmem", "VmPTE", "voluntary_ctxt_switches",
                   "nonvoluntary_ctxt_switches"}
# /proc/meminfo is system-wide and changes all the time; the sizes of things below do not.
MEMINFO_STABLE = {"MemTotal", "SwapTotal", "VmallocTotal", "HugePages_Total", "Hugepagesize", "CmaTotal"}
TITLES = [" System Summary (From: /proc/meminfo)", " Process Status (From: /proc/PID/status)",
          " Process Limits (From: /proc/PID/limits)"]


def parse_int(text, default=0):
    try:
        return int(text, 0)
    except (TypeError, ValueError):
        return default


def compare_lines(case, what, actual, expected, show=8):
    """Line-by-line comparison; one failure listing the first differences."""
    if actual == expected:
        return True
    diffs = []
    for i in range(max(len(actual), len(expected))):
        a = actual[i] if i < len(actual) else "<missing>"
        e = expected[i] if i < len(expected) else "<missing>"
        if a != e:
            diffs.append("  line %d:\n    expected %r\n    got      %r" % (i + 1, e, a))
    case.fail("%s: %d of %d lines differ (got %d lines, expected %d):\n%s%s" % (
        what, len(diffs), max(len(actual), len(expected)), len(actual), len(expected),
        "\n".join(diffs[:show]), "\n  ..." if len(diffs) > show else ""))
    return False


def key_of(line):
    return line.split(":", 1)[0].strip()


class Readings:
    """The hook's files under before/ (and the sampler's under during/)."""

    def __init__(self, case):
        self.case = case
        self.ok = case.check(case.exists("before/maps"),
                             "the before-dump hook left no readings (before/ missing): see "
                             "before_dump.log and demo.stderr")

    def text(self, name):
        return self.case.text(name, "" if not self.ok else None)

    def fds(self):
        out = []
        for line in self.text("before/fd.list").splitlines():
            n, _, target = line.partition(" ")
            out.append((int(n), target))
        return out

    def tasks(self):
        out = []
        for line in self.text("before/tasks").splitlines():
            tid, _, name = line.partition(" ")
            out.append((int(tid), name))
        return out


def split_tombstone(case, lines):
    """Index of each heading line; fails for a heading written twice."""
    where = {}
    for i, line in enumerate(lines):
        if line.endswith(":") and line[:-1] in HEADINGS:
            name = line[:-1]
            case.check(name not in where, "heading %r written twice (lines %d and %d)" %
                       (line, where.get(name, -1) + 1, i + 1))
            where.setdefault(name, i)
    return where


def threads_start(lines, after):
    """Where the other-threads section would begin: its first separator after line `after`."""
    for i in range(after, len(lines)):
        if lines[i] == model.SEPARATOR:
            return i
    return len(lines) - 1 if lines and lines[-1] == "" else len(lines)


def body(lines, where, name):
    """Lines after a heading up to the next heading (or the other-threads section)."""
    start = where[name] + 1
    later = [i for i in where.values() if i > where[name]]
    return lines[start:min(later) if later else threads_start(lines, start)]


BUILD_ID_ENTRY = re.compile(r"^    (.+) \(BuildId: (?:[0-9a-f]+|unknown)\. FileSize: \d+\. LastModified: "
                            r"[^)]*?(?:\. MD5: ([0-9a-f]{32}))?\)$")


def check_build_id_digests(case, section, hashing, expect_digest):
    """dump_elf_hash: the digest goes on the entries of ".so" files and programs in /system/bin/
    exactly when the option is on, and equals md5sum's of the file in the guest."""
    sums = {}
    for line in case.text("md5sums", "").splitlines():
        digest, _, path = line.partition("  ")
        sums[path] = digest
    with_digest = 0
    for line in section:
        if not line.startswith("    "):
            continue
        m = BUILD_ID_ENTRY.match(line)
        if not m or " error: errno = " in line:
            continue
        path, digest = m.group(1), m.group(2)
        eligible = len(path) >= 4 and (path.endswith(".so") or (len(path) >= 13 and path.startswith("/system/bin/")))
        if hashing and eligible:
            if case.check(digest, "build id entry of %s: no MD5 although dump_elf_hash is on" % path):
                with_digest += 1
                case.expect_eq(digest, sums.get(path), "build id entry of %s: MD5 against md5sum in the guest" % path)
        else:
            case.check(digest is None, "build id entry of %s: an MD5 although %s" %
                       (path, "dump_elf_hash is off" if not hashing else "the file is no library"))
    if expect_digest:
        case.check(with_digest > 0, "build id list: no entry with a digest:\n%s" % "\n".join(section))


def file_biases(case):
    """Guest path -> the load bias its ELF headers give (None: not an ELF file we can read)."""
    out = {}
    for line in case.text("elfhead/index", "").splitlines():
        n, _, path = line.partition(" ")
        with open(case.path("elfhead/" + n), "rb") as f:
            out[path] = model.elf_load_bias(f.read())
    return out


def check_memory_map(case, actual, maps, many_maps, expect_bias):
    # Which maps show a bias depends on which the unwinding bound; that is taken from the
    # tombstone, and each bias shown must be the one the file's headers give. A file whose bias is
    # 0 never shows one.
    known = file_biases(case)
    biases = {}
    for i, line in enumerate(actual[:len(maps)]):
        m = model.BIAS.search(line)
        if not m:
            continue
        biases[i] = m.group(0)
        name = maps[i]["name"]
        want = known.get(name)
        case.check(want is not None and int(m.group(1), 16) == want and want != 0,
                   "memory map line %d: load bias 0x%s, but the headers of %r give %s" %
                   (i + 1, m.group(1), name, "no ELF file" if want is None else "%#x" % want))
    if expect_bias:
        case.check(known.get(expect_bias), "the headers of %s give no load bias" % expect_bias)
        case.check(any(maps[i]["name"] == expect_bias for i in biases),
                   "memory map: no load bias shown for %s (crashed in it, so its map is bound)" % expect_bias)
    compare_lines(case, "memory map section against before/maps (%d maps, %d with a load bias)" %
                  (len(maps), len(biases)), actual, model.memory_map_lines(maps, biases))
    if many_maps:
        n = many_maps["count"]
        inside = [m for m in maps if many_maps["start"] <= m["start"] and m["end"] <= many_maps["end"]]
        case.check(len(maps) >= n, "many-maps: only %d maps, the demo made %d" % (len(maps), n))
        case.expect_eq(len(inside), n, "maps within the demo's range %#x-%#x" % (many_maps["start"],
                                                                                many_maps["end"]))
        listed = len([l for l in actual if l.startswith("    ") and "TOTAL SIZE" not in l])
        case.expect_eq(listed, len(maps), "map lines in the tombstone against lines of /proc/PID/maps")


def check_open_files(case, actual, fds, oracle, scenario):
    compare_lines(case, "open files section against the hook's readlink of /proc/PID/fd (%d fds)" %
                  len(fds), actual, model.open_files_lines(fds))
    # The hook's second reading, ls -l, must tell the same story (a check of the reading itself).
    ls = {}
    for line in case.text("before/fd.ls", "").splitlines():
        if " -> " in line:
            left, target = line.split(" -> ", 1)
            ls[int(left.split()[-1])] = target
    case.expect_eq(ls, dict(fds), "ls -l /proc/PID/fd against readlink of each fd")
    if scenario == "fds":
        # What the demo itself saw just before crashing: its file, the pipe, the socket pair and the
        # unlinked file, each with the kernel's link text.
        demo = {int(k[3:]): v for k, v in oracle.items() if k.startswith("fd.")}
        case.expect_eq(dict(fds), demo, "descriptors at dump time against the demo's own list")
        case.expect_eq(len(demo), parse_int(oracle.get("fd_count"), -1), "the demo's fd_count")
        targets = list(demo.values())
        for what, test in (("the file fds-file.txt", lambda t: t.endswith("/fds-file.txt")),
                           ("two pipe ends", lambda t: t.startswith("pipe:[")),
                           ("two sockets", lambda t: t.startswith("socket:[")),
                           ("the deleted file", lambda t: t.endswith("/fds-deleted.txt (deleted)"))):
            need = 2 if what.startswith("two") else 1
            found = [t for t in targets if test(t)]
            case.check(len(found) >= need, "fds: expected %s among the descriptors, got %r" % (what, targets))
            for t in found:
                case.expect_in(": %s" % t, "\n".join(actual), "open files section")


def check_copied(case, title, block, reading, stable=None, unstable=None):
    expected = model.copied_lines(reading)
    if stable is None and unstable is None:
        return compare_lines(case, "%s against the hook's copy" % title.strip(), block, expected)
    case.expect_eq([key_of(l) for l in block], [key_of(l) for l in expected],
                   "%s: the keys, in order" % title.strip())
    want = {key_of(l): l for l in expected}
    for line in block:
        k = key_of(line)
        if k in want and ((stable is not None and k in stable) or
                          (unstable is not None and k not in unstable)):
            case.expect_eq(line, want[k], "%s: line %s" % (title.strip(), k))


def check_memory_info(case, actual, rd):
    """actual: the lines after "meminfo:" to the end of the file. Returns what follows the section."""
    pos = 0
    readings = [("before/meminfo", {"stable": MEMINFO_STABLE}), ("before/status", {"unstable": STATUS_UNSTABLE}),
                ("before/limits", {})]
    status_block = []
    for title, (name, how) in zip(TITLES, readings):
        if not case.check(pos < len(actual) and actual[pos] == title,
                          "memory info: expected the title %r at line %d, got %r" %
                          (title, pos + 1, actual[pos] if pos < len(actual) else "<end>")):
            return []
        try:
            end = actual.index("-", pos + 1)
        except ValueError:
            case.fail("memory info: block %r has no closing '-' line" % title)
            return []
        block = actual[pos + 1:end]
        check_copied(case, title, block, rd.text(name), **how)
        if name == "before/status":
            status_block = block
        pos = end + 1

    # The dumper reads status while it holds the process stopped.
    fields = {key_of(l): l.split(":", 1)[1].strip() for l in status_block if ":" in l}
    tracer = parse_int(fields.get("TracerPid"), 0)
    case.check(tracer != 0, "memory info: the status copy shows no tracer (TracerPid %r): not read "
                            "while the dumper was attached" % fields.get("TracerPid"))
    case.check(fields.get("State", "").startswith("t"), "memory info: the status copy shows State %r, "
                                                         "expected a tracing stop" % fields.get("State"))
    if case.exists("during/tracer"):
        case.expect_eq(parse_int(case.text("during/tracer").strip()), tracer,
                       "the tracer the smaps sampler saw against the status copy's TracerPid")

    got, err = model.parse_table(actual[pos:])
    if err:
        case.fail("memory info tables: %s" % err)
        compare_lines(case, "memory info tables against the hook's smaps (for orientation)",
                      actual[pos:], model.smaps_table_lines(rd.text("before/smaps")))
        return []
    with open(case.path("tombstone.txt"), "rb") as f:
        check_smaps_tables(case, got, rd, f.read())
    return actual[pos + got["length"]:]


def smaps_readings(case, rd, tombstone):
    """The smaps readings that bound the dumper's: [(label, text)] taken before its reading,
    overlapping it and after it. The hook's comes first; the sampler's are placed by the
    tombstone's size when each started and ended: the dumper parses smaps after everything before
    the memory info title is written and before the title, so the size stays exactly at the title's
    offset while it does."""
    at = tombstone.find(b"\nmeminfo:\n")
    title = at + 1 if at >= 0 else len(tombstone)
    pre, post, during = [("the hook's reading", rd.text("before/smaps"))], [], []
    for line in case.text("during/index", "").splitlines():
        n, s0, s1 = (int(x) for x in line.split())
        name = "during/smaps.%d" % n
        if not case.exists(name):  # the sampler keeps only the last few
            continue
        label = "sample %d (tombstone at %d..%d bytes, title at %d)" % (n, s0, s1, title)
        (pre if s1 < title else post if s0 > title else during).append((label, case.text(name)))
    print("smaps readings: %d before the dumper's, %d overlapping it, %d after (sampler: %s)" %
          (len(pre), len(during), len(post), case.text("during/end", "no word").strip()))
    return pre, during, post


def quantities(v):
    """The numbers of a row that move in one direction while the dumper runs, and those that
    must not move: {name: value}. v is [pss, swappable, shared dirty, private dirty, shared clean,
    private clean, swap]."""
    return {"resident (shared + private)": v[2] + v[3] + v[4] + v[5], "swap": v[6], "Pss": v[0],
            "private (dirty + clean)": v[3] + v[5], "shared (dirty + clean)": v[2] + v[4]}


# While the dumper runs, each page of the crashed process's libraries that it maps as well turns
# from private to shared and its Pss is split once more; the process's own pages stay the same.
FALLING = ("Pss", "private (dirty + clean)")
RISING = ("shared (dirty + clean)",)
STEADY = ("resident (shared + private)", "swap")
SWAPPABLE_CATEGORIES = set(model.CATEGORY_NAMES[8:15]) | set(model.CATEGORY_NAMES[26:31])


def check_smaps_tables(case, got, rd, tombstone):
    """The dumper's tables against tables computed from smaps readings before and after its own.

    Everything the process holds is the same in all readings and must be printed exactly: which
    rows there are, each row's resident total (so each mapping counted in the right category) and
    swap. What page sharing moves must lie between the readings before and after the dumper's:
    Pss and the private part only fall, the shared part only rises. Every sum the tables print must
    follow from their own rows exactly."""
    for what, printed, expected in model.table_arithmetic(got):
        case.expect_eq(printed, expected, "memory info tables: %s computed from the printed rows" % what)
    pre, during, post = smaps_readings(case, rd, tombstone)
    tables = {label: model.smaps_table(text) for label, text in pre + during + post}
    first = tables[pre[0][0]]
    case.expect_eq(got["last"], first["last"], "memory info tables: seventh column")
    exact = [label for label, t in tables.items()
             if all(t[k] == got[k] for k in ("main", "sub", "summary", "grand", "total"))]
    if exact:
        print("the dumper's tables equal those of %s" % exact[0])
    zeros = [0] * 7
    kind = {label: k for k, readings in (("pre", pre), ("during", during), ("post", post))
            for label, _ in readings}
    for group in ("main", "sub"):
        for label, t in tables.items():
            case.expect_eq(list(got[group]), list(t[group]), "memory info %s rows against %s" % (group, label))
        for name in got[group]:
            q = quantities(got[group][name])
            for label, t in tables.items():
                r = quantities(t[group].get(name, zeros))
                for k in STEADY:
                    case.expect_eq(q[k], r[k], "memory info row %r: %s against %s" % (name, k, label))
                if kind[label] == "during":
                    continue
                # Before the dumper's reading the falling numbers were at least as high, after it at
                # most as high; the other way round for the rising ones.
                for k in FALLING + RISING:
                    high = (kind[label] == "pre") == (k in FALLING)
                    case.check(q[k] <= r[k] if high else q[k] >= r[k],
                               "memory info row %r: %s printed %d, but %d in %s (%s the dumper's reading)" %
                               (name, k, q[k], r[k], label, "before" if kind[label] == "pre" else "after"))
            v = got[group][name]
            case.check(v[3] + v[5] <= v[0] <= q["resident (shared + private)"],
                       "memory info row %r: Pss %d outside private %d .. resident %d" %
                       (name, v[0], v[3] + v[5], q["resident (shared + private)"]))
            if name in SWAPPABLE_CATEGORIES:
                case.check(v[5] <= v[1] <= v[0], "memory info row %r: the swappable Pss %d outside private "
                           "clean %d .. Pss %d" % (name, v[1], v[5], v[0]))
            else:
                case.expect_eq(v[1], 0, "memory info row %r: swappable Pss of memory that is not" % name)


def check_threads(case, rest, rd, oracle, cfg, pid, process_name, expect_others):
    tasks = rd.tasks()
    crashed = parse_int(oracle.get("crashed_tid"), -1)
    hook_pid, _, hook_tid = case.text("before/args", "0 0").strip().partition(" ")
    case.expect_eq(parse_int(hook_tid), crashed, "the crashed tid given to the hook against the oracle's")
    # The demo's own list of its threads names the same threads as the hook's reading.
    demo = {int(k[7:]): v for k, v in oracle.items() if k.startswith("thread.")}
    case.expect_eq(dict(tasks), demo, "threads (tid -> name) at dump time against the demo's list")
    if expect_others is not None:
        case.expect_eq(len(tasks) - 1, expect_others, "threads besides the crashed one")
        if "thread_total" in oracle:
            case.expect_eq(parse_int(oracle["thread_total"]), expect_others + 1, "the demo's thread_total")
    whitelist = cfg["SOVREK_WHITELIST"]
    limit = parse_int(cfg["SOVREK_ALL_THREADS_MAX"], 0)
    if cfg["SOVREK_DUMP_ALL_THREADS"] != "0":
        expected, facts = model.other_threads_lines(tasks, crashed, pid, process_name, whitelist, limit)
    else:
        expected, facts = [], {}
    _, notes = model.compile_whitelist(whitelist)
    what = "other threads (whitelist %r: %s; limit %d; %s)" % (whitelist, "; ".join(notes) or "none",
                                                              limit, facts or "section off")
    compare_lines(case, what, rest, expected + [""], show=12)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--env", action="append", default=[])
    ap.add_argument("--other-threads", type=int)
    ap.add_argument("--maps-at-least", type=int)
    ap.add_argument("--expect-digest", action="store_true")
    ap.add_argument("--expect-bias")
    args = ap.parse_args()

    with tbcheck.load() as case:
        case.expect_status(0)
        cfg = dict(DEFAULTS)
        cfg.update(case.kv("config.env"))
        for e in args.env:
            k, _, v = e.partition("=")
            case.expect_eq(cfg.get(k), v, "config.env: %s as the case set it" % k)
        oracle = case.oracle()
        scenario = oracle.get("scenario", "?")
        case.expect_eq(case.text("demo.status", "").strip(), "139", "the demo's end (death by SIGSEGV)")
        case.expect_dumper_status(0)
        case.expect_only_log_lines()
        rd = Readings(case)
        hook_end = parse_int(case.text("before/uptime.end", "").strip().replace(".", ""), None)
        demo_end = parse_int(case.text("uptime.end", "").strip().replace(".", ""), None)
        if hook_end is not None and demo_end is not None:
            print("measured: dump and death of the demo took %.2f s after the hook" % ((demo_end - hook_end) / 100))

        text = case.text("tombstone.txt")
        # Every case here must fit its budget whole: no section may have given up work.
        case.expect_not_in("(dump deadline:", text, "the tombstone of a dump within its deadlines")
        lines = text.split("\n")
        where = split_tombstone(case, lines)
        on = {"memory map": cfg["SOVREK_DUMP_MAP"] != "0", "open files": cfg["SOVREK_DUMP_FDS"] != "0",
              "meminfo": True}
        for name, wanted in on.items():
            case.check((name in where) == wanted, "section %r %s" %
                       (name, "missing" if wanted else "written although its option is off"))
        order = [n for n in HEADINGS if n in where]
        case.expect_eq(sorted(order, key=lambda n: where[n]), order, "order of the section headings")
        for name in ("backtrace", "stack"):
            case.check(name in where, "section %r missing (the crashed thread was stopped: its "
                                      "backtrace and stack come before the sections checked here)" % name)
        if "build id" in where:
            check_build_id_digests(case, body(lines, where, "build id"), cfg["SOVREK_DUMP_ELF_HASH"] != "0",
                                   args.expect_digest)
        pid = parse_int(oracle.get("pid"), -1)
        cmdline = case.text("before/cmdline", "").split("\0", 1)[0]
        process_name = model.c_trim(cmdline[:255]) or "unknown"
        case.expect_eq(parse_int(case.text("before/args", "0").split()[0]), pid, "the pid given to the hook")

        maps = model.parse_maps(rd.text("before/maps"))
        if "memory map" in where:
            many = None
            if args.maps_at_least:
                case.expect_eq(parse_int(oracle.get("many_maps"), -1), args.maps_at_least, "the demo's many_maps")
                many = {"count": args.maps_at_least, "start": parse_int(oracle.get("many_maps_start"), 0),
                        "end": parse_int(oracle.get("many_maps_end"), 0)}
            check_memory_map(case, body(lines, where, "memory map"), maps, many, args.expect_bias)
        else:
            case.expect_not_in("TOTAL SIZE:", text, "tombstone without the memory map section")
        if "open files" in where:
            check_open_files(case, body(lines, where, "open files"), rd.fds(), oracle, scenario)
        else:
            case.expect_not_in("(number of FDs:", text, "tombstone without the open files section")
        if "meminfo" in where:
            rest = check_memory_info(case, lines[where["meminfo"] + 1:], rd)
        else:
            rest = lines[threads_start(lines, max(where.values(), default=0)):]
        check_threads(case, rest, rd, oracle, cfg, pid, process_name, args.other_threads)


if __name__ == "__main__":
    main()
