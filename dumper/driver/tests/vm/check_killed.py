"""The dumper ended by SIGKILL at many points of its run (at its Nth open, openat or readlink):
what each run left on disk is the start of the whole tombstone, cut where a section begins or
after a full buffer's worth of text, never inside a line; and it holds every section that was
complete when the dumper died: a run killed while it lists the descriptors has the memory map, one
killed while it reads smaps has the open files. The counters that move between runs (meminfo,
status) are compared with their digits masked.
"""
import os
import re

import tbcheck

BUFFER = 64 * 1024
# Where a section begins: what the dumper writes first in each. The thread head comes right after
# the header; the registers after the signal and abort lines.
SECTION_HEADS = ("pid: ", "    x0  ", "backtrace:", "build id:", "stack:", "memory map:",
                 "open files:", "meminfo:", "--- --- --- ")


def masked(line):
    return re.sub(r"[0-9]+", "#", line)


def first_line_starting(lines, head):
    return next((i for i, line in enumerate(lines) if line.startswith(head)), None)


with tbcheck.load() as case:
    case.expect_status(0)
    full = case.text("full.txt")
    case.expect_eq(case.text("full.status").strip(), "0", "status of the whole run")
    for head in ("backtrace:\n", "memory map:\n", "open files:\n", "meminfo:\n", "--- --- --- "):
        case.expect_in(head, full, "the whole tombstone")
    full_lines = full.splitlines(True)
    # The section being written at a call, by its path: the lines that must be there.
    needs = [("/fd/", first_line_starting(full_lines, "open files:")),
             ("/smaps", first_line_starting(full_lines, "meminfo:")),
             ("/limits", first_line_starting(full_lines, "meminfo:"))]
    seen = set()
    checked = 0
    n = 1
    while case.exists("kill.%d.txt" % n):
        name = "kill.%d.txt" % n
        at = case.text("kill.%d.at" % n, default="").strip()
        n += 1
        got = case.text(name)
        lines = got.splitlines(True)
        cut_mid_line = bool(lines) and not lines[-1].endswith("\n")
        if cut_mid_line and len(got.encode()) % BUFFER != 0:
            case.fail("%s ends inside a line: ...%r" % (name, got[-200:]))
            continue
        whole = lines[:-1] if cut_mid_line else lines
        same = len(lines) <= len(full_lines) and all(
            masked(a) == masked(b) for a, b in zip(whole, full_lines))
        if not case.check(same, "%s is not a start of the whole tombstone: ...%r" % (name, got[-300:])):
            continue
        k = len(lines)
        if not cut_mid_line and k not in (0, len(full_lines)):
            case.check(full_lines[k].startswith(SECTION_HEADS),
                       "%s is cut inside a section, after line %d: ...%r | %r"
                       % (name, k, "".join(lines[-2:]), "".join(full_lines[k:k + 2])))
        for part, need in needs:
            if part in at and need is not None:
                checked += 1
                case.check(len(whole) >= need, "%s, killed at %s, lacks complete sections: it "
                           "has %d lines, the sections before have %d" % (name, at, len(whole), need))
                break
        seen.add(k)
    case.check(n > 20, "only %d runs" % (n - 1))
    case.check(checked >= 3, "only %d runs were killed in the open-files or memory-info section" % checked)
    inner = seen - {0, len(full_lines)}
    case.check(len(inner) >= 2, "the runs were cut at only %d places between start and end: %s"
               % (len(inner), sorted(inner)))
    case.expect_eq(case.text("tracer.after").strip(), "0", "TracerPid of the crashed process afterwards")
