"""The dumper run by hand in the VM with bad standard input: each early exit has its status, the
standard output stays empty and nothing but log lines reaches standard error.

    check_early_exit.py STATUS [LOG_TEXT] [--absent FILE]
"""
import sys

import tbcheck

args = sys.argv[1:]
absent = None
if "--absent" in args:
    i = args.index("--absent")
    absent = args[i + 1]
    del args[i:i + 2]
status = int(args[0])
log_text = args[1] if len(args) > 1 else None

with tbcheck.load() as case:
    case.expect_status(0)
    case.expect_dumper_status(status)
    case.expect_eq(case.text("dumper.stdout", ""), "", "dumper standard output")
    case.expect_only_log_lines()
    if log_text:
        case.expect_log("sovrek_dumper", log_text, prio=6)
    else:
        case.expect_eq(case.text("dumper.log", "").strip(), "", "dumper log (this exit logs nothing)")
    if absent:
        case.check(not case.exists(absent), "%s was created by the dumper" % absent)
    tomb = case.text("tombstone.txt", "")
    case.expect_eq(tomb, "", "tombstone content (nothing is written before the header)")
