#!/usr/bin/env python3
"""compare.py [--spare-option N] [--context-spare-option N] RESULTS CASE...: the verdict of a
run-compare.sh boot.

Each CASE directory under RESULTS holds the runs of compare-loop.sh on one stopped process:
tombstone.base.1.txt, tombstone.new.1.txt, tombstone.base.2.txt, ... with dumper.LABEL.log and
dumper.LABEL.status. Every run is diffed against the first base run. A stretch of lines that some
other base run changes too moved by itself between runs (memory counters, the dumpers' own traces in
the process's smaps, /proc/meminfo): it is volatile and masked. Any other stretch where a new run
differs is a real difference. The dumpers' exit statuses and the messages of their logs (without
liblog's time and ids) are compared the same way.

With --spare-option the new dumper ran with that spare_option word: lines it only adds are listed
and expected; lines it removes or changes are still real differences. With --context-spare-option
the handler sent that word to both dumpers: each case's context must carry it.

Exit status: 0 no real difference, 1 a real difference, 2 a case that could not be compared."""
import argparse
import difflib
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "checks"))
import tbcheck  # noqa: E402

SPARE_OPTION_OFFSET = 4760
KINDS = ("tombstone", "log")
RUN_FILE = re.compile(r"^tombstone\.(base|new)\.(\d+)\.txt$")


NUMBER = re.compile(r"\b(?:0x)?[0-9a-fA-F]*[0-9][0-9a-fA-F]*\b")
BLANKS = re.compile(r"\s+")


def skeleton(line):
    """A line with its numbers (decimal or hex) and the width of its padding taken out: what two
    readings of the same counter, address or id have in common."""
    return BLANKS.sub(" ", NUMBER.sub("#", line))


def hunks(a, b):
    """The stretches where line lists a and b differ, as (i1, i2, j1, j2)."""
    # autojunk would treat lines that repeat often (stack words, maps) as noise and misalign.
    sm = difflib.SequenceMatcher(None, a, b, autojunk=False)
    return [(i1, i2, j1, j2) for tag, i1, i2, j1, j2 in sm.get_opcodes() if tag != "equal"]


class Volatility:
    """What the base runs of one case show to move by itself, against its reference run (the first
    base run): the reference lines another base run replaced; the gaps (before line i, len(ref) at
    the end) and lines where one had more or fewer lines; the forms (skeletons) of every line in
    such a stretch; and the parts (sections) whose length moved. shared: the forms of lines that
    moved between the base runs of any case of the boot."""

    def __init__(self, ref, others, part_of, shared=frozenset()):
        self.ref, self.part_of, self.shared = ref, part_of, shared
        self.changed, self.grow, self.shrink = set(), set(), set()
        self.forms, self.grow_parts, self.shrink_parts = set(), set(), set()
        for other in others:
            for i1, i2, j1, j2 in hunks(ref, other):
                self.changed.update(range(i1, i2))
                self.forms.update(skeleton(l) for l in ref[i1:i2] + other[j1:j2])
                if j2 - j1 > i2 - i1:
                    self.grow.update(range(i1, i2 + 1))
                    self.grow_parts.add(self.part(i1))
                if j2 - j1 < i2 - i1:
                    self.shrink.update(range(i1, i2))
                    self.shrink_parts.add(self.part(i1))

    def part(self, i):
        return self.part_of[min(i, len(self.part_of) - 1)] if self.part_of else ""

    def covers(self, i1, i2, j1, j2, new):
        """True when the stretch ref[i1:i2] -> new[j1:j2] moved by itself."""
        ref, grows, shrinks = self.ref, j2 - j1 > i2 - i1, j2 - j1 < i2 - i1
        # The same lines moved in a base run, in the same way, into lines of forms seen there: a
        # line that moves does not hide a new wording of it.
        if (all(i in self.changed for i in range(i1, i2)) and
                (not grows or any(g in self.grow for g in range(i1, i2 + 1))) and
                (not shrinks or any(i in self.shrink for i in range(i1, i2))) and
                all(skeleton(l) in self.forms or skeleton(l) in self.shared for l in new[j1:j2])):
            return True
        # Only numbers moved, in lines of a form that moves between base runs.
        if not grows and not shrinks:
            return all(skeleton(a) == skeleton(b) and skeleton(a) in (self.forms | self.shared)
                       for a, b in zip(ref[i1:i2], new[j1:j2]))
        # A list whose length moves between base runs (threads that come and go): every line of
        # the stretch is of a form that moved there, in a part whose length moved the same way.
        part = self.part(i1)
        return ((part in self.grow_parts if grows else part in self.shrink_parts) and
                all(skeleton(l) in self.forms for l in ref[i1:i2] + new[j1:j2]))


