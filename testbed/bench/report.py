#!/usr/bin/env python3
"""report.py CASE_DIR: the table of a benchmark boot (see README.md).

Reads bench.txt ("LABEL SECONDS MAXRSS_KIB STATUS" per run, warm-up runs labelled warmup.TOOL),
guest.txt, oracle.txt and the tools' outputs, and prints the medians, the ratios of the dumper
against each reference (of the medians, and the median of the per-round ratios: the runs are
interleaved, so round i of each tool saw the same conditions), and what each tool saw of the
process (threads, frames of the crashed thread) so that a broken run cannot pass as a fast one.
Exits 1 when a dumper run failed or a tool has no measured run."""
import glob
import os
import re
import statistics
import sys

TOOLS = ("dumper", "eu-stack", "gdb", "eu-stack-1", "gdb-bt")
REFERENCES = TOOLS[1:]
NAMES = {"dumper": "sovrek_dumper", "eu-stack": "eu-stack -p", "gdb": "gdb thread apply all bt",
         "eu-stack-1": "eu-stack -1 -p (1 thread)", "gdb-bt": "gdb bt (1 thread)"}


def read_kv(path):
    out = {}
    try:
        with open(path, errors="replace") as f:
            for line in f:
                k, sep, v = line.rstrip("\n").partition("=")
                if sep:
                    out.setdefault(k, v)
    except OSError:
        pass
    return out


def read_runs(path):
    runs = {t: [] for t in TOOLS}
    warm = {t: [] for t in TOOLS}
    with open(path) as f:
        for lineno, line in enumerate(f, 1):
            parts = line.split()
            if len(parts) != 4:
                raise SystemExit("%s:%d: malformed line %r" % (path, lineno, line))
            label, secs, rss, status = parts[0], float(parts[1]), int(parts[2]), int(parts[3])
            dest = runs
            if label.startswith("warmup."):
                label, dest = label[len("warmup."):], warm
            if label not in dest:
                raise SystemExit("%s:%d: unknown tool %r" % (path, lineno, label))
            dest[label].append((secs, rss, status))
    return runs, warm


def tombstone_view(path):
    """Threads listed and frames of the crashed thread's backtrace."""
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    threads = sum(1 for l in lines if re.match(r"^pid: \d+, tid: \d+", l))
    frames, inside = 0, False
    for l in lines:
        if l == "backtrace:":
            inside = True
        elif inside and re.match(r"^\s+#\d+ pc ", l):
            frames += 1
        elif inside:
            break
    return threads, frames


def per_thread_view(path, tid, thread_header):
    """Threads listed, and frames of thread tid, in a tool's all-threads output whose thread
    headers match thread_header (group 1: the thread id)."""
    threads, frames, cur = 0, 0, None
    with open(path, errors="replace") as f:
        for l in f:
            m = re.match(thread_header, l)
            if m:
                threads += 1
                cur = m.group(1)
            elif cur == tid and re.match(r"^#\d+\s", l):
                frames += 1
    return threads, frames


def eu_stack_view(path, tid):
    return per_thread_view(path, tid, r"^TID (\d+):")


def gdb_view(path, tid):
    return per_thread_view(path, tid, r"^Thread \d+ \(.*LWP (\d+)\)")


def gdb_bt_view(path, tid):
    """A plain 'bt' has no thread headers: every frame line is the current thread's."""
    with open(path, errors="replace") as f:
        return 1, sum(1 for l in f if re.match(r"^#\d+\s", l))


