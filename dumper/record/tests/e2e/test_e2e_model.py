#!/usr/bin/env python3
"""The e2e checks compute what the tombstone must hold; these cases pin that model to the format
description's own examples, so that a wrong expectation cannot pass for a dumper fault (or hide
one)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_model as m  # noqa: E402


def smaps_entry(start, end, name, pss=0, sc=0, sd=0, pc=0, pd=0, swap=0, swap_pss=None):
    lines = ["%x-%x r--p 00000000 fd:01 1234%s" % (start, end, ("   " + name) if name else " "),
             "Size:               8 kB", "Rss:                8 kB",
             "Pss:           %5d kB" % pss, "Pss_Dirty:         99 kB",
             "Shared_Clean:  %5d kB" % sc, "Shared_Dirty:  %5d kB" % sd,
             "Private_Clean: %5d kB" % pc, "Private_Dirty: %5d kB" % pd,
             "Swap:          %5d kB" % swap]
    if swap_pss is not None:
        lines.append("SwapPss:       %5d kB" % swap_pss)
    lines.append("VmFlags: rd mr mw me")
    return "\n".join(lines) + "\n"


def row(lines, name):
    hits = [l for l in lines if l[:13].strip() == name and not l.startswith(" " * 21)]
    return [int(x) for x in hits[0][13:].split()] if hits else None


class Classification(unittest.TestCase):
    def cls(self, name, start=0x2000, prev_end=0, prev_main=None):
        main, sub, _ = m.classify(name, start, prev_end, prev_main)
        return main, sub

    def test_table_examples(self):
        cases = [
            ("/system/framework/boot.art", (14, 30)),
            ("/data/app/x/oat/arm64/base.art", (14, 29)),
            ("/data/app/x/base.apk", (10, None)),
            ("/data/app/x/oat/arm64/base.vdex", (12, 28)),
            ("/system/framework/boot-framework.vdex", (12, 26)),
            ("/data/misc/x.dex.flat", (12, 27)),
            ("[anon:dalvik-main space]", (16, None)),
            ("/dev/ashmem/dalvik-main space", (1, 17)),
            ("/dev/ashmem/dalvik-jit-code-cache", (2, 23)),
            ("/dev/ashmem/dalvik-other", (2, 22)),
            ("/dev/ashmem/something", (5, None)),
            ("/dev/kgsl-3d0", (6, None)),
            ("/dev/zero", (7, None)),
            ("[heap]", (0, None)),
            ("[stack]", (3, None)),
            ("/usr/lib/libc.so.6", (15, None)),  # ends with ".6", not ".so"
            ("/lib/x.so", (8, None)),
            (".so", (15, None)),  # too short for the ".so" rule
            ("[vdso]", (15, None)),
        ]
        for name, want in cases:
            self.assertEqual(self.cls(name), want, name)

    def test_bss_after_library(self):
        self.assertEqual(self.cls("", 0x2000, 0x2000, 8), (8, None))
        self.assertEqual(self.cls("", 0x3000, 0x2000, 8), (16, None))
        self.assertEqual(self.cls("", 0x2000, 0x2000, 15), (16, None))

    def test_deleted_suffix_is_removed_before_classifying(self):
        text = smaps_entry(0x1000, 0x3000, "/dev/ashmem/dalvik-main space (deleted)", pss=4, pd=4)
        cats, _, mappings = m.smaps_sums(text)
        self.assertEqual(mappings[0][1:], (1, 17))
        self.assertEqual(cats[1]["Pss"], 4)
        self.assertEqual(cats[17]["Private_Dirty"], 4)


class Tables(unittest.TestCase):
    def test_empty_smaps(self):
        lines = m.smaps_table_lines("")
        self.assertEqual(lines[0], " Process Details (From: /proc/PID/smaps)")
        self.assertEqual(lines[1].split(), ["Pss", "Pss", "Shared", "Private", "Shared", "Private", "Swap"])
        names = [l[:13].strip() for l in lines[4:8]]
        self.assertEqual(names, ["Native Heap", "Dalvik Heap", "Unknown", "TOTAL"])
        self.assertEqual(row(lines, "Unknown"), [0] * 7)
        self.assertIn("%21s %8d %21s %8d" % ("TOTAL:", 0, "TOTAL SWAP:", 0), lines)
        self.assertEqual(lines[-2:], ["-", ""])

    def test_swap_pss_column_and_sums(self):
        text = (smaps_entry(0x1000, 0x3000, "/lib/a.so", pss=10, sc=2, sd=3, pc=3, pd=2, swap=7, swap_pss=1) +
                smaps_entry(0x3000, 0x4000, "", pss=4, pd=4) +
                smaps_entry(0x9000, 0xa000, "[stack]", pss=6, pd=6, swap_pss=2))
        lines = m.smaps_table_lines(text)
        self.assertEqual(lines[1].split()[-1], "SwapPss")
        # ratio (10 - 2 - 3) / (2 + 3) = 1, swappable 1 * 2 + 3 = 5; the bss follows the library.
        self.assertEqual(row(lines, ".so mmap"), [14, 5, 3, 6, 2, 3, 1])
        self.assertEqual(row(lines, "Stack"), [6, 0, 0, 6, 0, 0, 2])
        self.assertEqual(row(lines, "TOTAL"), [20 + 3, 5, 3, 12, 2, 3, 3])
        self.assertIn("%21s %8d" % ("Code:", 9), lines)
        self.assertIn("%21s %8d" % ("System:", 23 - 12 - 3), lines)
        self.assertIn("%21s %8d %21s %8d" % ("TOTAL:", 23, "TOTAL SWAP PSS:", 3), lines)

    def test_parse_round_trip_and_arithmetic(self):
        text = (smaps_entry(0x1000, 0x3000, "/lib/a.so", pss=10, sc=2, sd=3, pc=3, pd=2, swap_pss=1) +
                smaps_entry(0x5000, 0x6000, "/dev/ashmem/dalvik-main space", pss=4, pd=4, swap_pss=0))
        t = m.smaps_table(text)
        lines = m.table_lines(t) + ["after"]
        parsed, err = m.parse_table(lines)
        self.assertIsNone(err)
        self.assertEqual(parsed["length"], len(lines) - 1)
        self.assertEqual((parsed["main"], parsed["sub"], parsed["summary"]), (t["main"], t["sub"], t["summary"]))
        self.assertEqual(parsed["sub"][".Heap"], [4, 0, 0, 4, 0, 0, 0])
        for what, printed, expected in m.table_arithmetic(parsed):
            self.assertEqual(printed, expected, what)
        bad = list(lines)
        bad[5] = bad[5][:-1] + "9"
        self.assertTrue(any(p != e for _, p, e in m.table_arithmetic(m.parse_table(bad)[0])))
        self.assertIsNotNone(m.parse_table(lines[:7])[1])

    def test_unswappable_and_no_shared(self):
        c = dict.fromkeys(m.FIELDS, 0)
        c.update(Pss=9, Private_Clean=4)
        self.assertEqual(m.swappable_pss(c, True), 4)
        self.assertEqual(m.swappable_pss(c, False), 0)

    def test_copied_lines(self):
        self.assertEqual(m.copied_lines("Name:\tdemo\n\n  Max cpu time   unlimited   \n"),
                         ["  Name:\tdemo", "  Max cpu time   unlimited"])


class MemoryMap(unittest.TestCase):
    def maps(self, *entries):
        return [{"start": s, "end": e, "perms": "r-x", "offset": o, "name": n} for s, e, o, n in entries]

    def test_empty(self):
        self.assertEqual(m.memory_map_lines([]), ["    TOTAL SIZE: 0x0K (0K)", ""])

    def test_repeated_names_widths_and_total(self):
        maps = self.maps((0x1000, 0x3000, 0, "/lib/a.so"), (0x3000, 0x4000, 0x12345, "/lib/a.so"),
                         (0x4000, 0x5000, 0x2000, "/lib/a.so"), (0x5000, 0x6000, 0, None),
                         (0x6000, 0x7000, 0, "/lib/a.so"), (0x7000, 0x8000, 0, "/lib/b.so"),
                         (0x8000, 0x9000, 0, "/lib/a.so"))
        lines = m.memory_map_lines(maps, {0: " (load bias 0x1000)"})
        self.assertEqual(lines[0], "    0000000000001000-0000000000003000 r-x     0 2000 /lib/a.so (load bias 0x1000)")
        self.assertEqual(lines[1], "    0000000000003000-0000000000004000 r-x 12345 1000 >")
        self.assertTrue(lines[2].endswith(" >"))
        self.assertTrue(lines[3].endswith(" 1000 "))
        self.assertTrue(lines[4].endswith(" /lib/a.so"))  # an anonymous map in between
        self.assertTrue(lines[6].endswith(" /lib/a.so"))  # equal to the one two places before only
        self.assertEqual(lines[7:], ["    TOTAL SIZE: 0x20K (32K)", ""])

    def test_elf_load_bias(self):
        import struct
        def elf(*loads):
            head = bytearray(64 + 56 * len(loads))
            head[:6] = b"\x7fELF\x02\x01"
            struct.pack_into("<Q", head, 32, 64)
            struct.pack_into("<HH", head, 54, 56, len(loads))
            for i, (flags, offset, vaddr) in enumerate(loads):
                struct.pack_into("<IIQQ", head, 64 + 56 * i, 1, flags, offset, vaddr)
            return bytes(head)
        self.assertEqual(m.elf_load_bias(elf((4, 0, 0), (5, 0x1000, 0x11000))), 0x10000)
        self.assertEqual(m.elf_load_bias(elf((5, 0x2000, 0x1000))), 0)
        self.assertEqual(m.elf_load_bias(elf((6, 0, 0x5000))), 0)
        self.assertIsNone(m.elf_load_bias(b"#!/bin/sh\n"))
        self.assertIsNone(m.elf_load_bias(elf((5, 0, 0))[:100]))

    def test_parse_maps(self):
        maps = m.parse_maps("7f00000000-7f00001000 r-xp 00000000 fd:01 1234   /system/lib64/libc.so\n"
                            "7f00001000-7f00002000 ---p 00001000 00:00 0 \n")
        self.assertEqual(maps[0], {"start": 0x7f00000000, "end": 0x7f00001000, "perms": "r-x", "offset": 0,
                                   "name": "/system/lib64/libc.so"})
        self.assertEqual((maps[1]["perms"], maps[1]["name"]), ("---", None))


class OpenFiles(unittest.TestCase):
    def test_limit(self):
        many = [(i, "/f") for i in range(1500)]
        lines = m.open_files_lines(many)
        self.assertEqual(len(lines), 1024 + 3)
        self.assertEqual(lines[-3:], ["    ......", "    (number of FDs: 1500)", ""])
        exact = m.open_files_lines(many[:1024])
        self.assertNotIn("    ......", exact)
        self.assertEqual(m.open_files_lines([(3, "")]), ["    fd 3: ???", "    (number of FDs: 1)", ""])


class Whitelist(unittest.TestCase):
    def test_base64(self):
        self.assertEqual(m.base64_decode("XmFiYyQ="), "^abc$")
        self.assertEqual(m.base64_decode("Xm1h*aW4k"), "^main$")  # other characters are ignored
        self.assertIsNone(m.base64_decode("bXQ"))
        self.assertIsNone(m.base64_decode("A==="))
        self.assertIsNone(m.base64_decode("!!!!"))
        self.assertEqual(m.base64_decode("AA=="), "")
        self.assertEqual(m.base64_decode("YQ==YmM="), "a")  # decoding stops after a padded group

    def test_empty_branches(self):
        for p, want in [("a|", True), ("|a", True), ("(a|)", True), ("a||b", True), ("", True),
                        ("^", False), ("[|]", False), ("a\\|", False), ("()", False), ("(a|b)c", False)]:
            self.assertEqual(m.has_empty_branch(p), want, p)

    def threads(self, wl, limit, names=("main", "a", "b", "c", "d", "e")):
        tids = [(100 + i, n) for i, n in enumerate(names)]
        return m.other_threads_lines([(99, "crashed")] + tids, 99, 9, "demo", wl, limit)

    def test_limit_two_of_five(self):
        lines, f = self.threads("", 2, ("a", "b", "c", "d", "e"))
        self.assertEqual(lines, [m.SEPARATOR, "pid: 9, tid: 100, name: a  >>> demo <<<",
                                 m.SEPARATOR, "pid: 9, tid: 101, name: b  >>> demo <<<",
                                 "total threads (exclude the crashed thread): 5",
                                 "threads ignored by max count limit: 3", "dumped threads: 2", m.SUMMARY_END])

    def test_no_match_and_caret_and_anchors(self):
        lines, f = self.threads("XnpvcmskJA==", 0)  # ^zork$
        self.assertEqual(lines[:3], [m.SEPARATOR, "total threads (exclude the crashed thread): 6",
                                     "threads matched whitelist: 0"])
        self.assertEqual(f["dumped"], 0)
        _, f = self.threads("Xg==", 0)  # ^
        self.assertEqual(f["matched"], 6)
        _, f = self.threads("Xm1haW4k", 0)  # ^main$
        self.assertEqual(f["dumped"], 1)

    def test_matched_counts_cut_off_threads_and_bad_tokens(self):
        _, f = self.threads("bXQ|KA==|W2Etel0=", -1)  # not base64, "(", [a-z]
        self.assertEqual((f["matched"], f["ignored"], f["dumped"]), (6, 0, 6))
        _, f = self.threads("W2Etel0=", 2)
        self.assertEqual((f["matched"], f["ignored"], f["dumped"]), (6, 4, 2))

    def test_only_the_crashed_thread(self):
        self.assertEqual(m.other_threads_lines([(5, "x")], 5, 5, "demo", "", 0)[0], [])


if __name__ == "__main__":
    unittest.main()
