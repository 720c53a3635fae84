#!/usr/bin/env python3
"""The case crashed under the handler and left a complete tombstone."""
import tbcheck

with tbcheck.load() as case:
    case.expect_status(0)
    case.expect_dumper_status(0)
    ts = case.tombstone()
    case.expect_match(r"^signal (6|11) \(SIG(ABRT|SEGV)\)", ts.header, "signal line")
    case.expect_in("#00 pc", ts.section("backtrace"))
