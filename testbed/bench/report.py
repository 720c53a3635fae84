#!/usr/bin/env python3
"""report.py RESULTS CASE...: the tables of a benchmark boot (see README.md).

Each CASE directory (one per process shape, bench.tT-dF-mM) holds bench.txt ("LABEL SECONDS
MAXRSS_KIB STATUS" per run, warm-up runs labelled warmup.TOOL), guest.txt, oracle.txt, the tools'
outputs and strace.TOOL.txt (strace -c -f of one more run per tool). Per shape: every tool's
median, minimum and maximum wall time and median peak RSS, its system calls; the dumper against
the floor and eu-stack (ratio of the medians, and the median of the per-round ratios: the runs are
interleaved, so round i of each tool saw the same conditions); what each tool saw of the process,
so that a broken run cannot pass as a fast one. Then all shapes side by side and a least-squares
fit of each tool's median over the shapes: fixed cost plus ms per thread, per map (and per frame
when the shapes vary it). Exits 1 when a dumper or floor run failed or a tool has no measured
run."""
import glob
import os
import re
import statistics
import sys

TOOLS = ("dumper", "dumper-opt", "dumper-base", "floor", "floor-dyn", "eu-stack", "gdb",
         "eu-stack-1", "gdb-bt")
DUMPERS = ("dumper", "dumper-opt", "dumper-base")
REFERENCES = ("floor", "floor-dyn", "eu-stack", "gdb", "eu-stack-1", "gdb-bt", "dumper-base")
# The summary's ratio columns.
RATIO_REFERENCES = ("floor", "floor-dyn", "eu-stack")
# Tools whose every run must succeed for the figures to mean anything.
MUST_SUCCEED = DUMPERS + ("floor", "floor-dyn")
NAMES = {"dumper": "sovrek_dumper", "dumper-opt": "sovrek_dumper (spare_option)",
         "dumper-base": "base sovrek_dumper", "floor": "floor", "floor-dyn": "floor, dynamic PIE",
         "eu-stack": "eu-stack -p", "gdb": "gdb thread apply all bt",
         "eu-stack-1": "eu-stack -1 -p (1 thread)", "gdb-bt": "gdb bt (1 thread)"}
# Per-round output of each tool, and how to read what it saw.
OUTPUTS = {"dumper": "tombstone.{}.txt", "dumper-opt": "tombstone-opt.{}.txt",
           "dumper-base": "tombstone-base.{}.txt", "floor": "floor.{}.log",
           "floor-dyn": "floor-dyn.{}.log", "eu-stack": "eu-stack.{}.txt", "gdb": "gdb.{}.txt",
           "eu-stack-1": "eu-stack-1.{}.txt", "gdb-bt": "gdb-bt.{}.txt"}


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
            # Older results have no CPU times and faults (the last three fields).
            if len(parts) not in (4, 7):
                raise SystemExit("%s:%d: malformed line %r" % (path, lineno, line))
            label, secs, rss, status = parts[0], float(parts[1]), int(parts[2]), int(parts[3])
            cpu = (float(parts[4]), float(parts[5]), int(parts[6])) if len(parts) == 7 else None
            dest = runs
            if label.startswith("warmup."):
                label, dest = label[len("warmup."):], warm
            if label not in dest:
                raise SystemExit("%s:%d: unknown tool %r" % (path, lineno, label))
            dest[label].append((secs, rss, status, cpu))
    return runs, warm


def read_strace(path):
    """{syscall: calls} and the total of an strace -c summary, or (None, None)."""
    calls, total = {}, None
    try:
        with open(path, errors="replace") as f:
            for line in f:
                parts = line.split()
                if len(parts) in (5, 6) and re.match(r"^[\d.]+$", parts[0]) and parts[3].isdigit():
                    if parts[-1] == "total":
                        total = int(parts[3])
                    else:
                        calls[parts[-1]] = int(parts[3])
    except OSError:
        return None, None
    return calls, total


def tombstone_view(path, tid):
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


def all_frames(path):
    """Frame lines of every thread: the tombstone's "    #00 pc", eu-stack's and gdb's "#0  0x"."""
    with open(path, errors="replace") as f:
        return sum(1 for l in f if re.match(r"^\s*#\d+\s", l))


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


