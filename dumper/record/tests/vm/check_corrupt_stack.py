"""Corrupted stacks end the backtrace cleanly: the dumper exits 0 every time and writes a
complete record (every section up to the memory map)."""
import os
import re

import tbcheck

with tbcheck.load() as case:
    case.expect_status(0)
    target = case.kv("target.txt")
    loop_pc = int(target.get("loop_pc", "0"), 16)
    for run, frames_min, frames_max in (("loop", 256, 256), ("garbage", 1, 256), ("unmapped", 1, 3)):
        sub = tbcheck.Case(case.path(run))
        case.expect_eq(sub.dumper_status, 0, "%s: dumper exit status (log: %s)" % (run, sub.text("dumper.log", "")))
        ts = sub.tombstone()
        for section in ("backtrace", "build id", "stack", "memory map"):
            case.check(section in ts.sections, "%s: section %s missing" % (run, section))
        lines = [l for l in ts.section("backtrace").split("\n") if l]
        case.check(frames_min <= len(lines) <= frames_max,
                   "%s: %d frames, expected %d..%d:\n%s" % (run, len(lines), frames_min, frames_max,
                                                            ts.section("backtrace")))
        case.check(re.match(r"^    #00 pc [0-9a-f]{16}  /opt/sovrek/bin/unw_stack_target \(target_loop\+8\)$",
                            lines[0] if lines else ""), "%s: first frame %r" % (run, lines[:1]))
        if run == "loop":
            # Every caller is target_loop again, looked up at the call site (return address - 4).
            for l in lines[1:]:
                case.check(l.endswith("/opt/sovrek/bin/unw_stack_target (target_loop+8)"), "loop frame %r" % l)
        case.expect_in("memory map:\n", ts.text, "%s: memory map section" % run)
        for failure in sub.failures:
            case.fail("%s: %s" % (run, failure))
