"""The dumper hangs in the middle of a section (the open-files section's second descriptor never
comes) until its watchdog alarm: the lines of that section written so far are in the tombstone, the
dumper dies by SIGALRM as before, and the crashed process is released.
"""
import re

import tbcheck

with tbcheck.load() as case:
    case.expect_status(0)
    case.expect_dumper_status(128 + 14)
    ts = case.text("tombstone.txt")
    case.expect_in("*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n", ts, "header first")
    case.expect_in("\nmemory map:\n", ts, "the sections before")
    case.check(re.search(r"\nopen files:\n    fd 0: [^\n]*\n$", ts),
               "the tombstone does not end with the first open-files line:\n%s" % ts[-400:])
    case.expect_not_in("sovrek error debug", ts, "crash note")
    case.expect_eq(case.text("tracer.after").strip(), "0", "TracerPid of the crashed process afterwards")