def gdb_bt_view(path, tid):
    """A plain 'bt' has no thread headers: every frame line is the current thread's."""
    with open(path, errors="replace") as f:
        return 1, sum(1 for l in f if re.match(r"^#\d+\s", l))


def floor_view(path, tid):
    """The floor's own account on stderr: threads attached and frames walked."""
    with open(path, errors="replace") as f:
        m = re.search(r"floor: (\d+) threads, .* (\d+) frames", f.read())
    return (int(m.group(1)), int(m.group(2))) if m else (0, 0)


VIEWS = {"dumper": tombstone_view, "dumper-opt": tombstone_view, "dumper-base": tombstone_view,
         "floor": floor_view, "floor-dyn": floor_view,
         "eu-stack": lambda p, t: per_thread_view(p, t, r"^TID (\d+):"),
         "gdb": lambda p, t: per_thread_view(p, t, r"^Thread \d+ \(.*LWP (\d+)\)"),
         "eu-stack-1": lambda p, t: per_thread_view(p, t, r"^TID (\d+):"), "gdb-bt": gdb_bt_view}


def last_output(case_dir, tool):
    """The output of the last measured run (highest round number) of a tool."""
    pattern = OUTPUTS[tool]
    best, best_n = None, None
    rx = re.compile("^" + re.escape(pattern).replace(r"\{\}", r"(-?\d+)") + "$")
    for p in glob.glob(os.path.join(case_dir, pattern.format("*"))):
        m = rx.match(os.path.basename(p))
        if m and (best_n is None or int(m.group(1)) > best_n):
            best, best_n = p, int(m.group(1))
    return best


