"""The dumps that the run's budgets keep short (budget-case.sh): every run of the case's dumper
(label "new") ends by itself with exit status 0, with every section and no deadline line, under
256 MiB of peak memory, and says once what a budget cut short.

  recurse-20, recurse-250     every frame of the recursion is there
  debugdata-40, debugdata-60  one frame per library; the decoded bytes' budget ends decoding after
                              two images (one warning), whose frames have their names
  name                        the process's name reaches the tombstone escaped, the status copy
                              included: no control byte but line feeds and the kernel's tabs

    check_budget.py                    (as the case's check: CASE_DIR set)
    check_budget.py --table RESULTS    the figures of every dumper of every run, as a table

Wall times are printed, not judged here: the benchmark (run-budget-bench.sh) compares them.
"""
import os
import re
import sys

import tbcheck

RUNS = ("recurse-20", "recurse-250", "debugdata-40", "debugdata-60", "name")
MAX_RSS_KIB = 256 * 1024
DEBUGDATA_BUDGET = "ELF: .gnu_debugdata budget of the dump spent"
CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")
ESCAPED_NAME = r"bud\015\033[2J\001\177"


def measures(sub):
    """label -> (seconds, maxrss KiB, status, user seconds) from measure.txt."""
    out = {}
    for line in sub.text("measure.txt", "").splitlines():
        f = line.split()
        if len(f) >= 5:
            out[f[0]] = (float(f[1]), int(f[2]), int(f[3]), float(f[4]))
    return out


def frames_of(ts):
    return [l for l in ts.section("backtrace").split("\n") if re.match(r"^    #\d\d+ pc ", l)]


def check_run(case, sub, run, label):
    what = "%s (%s)" % (run, label)
    seconds, rss, status, _ = measures(sub)[label]
    log = [l.msg for l in sub.log("dumper.%s.log" % label)]
    case.expect_eq(status, 0, "%s: dumper exit status (log: %s)" % (what, log[-5:]))
    case.check(rss < MAX_RSS_KIB, "%s: peak RSS %d KiB, not under %d" % (what, rss, MAX_RSS_KIB))
    ts = sub.tombstone("tombstone.%s.txt" % label)
    for section in tbcheck.SECTIONS:
        case.check(section in ts.sections, "%s: section %s missing" % (what, section))
    case.expect_not_in("(dump deadline:", ts.text, "%s: tombstone" % what)
    frames = frames_of(ts)
    if run.startswith("recurse-"):
        depth = int(run.split("-")[1])
        heavy = [l for l in frames if "(budget_cfa_heavy+" in l]
        case.expect_eq(len(heavy), depth + 1, "%s: frames of budget_cfa_heavy" % what)
        case.check(any("(main+" in l for l in frames), "%s: no frame of main after the recursion" % what)
    elif run.startswith("debugdata-"):
        count = int(run.split("-")[1])
        in_libs = [l for l in frames if "/libdd_" in l]
        case.expect_eq(len(in_libs), count, "%s: frames in the libraries" % what)
        named = [l for l in in_libs if l.endswith(")") and "(hop+" in l]
        case.expect_eq(len(named), 2, "%s: frames named from decoded images" % what)
        case.expect_eq(sum(DEBUGDATA_BUDGET in m for m in log), 1, "%s: lines %r" % (what, DEBUGDATA_BUDGET))
    elif run == "name":
        bad = CONTROL.findall(ts.text.replace("\t", ""))
        case.check(not bad, "%s: control bytes in the tombstone: %r" % (what, sorted(set(bad))))
        case.expect_in("name: " + ESCAPED_NAME, ts.header, "%s: head line" % what)
        case.expect_in("  Name:\t" + ESCAPED_NAME + "\n", ts.section("meminfo"), "%s: status copy" % what)
    print("%s: %.2f s, peak RSS %d KiB, %d frames, %d log lines" % (what, seconds, rss, len(frames), len(log)))


def table(results):
    print("| run | dumper | exit | seconds | user s | peak RSS MiB | sections | frames | deadline lines "
          "| raw control bytes |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    seconds = {}
    for run in RUNS:
        sub = tbcheck.Case(os.path.join(results, run))
        for label, (wall, rss, status, user) in sorted(measures(sub).items()):
            ts = sub.tombstone("tombstone.%s.txt" % label)
            present = sum(s in ts.sections for s in tbcheck.SECTIONS)
            deadline = ts.text.count("(dump deadline:")
            seconds[(run, label)] = wall
            raw = len(CONTROL.findall(ts.text.replace("\t", "")))
            print("| %s | %s | %s | %.2f | %.2f | %.0f | %d/%d | %d | %d | %d |" %
                  (run, label, status if status < 128 else "signal %d" % (status - 128), wall, user,
                   rss / 1024, present, len(tbcheck.SECTIONS), len(frames_of(ts)), deadline, raw))
    for label in sorted({l for _, l in seconds}):
        deep, shallow = seconds.get(("recurse-250", label)), seconds.get(("recurse-20", label))
        if deep and shallow:
            print("%s: recursion 250 deep / 20 deep = %.2f" % (label, deep / shallow))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--table":
        table(sys.argv[2])
        sys.exit(0)
    with tbcheck.load() as case:
        case.expect_status(0)
        for run in RUNS:
            sub = tbcheck.Case(case.path(run))
            if "new" not in measures(sub):
                case.fail("%s: the dumper did not run (target: %s)" % (run, sub.text("target.stderr", "")[-500:]))
                continue
            check_run(case, sub, run, "new")
            for failure in sub.failures:
                case.fail("%s: %s" % (run, failure))
