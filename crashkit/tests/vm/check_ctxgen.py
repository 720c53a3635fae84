"""The dumper run by hand on a waiting demo with a context from sovrek_ctxgen.

Usage: check_ctxgen.py STATUS   (STATUS: the dumper exit status the context should cause)
"""
import sys

import tbcheck

want = int(sys.argv[1])
with tbcheck.load() as case:
    case.expect_status(0)
    o = case.oracle()
    case.expect_dumper_status(want)
    case.expect_only_log_lines()
    if want == 3:
        case.expect_log("sovrek_dumper", "PROCESS: crashed thread NOT found", prio=6)
    else:
        ts = case.tombstone()
        case.expect_match(r"^pid: %s, tid: %s, name: " % (o["pid"], o["crashed_tid"]), ts.header, "head line")
        case.expect_match(r"^signal 6 \(SIGABRT\), code -6 \(SI_TKILL\), fault addr --------$", ts.header,
                          "signal line from the hand-made siginfo")
        listed = "\n".join(ts.threads)
        for k, v in o.items():
            if k.startswith("thread.") and k != "thread." + o["crashed_tid"]:
                case.expect_in("tid: %s, name: %s  >>> " % (k[7:], v), listed, "other thread " + v)
