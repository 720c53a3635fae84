"""The dumper started under its packaging name from a stand-in for an app's native library directory
(the case sets the handler's dumper path to it and makes the default path unexecutable first): the
handler ran it, it exited 0 and the tombstone holds the crash."""
import re

import tbcheck

with tbcheck.load() as case:
    case.expect_status(0)
    case.expect_eq(case.text("default_dumper", "").strip(), "not executable",
                   "the default dumper path during the crash")
    case.expect_dumper_status(0)
    case.expect_eq(case.text("demo.status", "").strip(), "139", "the demo's death by its own SIGSEGV")
    case.expect_only_log_lines()
    oracle = case.oracle()
    ts = case.tombstone()
    case.expect_match(r"^pid: %s, tid: %s, " % (oracle.get("pid", "?"), oracle.get("crashed_tid", "?")),
                      ts.header, "the crashed thread's head line")
    case.expect_match(r"^    #00 pc [0-9a-f]{16}  \S*/%s\S* \(%s\+\d+\)$" %
                      (re.escape(oracle.get("frame_lib.0", "?")), re.escape(oracle.get("frame.0", "?"))),
                      ts.section("backtrace"), "frame 0 in the faulting function")