def moved_numbers(bases):
    """The forms of the lines whose numbers alone differ between the first and another base run
    (a line for a line), for the other cases of the boot: a counter moves in some case's base runs
    even when it happens to hold still in another's."""
    out = set()
    for other in bases[1:]:
        for i1, i2, j1, j2 in hunks(bases[0], other):
            if i2 - i1 == j2 - j1:
                out.update(skeleton(a) for a, b in zip(bases[0][i1:i2], other[j1:j2])
                           if skeleton(a) == skeleton(b))
    return out


def compare_runs(bases, news, part_of=None, shared=frozenset()):
    """bases, news: line lists of the base and the new runs (bases[0] is the reference); part_of:
    the part (section) of each reference line; shared: forms known to move (see Volatility).
    Returns (real, unsteady, masked): differences as (new run index, i1, i2, j1, j2) that every new
    run shows alike (real) or only some (unsteady: the new runs disagree, so the stretch moved
    between runs of the new dumper by itself), and the number of lines masked as volatile."""
    vol = Volatility(bases[0], bases[1:], part_of or [""] * len(bases[0]), shared)
    found, masked = [], 0
    for n, new in enumerate(news):
        for h in hunks(bases[0], new):
            if vol.covers(*h, new):
                masked += max(h[1] - h[0], h[3] - h[2])
            else:
                found.append((n,) + h)

    def key(f):
        n, i1, i2, j1, j2 = f
        return i1, i2, tuple(skeleton(l) for l in news[n][j1:j2])

    seen = {}
    for f in found:
        seen.setdefault(key(f), set()).add(f[0])
    real, unsteady, done = [], [], set()
    for f in found:
        k = key(f)
        if len(seen[k]) == len(news):
            if k not in done:
                real.append(f)
                done.add(k)
        else:
            unsteady.append(f)
    return real, unsteady, masked


def section_of(lines):
    """For each line, the tombstone part it belongs to (header, a section heading, threads, end)."""
    out, cur = [], "header"
    for line in lines:
        if line.endswith(":") and line[:-1] in tbcheck.SECTIONS:
            cur = line[:-1]
        elif line == tbcheck.THREAD_SEPARATOR:
            cur = "threads"
        out.append(cur)
    return out


def log_messages(text):
    """The dumper's log without liblog's time, pid and tid, which differ in every run."""
    out = []
    for line in text.splitlines():
        m = tbcheck.LOG_LINE.match(line)
        out.append("%s %s %s" % (m.group("tag"), m.group("prio"), m.group("msg")) if m else line)
    return out


def read_lines(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "backslashreplace").split("\n")


class Case:
    def __init__(self, case_dir):
        self.dir = case_dir
        self.name = os.path.basename(case_dir)
        self.runs = {"base": {}, "new": {}}
        for n in os.listdir(case_dir) if os.path.isdir(case_dir) else ():
            m = RUN_FILE.match(n)
            if m:
                self.runs[m.group(1)][int(m.group(2))] = m.group(1) + "." + m.group(2)

    def labels(self, kind):
        return [self.runs[kind][k] for k in sorted(self.runs[kind])]

    def file(self, label, what):
        return os.path.join(self.dir, {"tombstone": "tombstone.%s.txt", "log": "dumper.%s.log",
                                       "status": "dumper.%s.status"}[what] % label)

    def read(self, label, what):
        try:
            text = "\n".join(read_lines(self.file(label, what)))
        except OSError:
            return None
        return text.strip() if what == "status" else text

    def lines(self, what):
        """(base runs, new runs) as line lists of one file kind, or why they cannot be had."""
        texts = {l: self.read(l, what) for l in self.labels("base") + self.labels("new")}
        missing = [l for l, t in texts.items() if t is None]
        if missing:
            return "%s of %s missing" % (what, ", ".join(missing))
        split = log_messages if what == "log" else (lambda t: t.split("\n"))
        return ([split(texts[l]) for l in self.labels("base")], [split(texts[l]) for l in self.labels("new")])

    def problem(self):
        """Why this case cannot be compared, or None."""
        if not os.path.isdir(self.dir):
            return "no results (the case did not run)"
        if len(self.runs["base"]) < 2 or not self.runs["new"]:
            tail = ""
            for n in ("status", "stdout", "demo.status", "demo.stderr", "dumper.status", "dumper.log"):
                try:
                    with open(os.path.join(self.dir, n), errors="replace") as f:
                        tail += "\n      %s: %s" % (n, f.read()[-300:].strip().replace("\n", "\n        "))
                except OSError:
                    pass
            return "runs missing (base %d, new %d; want base 2+, new 1+)%s" % (
                len(self.runs["base"]), len(self.runs["new"]), tail)
        return None


def check_context_word(case, value):
    """Both dumpers' context (the handler's) must carry this spare_option word."""
    try:
        with open(os.path.join(case.dir, "context.bin"), "rb") as f:
            data = f.read()
    except OSError as e:
        return "context file missing: %s" % e
    word = data[SPARE_OPTION_OFFSET:SPARE_OPTION_OFFSET + 4]
    if len(word) < 4 or int.from_bytes(word, "little") != value & 0xffffffff:
        return "context.bin does not carry spare_option %d" % value
    return None