def solve(rows, ys):
    """Least squares: the x minimising |A x - y| for the rows of A, by the normal equations
    (Gaussian elimination with partial pivoting); None when they are singular."""
    n = len(rows[0])
    ata = [[sum(r[i] * r[j] for r in rows) for j in range(n)] for i in range(n)]
    aty = [sum(r[i] * y for r, y in zip(rows, ys)) for i in range(n)]
    m = [ata[i] + [aty[i]] for i in range(n)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        if abs(m[p][c]) < 1e-9 * max(1.0, max(abs(v) for row in m for v in row[:n])):
            return None
        m[c], m[p] = m[p], m[c]
        for r in range(n):
            if r != c:
                f = m[r][c] / m[c][c]
                m[r] = [a - f * b for a, b in zip(m[r], m[c])]
    return [m[i][n] / m[i][i] for i in range(n)]


class Shape:
    def __init__(self, case_dir):
        self.dir = case_dir
        self.name = os.path.basename(case_dir)
        self.guest = read_kv(os.path.join(case_dir, "guest.txt"))
        self.oracle = read_kv(os.path.join(case_dir, "oracle.txt"))
        self.threads = int(self.guest.get("threads", 0) or 0)
        self.frames = int(self.guest.get("frames", 0) or 0)
        self.maps = int(self.guest.get("maps", 0) or 0)
        bench = os.path.join(case_dir, "bench.txt")
        self.ok = os.path.exists(bench)
        self.runs, self.warm = read_runs(bench) if self.ok else ({t: [] for t in TOOLS}, {t: [] for t in TOOLS})
        self.tools = [t for t in TOOLS if self.runs[t]]
        self.med = {t: statistics.median(x[0] for x in self.runs[t]) for t in self.tools}
        self.strace = {t: read_strace(os.path.join(case_dir, "strace.%s.txt" % t)) for t in self.tools}
        self.strace_status = {}
        for t in self.tools:
            try:
                with open(os.path.join(case_dir, "strace.%s.status" % t)) as f:
                    self.strace_status[t] = f.read().strip()
            except OSError:
                pass

    def label(self):
        return "t%d-d%d-m%d" % (self.threads, self.frames, self.maps)

    def print_failure(self):
        print("shape %s: no bench.txt; the case's output:" % self.name)
        for n in ("status", "stdout", "demo.status", "demo.stderr", "dumper.status", "dumper.log"):
            p = os.path.join(self.dir, n)
            if os.path.exists(p):
                with open(p, errors="replace") as f:
                    print("--- %s\n%s" % (n, f.read()[-2000:]))

    def report(self):
        """Prints the shape's table; returns the reasons its figures are invalid."""
        g = self.guest
        print("== shape %s: %d threads (%s in /proc), %d frames, %d extra maps; %s measured rounds after "
              "%s warm-up, interleaved" % (self.label(), self.threads, self.oracle.get("thread_count", "?"),
                                           self.frames, self.maps, g.get("runs", "?"), g.get("warmup", "?")))
        print("%-28s %4s %4s %9s %9s %9s %13s %9s" % ("tool", "runs", "ok", "median s", "min s", "max s",
                                                    "peak RSS KiB", "syscalls"))
        for t in self.tools:
            r = self.runs[t]
            secs = [x[0] for x in r]
            total = self.strace[t][1]
            print("%-28s %4d %4d %9.3f %9.3f %9.3f %13d %9s" % (
                NAMES[t], len(r), sum(1 for x in r if x[2] == 0), self.med[t], min(secs), max(secs),
                int(statistics.median(x[1] for x in r)), "-" if total is None else total))
        # The dumper against every reference; with spare_option, against eu-stack and itself.
        for d, refs in (("dumper", REFERENCES), ("dumper-opt", ("eu-stack", "dumper"))):
            for ref in (t for t in refs if d in self.med and t in self.med and self.med[t] > 0):
                pairs = [a[0] / b[0] for a, b in zip(self.runs[d], self.runs[ref]) if b[0] > 0]
                print("ratio %s/%-12s %.3f of the medians, %.3f median of the %d per-round ratios" % (
                    d, ref, self.med[d] / self.med[ref], statistics.median(pairs), len(pairs)))
        if self.runs["dumper"]:
            rss = [x[1] for x in self.runs["dumper"]]
            print("dumper peak RSS %d KiB median (%d..%d)" % (statistics.median(rss), min(rss), max(rss)))
        for t in self.tools:
            cpu = [x[3] for x in self.runs[t] if x[3] is not None]
            if cpu:
                print("cpu %-12s user %.1f ms, system %.1f ms, minor faults %d (medians)" % (
                    t, 1000 * statistics.median(c[0] for c in cpu), 1000 * statistics.median(c[1] for c in cpu),
                    statistics.median(c[2] for c in cpu)))
        for t in self.tools:
            calls, total = self.strace[t]
            if calls:
                top = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
                print("syscalls %-12s %s" % (t, ", ".join("%s %d" % kv for kv in top)))
            st = self.strace_status.get(t)
            if st not in (None, "0"):
                print("  (the strace run of %s exited %s: the counts are those up to then)" % (t, st))
        tid = self.oracle.get("crashed_tid", "")
        seen = []
        for t in self.tools:
            p = last_output(self.dir, t)
            if p:
                threads, frames = VIEWS[t](p, tid)
                seen.append("%s %d/%d" % (t, threads, frames))
        print("seen (threads/frames of the crashed thread, last run): " + ", ".join(seen))
        # With the other threads in full, the dumper writes every thread's frames as eu-stack does.
        every = []
        for t in self.tools:
            p = last_output(self.dir, t)
            if p:
                every.append("%s %d" % (t, all_frames(p)))
        print("frames of all threads (last run): " + ", ".join(every))
        bad = []
        for t in ("dumper", "floor", "floor-dyn"):
            if not self.runs[t] and t in g.get("tools", "dumper floor").split():
                bad.append("%s: no measured run of %s" % (self.label(), t))
        for t in MUST_SUCCEED:
            failed = [x for x in self.runs[t] + self.warm[t] if x[2] != 0]
            if failed:
                bad.append("%s: %d %s run(s) did not exit 0: %s" % (self.label(), len(failed), t,
                                                                 sorted({x[2] for x in failed})))
        p = last_output(self.dir, "dumper")
        if p:
            threads, frames = tombstone_view(p, tid)
            if frames != self.frames:
                print("note: the tombstone shows %d frames, the shape asks for %d" % (frames, self.frames))
        for t in self.tools:
            st = sorted({x[2] for x in self.runs[t] if x[2] != 0})
            if st and t not in MUST_SUCCEED:
                print("note: %s exited with %s in some runs (its output is kept per run)" % (t, st))
        print()
        return bad


def print_summary(shapes):
    tools = [t for t in TOOLS if any(t in s.med for s in shapes)]
    print("== all shapes (medians, ms; syscalls of the strace run)")
    head = ["shape"] + tools + ["dumper/%s" % r for r in RATIO_REFERENCES if r in tools]
    head += ["dumper RSS KiB", "dumper syscalls"] + (["floor syscalls"] if "floor" in tools else [])
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for s in shapes:
        row = [s.label()] + ["%.0f" % (1000 * s.med[t]) if t in s.med else "-" for t in tools]
        for r in RATIO_REFERENCES:
            if r in tools:
                row.append("%.2f" % (s.med["dumper"] / s.med[r]) if "dumper" in s.med and s.med.get(r) else "-")
        rss = [x[1] for x in s.runs["dumper"]]
        row.append("%d" % statistics.median(rss) if rss else "-")
        for t in ("dumper", "floor") if "floor" in tools else ("dumper",):
            total = s.strace.get(t, (None, None))[1]
            row.append("-" if total is None else str(total))
        print("| " + " | ".join(row) + " |")
    print()


def print_fit(shapes):
    """ms = fixed + per_thread * threads + per_map * maps (+ per_frame * frames), over the shapes."""
    axes = [("thread", lambda s: s.threads), ("map", lambda s: s.maps), ("frame", lambda s: s.frames)]
    axes = [a for a in axes if len({a[1](s) for s in shapes}) > 1]
    print("== how the cost grows: least squares over the shapes, ms = fixed + %s" %
          " + ".join("per %s * %ss" % (a[0], a[0]) for a in axes))
    if not axes or len({tuple(a[1](s) for a in axes) for s in shapes}) < len(axes) + 1:
        print("(not enough distinct shapes to fit %d terms)" % (len(axes) + 1))
        print()
        return
    tools = [t for t in TOOLS if all(t in s.med for s in shapes)]
    print("%-28s %10s %s %12s" % ("tool", "fixed ms", " ".join("%12s" % ("per " + a[0]) for a in axes),
                                   "rms resid ms"))
    for t in tools:
        rows = [[1.0] + [float(a[1](s)) for a in axes] for s in shapes]
        ys = [1000.0 * s.med[t] for s in shapes]
        x = solve(rows, ys)
        if x is None:
            print("%-28s (singular)" % NAMES[t])
            continue
        resid = [y - sum(c * v for c, v in zip(x, r)) for r, y in zip(rows, ys)]
        rms = (sum(e * e for e in resid) / len(resid)) ** 0.5
        print("%-28s %10.1f %s %12.1f" % (NAMES[t], x[0], " ".join("%12.4f" % c for c in x[1:]), rms))
    print()


def main(argv):
    if len(argv) < 2:
        raise SystemExit("usage: report.py RESULTS CASE...")
    results, names = argv[0], argv[1:]
    shapes, bad = [], []
    first = True
    for name in names:
        s = Shape(os.path.join(results, name))
        if not s.ok:
            s.print_failure()
            bad.append("%s: no results" % name)
            continue
        if first:
            g = s.guest
            print("sovrek_dumper against the floor and the references on crashed demo processes, one VM boot")
            print("guest: kernel %s, %s CPUs, %s KiB; %s; %s; %s" % (
                g.get("kernel", "?"), g.get("cpus", "?"), g.get("mem_kib", "?"), g.get("gdb", "?"),
                g.get("eu_stack", "?"), g.get("strace", "?")))
            try:
                with open(os.path.join(results, "host-load.txt")) as f:
                    load = f.read().split()
                print("host load average (1, 5, 15 min): %s before the boot, %s after" % (
                    " ".join(load[:3]), " ".join(load[3:6])))
            except (OSError, IndexError):
                pass
            print()
            first = False
        bad += s.report()
        shapes.append(s)
    if len(shapes) > 1:
        print_summary(shapes)
        print_fit(shapes)
    for b in bad:
        print("INVALID: " + b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
