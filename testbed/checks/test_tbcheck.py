"""Self-test of tbcheck's tombstone and log parsing, on small hand-made inputs."""
import os
import tempfile
import unittest

import tbcheck

SEP = tbcheck.THREAD_SEPARATOR
END = tbcheck.SUMMARY_END
TOMBSTONE = "\n".join([
    "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***",
    "Tombstone maker: 'Sovrek 3.1.0'",
    "API level: '30'",
    "pid: 10, tid: 12, name: worker  >>> demo <<<",
    "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0",
    "",
    "backtrace:",
    "    #00 pc 0000000000001234  /opt/sovrek/bin/sovrek_demo (f+4)",
    "",
    "build id:",
    "    /opt/sovrek/bin/sovrek_demo (BuildId: ab)",
    "",
    "stack:",
    "    0000ffff00000000  0000000000000000",
    "memory map:",
    "    0000aaaa-0000bbbb r-x /opt/sovrek/bin/sovrek_demo",
    "open files:",
    "    fd 0: /dev/null",
    "meminfo:",
    " System Summary (From: /proc/meminfo)",
    SEP,
    "pid: 10, tid: 10, name: demo  >>> demo <<<",
    SEP,
    "pid: 10, tid: 11, name: spin-1  >>> demo <<<",
    "total threads (exclude the crashed thread): 2",
    "dumped threads: 2",
    END,
    "",
])


class TombstoneTest(unittest.TestCase):
    def test_sections_threads_and_summary(self):
        ts = tbcheck.Tombstone(TOMBSTONE)
        self.assertIn("signal 11 (SIGSEGV)", ts.header)
        self.assertNotIn("backtrace", ts.header)
        self.assertEqual(ts.header_fields()["API level"], "30")
        self.assertEqual(list(ts.sections), list(tbcheck.SECTIONS))
        self.assertIn("#00 pc 0000000000001234", ts.section("backtrace"))
        self.assertNotIn("BuildId", ts.section("backtrace"))
        self.assertEqual(ts.section("open files").strip(), "fd 0: /dev/null")
        self.assertNotIn(SEP, ts.section("meminfo"))
        self.assertEqual(ts.threads, ["pid: 10, tid: 10, name: demo  >>> demo <<<",
                                      "pid: 10, tid: 11, name: spin-1  >>> demo <<<"])
        self.assertTrue(ts.summary.startswith("total threads (exclude the crashed thread): 2"))
        self.assertIn("dumped threads: 2", ts.summary)

    def test_summary_without_listed_threads(self):
        text = "head\nmeminfo:\n x\n%s\ntotal threads (exclude the crashed thread): 3\ndumped threads: 0\n%s\n" % (SEP, END)
        ts = tbcheck.Tombstone(text)
        self.assertEqual(ts.threads, [])
        self.assertIn("dumped threads: 0", ts.summary)
        self.assertEqual(ts.header, "head")

    def test_threads_in_full_keep_their_backtraces(self):
        detail = ["    x0  0000000000000000  x1  0000000000000001", "", "backtrace:",
                  "    #00 pc 0000000000000abc  /lib/libc.so (nanosleep+8)", ""]
        text = TOMBSTONE.replace("name: spin-1  >>> demo <<<\n",
                                 "name: spin-1  >>> demo <<<\n" + "\n".join(detail) + "\n")
        ts = tbcheck.Tombstone(text)
        self.assertEqual(ts.section("backtrace").strip(),
                         "#00 pc 0000000000001234  /opt/sovrek/bin/sovrek_demo (f+4)")
        self.assertEqual(len(ts.threads), 2)
        self.assertIn("(nanosleep+8)", ts.threads[1])
        self.assertTrue(ts.summary.startswith("total threads"))

    def test_truncated_tombstone(self):
        ts = tbcheck.Tombstone("*** header only\npid: 1, tid: 1\n")
        self.assertIn("pid: 1", ts.header)
        self.assertEqual(ts.sections, {})
        self.assertEqual(ts.section("backtrace"), "")


class CaseTest(unittest.TestCase):
    def test_log_lines_and_failures(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "dumper.log"), "w") as f:
                f.write("sovrek_dumper E 12-31 07:06:59 12842 12842 crashed tid 5 not found\n"
                        "stray output\n")
            with open(os.path.join(d, "dumper.status"), "w") as f:
                f.write("3\n")
            case = tbcheck.load(d)
            self.assertEqual(case.dumper_status, 3)
            (line,) = case.log()
            self.assertEqual((line.tag, line.prio, line.pid), ("sovrek_dumper", 6, 12842))
            self.assertTrue(case.expect_log("sovrek_dumper", "not found", prio=6))
            self.assertFalse(case.expect_log("sovrek_dumper", "not found", prio=5))
            self.assertFalse(case.expect_only_log_lines())
            self.assertFalse(case.expect_status(0))  # no status file: None != 0
            self.assertEqual(len(case.failures), 3)
            self.assertIn("stray output", case.failures[1])


if __name__ == "__main__":
    unittest.main()
