"""A real crash of the demo through the handler: dumper status 0 and a header whose facts are what
the handler was configured to send (the case's ENV), with times inside the case's own clock window.

    check_real_header.py ROOTED(Yes|No)
"""
import calendar
import re
import sys
import time

import tbcheck

rooted = sys.argv[1]
EXPECTED = [
    ("Tombstone maker", "Sovrek 3.1.0"), ("Crash type", "native"), ("App ID", "com.drv.header"),
    ("App version", "7.7.7-drv"), ("Rooted", rooted), ("API level", "27"),
    ("OS version", "DrvOS 27.1"), ("Kernel version", "drv-kernel 6.1 #1 SMP"),
    ("ABI list", "arm64-v8a,armeabi-v7a"), ("Manuf", "DrvManuf"), ("Brd", "DrvBrand"),
    ("Model", "DrvModel X"), ("Build_f", "drv/header/fp:27/test-keys"), ("ABI", "arm64"),
]
OFFSET = 5 * 3600 + 30 * 60  # TZ=IST-5:30 in the case

with tbcheck.load() as case:
    case.expect_status(0)
    case.expect_dumper_status(0)
    case.expect_eq(case.text("demo.status").strip(), "139", "demo's death by its own SIGSEGV")
    case.expect_only_log_lines()
    lines = case.text("tombstone.txt").split("\n")
    case.expect_eq(lines[0], " ".join(["***"] * 16), "banner")
    names = ["Tombstone maker", "Crash type", "Start time", "Crash time"] + [n for n, _ in EXPECTED[2:]]
    got = {}
    for i, name in enumerate(names, 1):
        m = re.match(r"^%s: '(.*)'$" % re.escape(name), lines[i] if i < len(lines) else "")
        if case.check(m, "header line %d should be %s: %r" % (i, name, lines[i] if i < len(lines) else None)):
            got[name] = m.group(1)
    for name, value in EXPECTED:
        case.expect_eq(got.get(name), value, "header %s" % name)
    t0 = int(case.text("t0").strip() or 0)
    t1 = int(case.text("t1").strip() or 0)
    stamps = {}
    for name in ("Start time", "Crash time"):
        m = re.match(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})([+-])(\d\d)(\d\d)$", got.get(name, ""))
        if not case.check(m, "%s %r is not ISO 8601 with milliseconds and offset" % (name, got.get(name))):
            continue
        case.expect_eq(m.group(8) + m.group(9) + m.group(10), "+0530", "%s offset" % name)
        local = calendar.timegm(tuple(int(x) for x in m.groups()[:6]) + (0, 0, 0))
        stamps[name] = local - OFFSET + int(m.group(7)) / 1000.0
    if len(stamps) == 2:
        case.check(t0 <= stamps["Start time"] <= stamps["Crash time"] <= t1 + 1,
                   "times out of order or outside the case window [%d, %d]: %r" % (t0, t1, stamps))
