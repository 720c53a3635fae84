#!/usr/bin/env python3
"""Self-test of compare.py's masking (python3 testbed/compare/test_compare.py): small hand-made
runs in which a counter moves, a list changes its length, a line changes for good, or only some
new runs differ, and one results directory judged end to end."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

HEAD = ["pid: 7, tid: 9, name: crash  >>> demo <<<", "backtrace:", "    #00 pc 0000000000001000  /bin/demo"]
THREADS = ["--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---",
           "pid: 7, tid: 20, name: spin  >>> demo <<<",
           "--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---",
           "pid: 7, tid: 21, name: spin  >>> demo <<<"]


def tomb(free=900, cached=40, fds=3, threads=THREADS, extra=(), fd_lines=()):
    return (HEAD + list(extra) + ["open files:"] + list(fd_lines) + ["    (number of FDs: %d)" % fds, "", "meminfo:",
                                  "  MemFree:   %d kB" % free, "  Cached:     %d kB" % cached] + list(threads))


def short_list():
    return THREADS[:2]


class MaskingTest(unittest.TestCase):
    # (name, base runs, new runs, shared forms, real hunks wanted, unsteady hunks wanted)
    CASES = [
        ("identical runs", [tomb(), tomb()], [tomb(), tomb()], (), 0, 0),
        # MemFree moves between the base runs: the new runs' readings are masked.
        ("counter that moves", [tomb(900), tomb(880)], [tomb(870), tomb(860)], (), 0, 0),
        # Cached holds still in these base runs but moves in another case of the boot.
        ("counter seen moving elsewhere", [tomb(cached=40), tomb(cached=40)],
         [tomb(cached=44), tomb(cached=48)], (" Cached: # kB",), 0, 0),
        ("counter that moves nowhere", [tomb(cached=40), tomb(cached=40)],
         [tomb(cached=44), tomb(cached=44)], (), 1, 0),
        # A line the base runs never change: the same change in every new run is real.
        ("changed line", [tomb(900), tomb(880)], [tomb(900, fds=4), tomb(880, fds=4)], (), 1, 0),
        ("added line", [tomb(), tomb()], [tomb(extra=["    #01 pc 0000000000002000  /bin/demo"])] * 2,
         (), 1, 0),
        # The descriptor count moves between base runs (a descriptor comes and goes), yet a new
        # wording of its line is real.
        ("new wording of a moving line", [tomb(), tomb(fds=4, fd_lines=["    fd 3: /proc/7/task/30/comm"])],
         [[l.replace("number of FDs", "number of fds") for l in tomb()]] * 2, (), 1, 0),
        # Threads come and go between base runs: a shorter list in the new runs is masked...
        ("list whose length moves", [tomb(), tomb(threads=short_list())],
         [tomb(threads=[]), tomb(threads=[])], (), 0, 0),
        # ...but a line of a form the list never had is not.
        ("new form in a moving list", [tomb(), tomb(threads=short_list())],
         [tomb(threads=THREADS + ["dumped threads: 2"])] * 2, (), 1, 0),
        # A list that only shrank between base runs does not excuse a longer one.
        ("list that grows the other way", [tomb(), tomb(threads=short_list())],
         [tomb(threads=THREADS + THREADS[2:])] * 2, (), 1, 0),
        # Only one new run differs: the new dumper's runs disagree among themselves.
        ("only some new runs differ", [tomb(), tomb()], [tomb(fds=4), tomb()], (), 0, 1),
        # A counter's line in a new format, with a different reading in each new run: real, once.
        ("new format of a moving counter", [tomb(900), tomb(880)],
         [[l.replace(" kB", " KiB") for l in tomb(870)], [l.replace(" kB", " KiB") for l in tomb(860)]],
         (), 1, 0),
    ]

    def test_cases(self):
        for name, bases, news, shared, want_real, want_unsteady in self.CASES:
            with self.subTest(name):
                parts = compare.section_of(bases[0])
                real, unsteady, _ = compare.compare_runs(bases, news, parts, frozenset(shared))
                self.assertEqual((len(real), len(unsteady)), (want_real, want_unsteady),
                                 "real %r unsteady %r" % (real, unsteady))

    def test_added_hunk_is_an_insertion(self):
        real, _, _ = compare.compare_runs([tomb(), tomb()], [tomb(extra=["x"])], compare.section_of(tomb()))
        (n, i1, i2, j1, j2), = real
        self.assertEqual((i1 == i2, j2 - j1), (True, 1))

    def test_moved_numbers_keeps_only_number_changes(self):
        forms = compare.moved_numbers([tomb(900), tomb(880, threads=short_list())])
        self.assertIn(" MemFree: # kB", forms)
        self.assertFalse(any("tid" in f for f in forms), forms)

    def test_log_messages_drop_time_and_ids(self):
        a = compare.log_messages("sovrek_dumper E 12-31 10:57:10   107   111 cannot attach\n")
        b = compare.log_messages("sovrek_dumper E 12-31 11:02:00   220   230 cannot attach\n")
        self.assertEqual(a, b)
        self.assertEqual(a[0], "sovrek_dumper E cannot attach")


class ResultsTest(unittest.TestCase):
    """main() over a results directory: the exit status and the verdict per case."""

    def write_case(self, root, name, runs, status="0", spare_context=None):
        d = os.path.join(root, name)
        os.makedirs(d)
        for label, lines in runs.items():
            for suffix, text in (("txt", "\n".join(lines)), ("log", ""), ("status", status)):
                kind = "tombstone" if suffix == "txt" else "dumper"
                with open(os.path.join(d, "%s.%s.%s" % (kind, label, suffix)), "w") as f:
                    f.write(text)
        if spare_context is not None:
            for n, data in zip(("context.bin", "context.new.bin"), spare_context):
                with open(os.path.join(d, n), "wb") as f:
                    f.write(data)

    def run_main(self, *argv):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = compare.main(list(argv))
        return rc, out.getvalue()

    def test_verdicts_and_exit_status(self):
        with tempfile.TemporaryDirectory() as root:
            self.write_case(root, "same", {"base.1": tomb(900), "new.1": tomb(870), "base.2": tomb(880)})
            self.write_case(root, "differs", {"base.1": tomb(), "new.1": tomb(fds=5), "base.2": tomb()})
            self.write_case(root, "broken", {"base.1": tomb()})
            rc, out = self.run_main(root, "same")
            self.assertEqual(rc, 0, out)
            self.assertIn("identical (1 volatile lines masked)", out)
            rc, out = self.run_main(root, "same", "differs")
            self.assertEqual(rc, 1, out)
            self.assertIn("-     (number of FDs: 3)\n    +     (number of FDs: 5)", out)
            self.assertIn("(open files)", out)
            rc, out = self.run_main(root, "same", "differs", "broken", "absent")
            self.assertEqual(rc, 2, out)
            self.assertRegex(out, r"absent +NOT COMPARED: no results")

    def test_exit_status_difference_is_real(self):
        with tempfile.TemporaryDirectory() as root:
            self.write_case(root, "c", {"base.1": tomb(), "base.2": tomb()})
            self.write_case(os.path.join(root, "n"), "c", {"new.1": tomb()}, status="139")
            for n in os.listdir(os.path.join(root, "n", "c")):
                os.rename(os.path.join(root, "n", "c", n), os.path.join(root, "c", n))
            rc, out = self.run_main(root, "c")
            self.assertEqual(rc, 1, out)
            self.assertIn("exit status: base 0, new 139", out)

    def test_spare_option(self):
        ctx = bytes(range(256)) * 19 + bytes(40)
        patched = bytearray(ctx)
        patched[4760:4764] = (5).to_bytes(4, "little")
        added = {"base.1": tomb(), "new.1": tomb(extra=["more"]), "base.2": tomb()}
        changed = {"base.1": tomb(), "new.1": tomb(fds=9), "base.2": tomb()}
        with tempfile.TemporaryDirectory() as root:
            self.write_case(root, "added", added, spare_context=(ctx, bytes(patched)))
            self.write_case(root, "changed", changed, spare_context=(ctx, bytes(patched)))
            self.write_case(root, "wrong_word", added, spare_context=(ctx, ctx))
            rc, out = self.run_main("--spare-option", "5", root, "added")
            self.assertEqual(rc, 0, out)
            self.assertIn("only added lines (spare_option 5)", out)
            self.assertIn("+ more", out)
            rc, out = self.run_main("--spare-option", "5", root, "changed")
            self.assertEqual(rc, 1, out)
            rc, out = self.run_main("--spare-option", "5", root, "wrong_word")
            self.assertEqual(rc, 2, out)
            self.assertIn("not context.bin with spare_option 5", out)

    def test_context_spare_option(self):
        """Both dumpers read the handler's context: every case's must carry the word asked for,
        also as the negative int32 the handler sends for 0x80000000 and up."""
        def context(word):
            data = bytearray(bytes(range(256)) * 19 + bytes(40))
            data[4760:4764] = (word & 0xffffffff).to_bytes(4, "little")
            return bytes(data)
        runs = {"base.1": tomb(), "new.1": tomb(), "base.2": tomb()}
        with tempfile.TemporaryDirectory() as root:
            self.write_case(root, "seven", runs, spare_context=(context(7),))
            self.write_case(root, "zero", runs, spare_context=(context(0),))
            self.write_case(root, "all", runs, spare_context=(context(-1),))
            self.write_case(root, "none", runs)
            # With the new runs' own word as well: both checks hold.
            self.write_case(root, "both", {"base.1": tomb(), "new.1": tomb(extra=["more"]), "base.2": tomb()},
                            spare_context=(context(7), context(15)))
            rc, out = self.run_main("--context-spare-option", "7", root, "seven")
            self.assertEqual(rc, 0, out)
            self.assertRegex(out, r"seven +identical")
            rc, out = self.run_main("--context-spare-option", "0xffffffff", root, "all")
            self.assertEqual(rc, 0, out)
            for case, why in (("zero", "does not carry spare_option 7"), ("none", "context file missing")):
                rc, out = self.run_main("--context-spare-option", "7", root, case)
                self.assertEqual(rc, 2, out)
                self.assertIn(why, out)
            # Without the option the word is not looked at.
            rc, out = self.run_main(root, "zero")
            self.assertEqual(rc, 0, out)
            rc, out = self.run_main("--context-spare-option", "7", "--spare-option", "15", root, "both")
            self.assertEqual(rc, 0, out)
            self.assertIn("only added lines (spare_option 15)", out)
            rc, out = self.run_main("--context-spare-option", "15", "--spare-option", "15", root, "both")
            self.assertEqual(rc, 2, out)


if __name__ == "__main__":
    unittest.main()
