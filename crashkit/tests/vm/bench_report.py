"""Benchmark, not a timed test: the dumper's wall time on a crashed process next to gdb's and
eu-stack's on the same stopped process (the handler's hook runs them just before the dumper).
Prints the ratios; fails only when a run did not produce its output."""
import tbcheck

with tbcheck.load() as case:
    case.expect_status(0)
    case.expect_dumper_status(0)
    dumper_s = int(case.text("dumper.time_ms").strip() or 0) / 1000.0
    line = "%s: dumper %.3f s" % (case.name, dumper_s)
    for tool in ("gdb", "eu-stack"):
        secs = case.text("reference.%s.seconds" % tool, "").strip()
        case.check(secs, "reference %s ran" % tool)
        if secs and float(secs) > 0:
            line += "; %s %.2f s (dumper/%s = %.2f)" % (tool, float(secs), tool, dumper_s / float(secs))
    print(line)
    with open(case.path("bench.txt"), "w") as f:
        f.write(line + "\n")
