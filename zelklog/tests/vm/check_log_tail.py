"""The log tail section of real crashes of log_tail_target (libzelklog for arm64, its file sink):

  crash   four threads logging at the moment of the crash, one of them (w3) on through the dump:
          the section's 50 lines are 50 consecutive lines of the file, in the file's order;
          after them the file has only w3's lines (the one it was writing when it was stopped,
          and those after the dumper let it go) and at most one of each other logger (the line
          it was in); pid, tid (named in each message), priority, tag, time (both at the
          handler's UTC offset, +05:30) and message as the file has them
  forge-* the process forged its ring before crashing: the dump ends normally (exit 0), and the
          section has only the lines that the checks let through, or is not there at all; no
          text of the ring starts a tombstone line of its own
"""
import re

import tbcheck

HEAD = "--------- tail end of log main"
# "MM-DD HH:MM:SS.mmm %5d %5d P %-8s: message"
TS_LINE = re.compile(r"^(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) +(-?\d+) +(-?\d+) ([?VDIWEFS]) "
                     r"(.{8,}?): (.*)$")
# "[YYYY-MM-DD HH:MM:SS.mmm] L/ TAG MESSAGE"
FILE_LINE = re.compile(r"^\[\d{4}-(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] ([VDIWEF])/ (\S+) (.*)$")
BANNER = "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***"
LOGGERS = 4  # the last of them, w3, logs through the dump
FORGE_NONE = ("huge-count", "index-past-end", "slot-size-overflow", "magic")


def tail_lines(case, run, ts):
    lines = ts.text.split("\n")
    heads = [i for i, l in enumerate(lines) if l == HEAD]
    if not heads:
        return None
    case.expect_eq(len(heads), 1, "%s: head lines" % run)
    start = heads[0] + 1
    end = lines.index("", start) if "" in lines[start:] else len(lines)
    # After the crashed thread's stack, before the memory map.
    before = [l for l in lines[:heads[0]] if l in ("stack:", "memory map:")]
    case.expect_eq(before, ["stack:"], "%s: sections before the log tail" % run)
    case.check("memory map:" in lines[end:], "%s: no memory map after the log tail" % run)
    return lines[start:end]


def parse(case, run, tail):
    parsed = []
    for line in tail:
        m = TS_LINE.match(line)
        case.check(m is not None, "%s: not a log line: %r" % (run, line))
        if m:
            parsed.append((m.group(1), int(m.group(2)), int(m.group(3)), m.group(4),
                           m.group(5).rstrip(" "), m.group(6)))
    return parsed


def common(case, run, sub):
    case.expect_eq(sub.dumper_status, 0, "%s: dumper exit status (log: %s)" %
                   (run, sub.text("dumper.log", "")[-1500:]))
    case.expect_eq(sub.text("target.status", "").strip(), "139", "%s: target status" % run)
    ts = sub.tombstone()
    case.check("meminfo" in ts.sections, "%s: the tombstone has no memory info section" % run)
    pid = int(re.search(r"^pid: (\d+), tid: (\d+)", ts.text, re.M).group(1))
    # No text of the ring starts a line of its own: it stays inside a log line.
    lines = ts.text.split("\n")
    for line in lines:
        case.check(TS_LINE.match(line) or "/forged/" not in line,
                   "%s: a forged line: %r" % (run, line))
    case.expect_eq(lines.count(BANNER), 1, "%s: banner lines" % run)
    file_lines = [FILE_LINE.match(l) for l in sub.text("app.log", "").split("\n") if l]
    case.check(all(file_lines), "%s: app.log lines not all of the logger's format" % run)
    file_lines = [(m.group(1), m.group(2), m.group(3), m.group(4)) for m in file_lines if m]
    return ts, pid, file_lines


def check_crash(case, run, sub):
    ts, pid, file_lines = common(case, run, sub)
    tail = tail_lines(case, run, ts)
    if tail is None:
        case.fail("%s: no log tail section" % run)
        return
    parsed = parse(case, run, tail)
    case.expect_eq(len(parsed), 50, "%s: log tail lines" % run)
    for stamp, line_pid, tid, letter, tag, message in parsed:
        case.expect_eq(line_pid, pid, "%s: pid of %r" % (run, message))
        named = re.search(r" tid (\d+) ", message)
        case.check(named and int(named.group(1)) == tid, "%s: tid %d of %r" % (run, tid, message))
    shown = [(p[0], p[3], p[4], p[5]) for p in parsed]
    starts = [j for j in range(len(file_lines) - len(shown) + 1)
              if file_lines[j:j + len(shown)] == shown]
    if not starts:
        case.fail("%s: the log tail is no run of the file's lines:\n%s\nfile ends:\n%s" %
                  (run, "\n".join(tail), "\n".join(map(str, file_lines[-60:]))))
        return
    after = file_lines[starts[0] + len(shown):]
    others = [l for l in after if l[2] != "w3"]
    case.check(len(others) <= LOGGERS - 1,
               "%s: lines of stopped loggers after the log tail's last: %s" % (run, others))
    print("%s: %d file lines, %d after the tail's 50 (%d of w3)" %
          (run, len(file_lines), len(after), len(after) - len(others)))


def check_forged(case, run, sub, kind):
    ts, pid, file_lines = common(case, run, sub)
    tail = tail_lines(case, run, ts)
    if kind in FORGE_NONE:
        case.check(tail is None, "%s: a log tail from a ring forged as %s" % (run, kind))
        return
    if tail is None:
        case.fail("%s: no log tail section" % run)
        return
    parsed = parse(case, run, tail)
    genuine = [(p[0], p[3], p[4], p[5]) for p in parsed[:20]]
    case.expect_eq(genuine, file_lines, "%s: the genuine lines" % run)
    forged = [(p[1], p[2], p[3], p[4], p[5]) for p in parsed[20:]]
    escaped = ("forged\\012    #00 pc 0000000000001234  /forged/lib.so\\012"
               "--------- tail end of log main\\012" + BANNER)
    case.expect_eq(forged, [(pid, 77, "I", "forge", escaped),
                            (pid, 77, "?", "forge", "slot 26: priority 200"),
                            (pid, 77, "I", "forge", "slot 27: the largest time"),
                            (pid, 77, "I", "forge", "slot 20: a ticket of a later turn, kept")],
                   "%s: the forged slots let through" % run)


with tbcheck.load() as case:
    case.expect_status(0)
    runs = [l.split(":")[0] for l in case.stdout.split("\n") if ": target " in l]
    case.check(runs, "no runs in the case's output")
    for run in runs:
        sub = tbcheck.Case(case.path(run))
        if run == "crash":
            check_crash(case, run, sub)
        else:
            check_forged(case, run, sub, run[len("forge-"):])
        for failure in sub.failures:
            case.fail("%s: %s" % (run, failure))
