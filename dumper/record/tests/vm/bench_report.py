"""Prints the benchmark figures of one boot (medians over the rounds): the dumper's wall time and
peak RSS, eu-stack's and gdb's wall times on the same stopped process, and the ratios. No limits:
this is a measurement, not a timed test; it fails only when a run is missing or failed."""
import statistics

import tbcheck

with tbcheck.load() as case:
    case.expect_status(0)
    runs = {}
    for line in case.text("bench.txt").splitlines():
        parts = line.split()
        if len(parts) == 4:
            runs.setdefault(parts[0], []).append((float(parts[1]), int(parts[2]), int(parts[3])))
    for label in ("dumper", "eu-stack", "gdb"):
        got = runs.get(label, [])
        case.check(got, "no %s runs" % label)
        case.check(all(status == 0 for _, _, status in got), "%s: failed runs %r" % (label, got))
    if all(runs.get(l) for l in ("dumper", "eu-stack", "gdb")):
        med = {l: statistics.median(t for t, _, _ in runs[l]) for l in runs}
        rss = {l: max(r for _, r, _ in runs[l]) for l in runs}
        print("rounds: %d (32 threads, 40-frame crashed stack)" % len(runs["dumper"]))
        for l in ("dumper", "eu-stack", "gdb"):
            print("%-9s median %.3f s  (all: %s)  peak RSS %d KiB" %
                  (l, med[l], ", ".join("%.3f" % t for t, _, _ in runs[l]), rss[l]))
        print("ratio dumper / eu-stack: %.3f" % (med["dumper"] / med["eu-stack"]))
        print("ratio dumper / gdb:      %.3f" % (med["dumper"] / med["gdb"]))
        for r in range(1, len(runs["dumper"]) + 1):
            ts = tbcheck.Case(case.path("round%d" % r)).tombstone()
            frames = [l for l in ts.section("backtrace").split("\n") if l]
            case.check(len(frames) >= 40, "round %d: %d frames" % (r, len(frames)))
