"""The test bed's own result plumbing: the per-case watchdog, the captured streams and status,
the per-case environment and the INSTALL of a host file at a guest path."""
import sys
import tbcheck

mode = sys.argv[1]
with tbcheck.load() as case:
    if mode == "timeout":
        case.check(case.timed_out, "a case sleeping past its TIMEOUT must be marked timed_out")
        case.expect_eq(case.status, 137, "status of a case killed by the watchdog (SIGKILL)")
        case.expect_eq(case.stdout, "started\n", "stdout written before the kill")
        case.check(float(case.text("elapsed")) < 10, "watchdog fired late: %s s" % case.text("elapsed"))
    elif mode == "plumbing":
        case.check(not case.timed_out, "case must not time out")
        case.expect_eq(case.status, 3, "exit status")
        case.expect_eq(case.stdout, "out\n", "stdout")
        case.expect_eq(case.stderr, "err\n", "stderr")
        case.expect_eq(case.text("var"), "two words\n", "ENV value with a space")
        with open(sys.argv[2]) as f:
            case.expect_eq(case.text("installed"), f.read(), "INSTALLed file content")
        case.expect_eq(case.text("installed_targets", ""), "same\n",
                       "targets INSTALLed by name and by $<TARGET_FILE> at guest paths")
    else:
        sys.exit("unknown mode " + mode)