def check_spare_context(case, value):
    """The new dumper's context must be the handler's with only the spare_option word changed."""
    try:
        with open(os.path.join(case.dir, "context.bin"), "rb") as f:
            old = f.read()
        with open(os.path.join(case.dir, "context.new.bin"), "rb") as f:
            new = f.read()
    except OSError as e:
        return "context files missing: %s" % e
    want = bytearray(old)
    want[SPARE_OPTION_OFFSET:SPARE_OPTION_OFFSET + 4] = (value & 0xffffffff).to_bytes(4, "little")
    if len(old) < SPARE_OPTION_OFFSET + 4 or bytes(want) != new:
        return "context.new.bin is not context.bin with spare_option %d" % value
    return None


def print_hunk(label, ref, new, sections, h, out):
    i1, i2, j1, j2 = h
    where = sections[i1] if i1 < len(sections) else (sections[-1] if sections else "?")
    out.append("    @@ %s: base.1 line %d, %s line %d (%s) @@" % (
        "added" if i1 == i2 else "changed", i1 + 1, label, j1 + 1, where))
    out.extend("    - " + line for line in ref[i1:i2])
    out.extend("    + " + line for line in new[j1:j2])


PARTS = {"tombstone": section_of, "log": lambda lines: ["log"] * len(lines)}


def judge(case, spare, shared, context_spare=None):
    """(verdict, detail lines, worst) with worst 0 same, 1 real difference, 2 not comparable.
    shared: per file kind, the forms of lines known to move (moved_numbers over the boot);
    context_spare: the word both dumpers' context must carry, when given."""
    bad = (case.problem() or
           (check_context_word(case, context_spare) if context_spare is not None else None) or
           (check_spare_context(case, spare) if spare is not None else None))
    if bad:
        return "NOT COMPARED: " + bad, [], 2
    base_labels, new_labels = case.labels("base"), case.labels("new")
    detail, worst, notes = [], 0, []
    added_only = True

    statuses = {l: case.read(l, "status") for l in base_labels + new_labels}
    base_status = {statuses[l] for l in base_labels}
    if len(base_status) > 1:
        notes.append("base exit status moves between runs: %s" % sorted(base_status, key=str))
    elif {statuses[l] for l in new_labels} != base_status:
        detail.append("    exit status: base %s, new %s" % (
            statuses[base_labels[0]], ", ".join(str(statuses[l]) for l in new_labels)))
        worst, added_only = 1, False

    masked_total = 0
    for what in KINDS:
        runs = case.lines(what)
        if isinstance(runs, str):
            return "NOT COMPARED: " + runs, [], 2
        bases, news = runs
        parts = PARTS[what](bases[0])
        real, unsteady, masked = compare_runs(bases, news, parts, shared.get(what, frozenset()))
        masked_total += masked
        if real:
            worst = 1
            detail.append("    %s:" % what)
        for n, *h in real:
            if h[0] != h[1]:
                added_only = False
            print_hunk(new_labels[n], bases[0], news[n], parts, h, detail)
        if unsteady:
            detail.append("    %s, moved between the new runs by themselves (not counted):" % what)
        for n, *h in unsteady:
            print_hunk(new_labels[n], bases[0], news[n], parts, h, detail)

    if worst == 0:
        verdict = "identical" + (" (%d volatile lines masked)" % masked_total if masked_total else "")
    elif spare is not None and added_only:
        verdict = "only added lines (spare_option %d)" % spare
        worst = 0
    else:
        verdict = "REAL DIFFERENCE"
    return verdict, ["    note: " + n for n in notes] + detail, worst


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--spare-option", type=lambda s: int(s, 0))
    p.add_argument("--context-spare-option", type=lambda s: int(s, 0))
    p.add_argument("results")
    p.add_argument("cases", nargs="+")
    args = p.parse_args(argv)
    cases = [Case(os.path.join(args.results, name)) for name in args.cases]
    shared = {}
    for what in KINDS:
        shared[what] = set()
        for case in cases:
            runs = None if case.problem() else case.lines(what)
            if isinstance(runs, tuple):
                shared[what] |= moved_numbers(runs[0])
    worst = 0
    counts = {}
    width = max(len(c) for c in args.cases)
    for case in cases:
        verdict, detail, w = judge(case, args.spare_option, shared, args.context_spare_option)
        worst = max(worst, w)
        counts[w] = counts.get(w, 0) + 1
        print("%-*s  %s" % (width, case.name, verdict))
        for line in detail:
            print(line)
    print()
    print("%d cases: %d without a real difference, %d with one, %d not compared" % (
        len(cases), counts.get(0, 0), counts.get(1, 0), counts.get(2, 0)))
    return worst


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