def last_output(case_dir, pattern):
    """The output of the last measured run (highest round number) of a tool."""
    best, best_n = None, None
    for p in glob.glob(os.path.join(case_dir, pattern)):
        m = re.search(r"\.(-?\d+)\.[a-z]+$", p)
        if m and (best_n is None or int(m.group(1)) > best_n):
            best, best_n = p, int(m.group(1))
    return best


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: report.py CASE_DIR")
    case_dir = sys.argv[1]
    bench = os.path.join(case_dir, "bench.txt")
    if not os.path.exists(bench):
        print("report: no %s; the case's output:" % bench)
        for n in ("status", "stdout", "stderr", "demo.status", "demo.stderr", "dumper.status", "dumper.log"):
            p = os.path.join(case_dir, n)
            if os.path.exists(p):
                with open(p, errors="replace") as f:
                    print("--- %s\n%s" % (n, f.read()[-2000:]))
        return 1
    guest = read_kv(os.path.join(case_dir, "guest.txt"))
    oracle = read_kv(os.path.join(case_dir, "oracle.txt"))
    runs, warm = read_runs(bench)
    tid = oracle.get("crashed_tid", "")

    print("sovrek_dumper against eu-stack and gdb on one crashed demo process, one VM boot")
    print("guest: kernel %s, %s CPUs, %s KiB; %s; %s" % (guest.get("kernel", "?"), guest.get("cpus", "?"),
          guest.get("mem_kib", "?"), guest.get("gdb", "?"), guest.get("eu_stack", "?")))
    print("process: sovrek_demo deep-recursion %s (threads in /proc: %s), %s measured runs per tool "
          "after %s warm-up round(s), interleaved" % (guest.get("depth", "?"), oracle.get("thread_count", "?"),
                                                       guest.get("runs", "?"), guest.get("warmup", "?")))
    print()
    print("%-26s %4s %4s %10s %10s %10s %14s" % ("tool", "runs", "ok", "median s", "min s", "max s",
                                                 "peak RSS KiB"))
    med = {}
    for t in TOOLS:
        r = runs[t]
        if not r:
            continue
        secs = [x[0] for x in r]
        med[t] = statistics.median(secs)
        print("%-26s %4d %4d %10.3f %10.3f %10.3f %14d" % (
            NAMES[t], len(r), sum(1 for x in r if x[2] == 0), med[t], min(secs), max(secs),
            int(statistics.median(x[1] for x in r))))
    print()
    for ref in REFERENCES:
        if "dumper" in med and ref in med and med[ref] > 0:
            pairs = [d[0] / e[0] for d, e in zip(runs["dumper"], runs[ref]) if e[0] > 0]
            print("ratio dumper/%-10s  %.3f of the medians, %.3f median of the %d per-round ratios" % (
                ref, med["dumper"] / med[ref], statistics.median(pairs), len(pairs)))
    if runs["dumper"]:
        rss = [x[1] for x in runs["dumper"]]
        print("dumper peak RSS          %d KiB median (%d..%d)" % (statistics.median(rss), min(rss), max(rss)))

    print()
    print("what each tool saw (last measured run; crashed thread %s):" % (tid or "?"))
    for tool, pattern, view in (("dumper", "tombstone.*.txt", lambda p: tombstone_view(p)),
                                ("eu-stack", "eu-stack.*.txt", lambda p: eu_stack_view(p, tid)),
                                ("gdb", "gdb.*.txt", lambda p: gdb_view(p, tid)),
                                ("eu-stack-1", "eu-stack-1.*.txt", lambda p: eu_stack_view(p, tid)),
                                ("gdb-bt", "gdb-bt.*.txt", lambda p: gdb_bt_view(p, tid))):
        p = last_output(case_dir, pattern)
        if p:
            threads, frames = view(p)
            print("  %-26s %3d threads, crashed thread %3d frames  (%s)" % (
                NAMES[tool], threads, frames, os.path.basename(p)))
    print("  (the references walk the crashed thread from inside its signal handler, so they also show")
    print("  the handler's frames; the dumper starts from the crash context)")

    bad = []
    for t in ("dumper", "eu-stack", "gdb"):
        if not runs[t]:
            bad.append("no measured run of %s" % t)
    failed = [x for x in runs["dumper"] + warm["dumper"] if x[2] != 0]
    if failed:
        bad.append("%d dumper run(s) did not exit 0: %s" % (len(failed), sorted({x[2] for x in failed})))
    for t in REFERENCES:
        st = sorted({x[2] for x in runs[t] if x[2] != 0})
        if st:
            print("note: %s exited with %s in some runs (its output is kept per run)" % (t, st))
    for b in bad:
        print("INVALID: " + b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
