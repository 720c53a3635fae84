"""A tombstone that cannot take the whole dump: exit 5 when the header write fails, exit 6 when the
record writer fails after the header; the file keeps what was written and the process is released.

    check_write_fail.py STATUS
"""
import sys

import tbcheck

status = int(sys.argv[1])
with tbcheck.load() as case:
    case.expect_status(0)
    case.expect_dumper_status(status)
    case.expect_eq(case.text("dumper.stdout", ""), "", "dumper standard output")
    case.expect_only_log_lines()
    case.expect_eq(case.text("tracer.after").strip(), "0", "TracerPid of the process afterwards")
    ts = case.text("tombstone.txt", "")
    if status == 6:
        # The header is all there, the record got as far as the size limit let it.
        case.expect_in("\nABI: 'arm64'\n", ts, "complete header")
        case.check(len(ts) in (1024, 2048), "tombstone size %d is not the 2-block limit" % len(ts))
        case.expect_in("pid: ", ts, "start of the record after the header")
    else:
        case.expect_eq(ts, "", "the real tombstone file is untouched")
