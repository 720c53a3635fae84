#!/usr/bin/env python3
"""sovrek_symbolize end to end on the cross-compiled aarch64 fixtures, with llvm-symbolizer as the
oracle for every function, file, line and inlined frame."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from symtest import (fixture, run, build_id, functions, every_instruction, oracle, same_as_oracle,
                     tombstone, SCHEMA, SYMBOLIZE, FakeDebuginfod, BatchWorker)

FILES = ("sovrek_symfix", "libsymfix_alpha.so", "libsymfix_beta.so")
GUEST = {"sovrek_symfix": "/opt/fx/bin/sovrek_symfix", "libsymfix_alpha.so": "/opt/fx/lib/libsymfix_alpha.so",
         "libsymfix_beta.so": "/opt/fx/lib/libsymfix_beta.so"}


def json_docs(stdout):
    return [json.loads(line) for line in stdout.splitlines()]


def crashed_frames(doc):
    return [t for t in doc["threads"] if t["crashed"]][0]["frames"]


def function_address(path, fragment):
    return [a for a, _, n in functions(path) if fragment in n][0]


class EveryAddress(unittest.TestCase):
    def test_every_instruction_matches_llvm_symbolizer(self):
        for variant in ("dwarf4", "dwarf5"):
            frames, expected, inlined = [], [], 0
            for name in FILES:
                path = fixture(variant, name)
                addresses = every_instruction(path)
                frames += [(a, GUEST[name], None) for a in addresses]
                expected += oracle(path, addresses)
            ids = [(GUEST[n], build_id(fixture(variant, n))) for n in FILES]
            rc, out, err = run(["--json", "--sym", fixture(variant)], stdin=tombstone(frames, ids))
            self.assertEqual((rc, err), (0, ""))
            got = crashed_frames(json_docs(out)[0])
            self.assertEqual(len(got), len(frames))
            for frame, want in zip(got, expected):
                with self.subTest(variant=variant, pc=frame["pc"], file=frame["file"]):
                    self.assertEqual(frame["match"], "build_id")
                    self.assertIsNone(same_as_oracle(frame, want))
                    inlined += bool(frame["inlined"])
            # The forced inlining of the -O2 library is there to be seen.
            self.assertGreater(inlined, 0, variant)

    def test_text_lists_inlined_frames_innermost_first(self):
        path = fixture("dwarf5", "libsymfix_alpha.so")
        pc = [a for a in every_instruction(path) if len(oracle(path, [a])[0]) == 3][0]
        text = tombstone([(pc, GUEST["libsymfix_alpha.so"], "x")], [(GUEST["libsymfix_alpha.so"], build_id(path))])
        rc, out, _ = run(["--sym", fixture("dwarf5")], stdin=text)
        self.assertEqual(rc, 0)
        lines = out.splitlines()
        at = [i for i, l in enumerate(lines) if l.startswith("    #00 pc")][0]
        want = oracle(path, [pc])[0]
        self.assertRegex(lines[at + 1], r"^        fixture::detail::poke\(int\) at .*fixture_alpha\.cc:%d:%d \(inlined\)$"
                         % want[0][2:4])
        self.assertRegex(lines[at + 2], r"^        long fixture::detail::twice<long>\(long\) at .*:%d:%d \(inlined\)$"
                         % want[1][2:4])
        self.assertRegex(lines[at + 3], r"^        fixture::Holder<long>::crash\(long\) at .*:%d:%d$" % want[2][2:4])
        # Everything else is the input, unchanged.
        self.assertEqual([l for l in lines if not l.startswith("        ") or l.startswith("         ")],
                         text.splitlines())


class TempDir(unittest.TestCase):
    """A test with a scratch directory of its own, self.tmp."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)


class Matching(unittest.TestCase):
    def alpha_tombstone(self, bid=None, location=GUEST["libsymfix_alpha.so"], listed=None):
        path = fixture("dwarf5", "libsymfix_alpha.so")
        pcs = every_instruction(path)[::7]
        ids = [(listed or location, bid or build_id(path))]
        return tombstone([(pc, location, None) for pc in pcs], ids), oracle(path, pcs)

    def test_split_debug_file_is_found_by_build_id(self):
        text, expected = self.alpha_tombstone()
        rc, out, err = run(["--json", "--sym", fixture("split")], stdin=text)
        self.assertEqual((rc, err), (0, ""))
        for frame, want in zip(crashed_frames(json_docs(out)[0]), expected):
            self.assertEqual(frame["match"], "build_id")
            self.assertRegex(frame["symbol_file"], r"/\.build-id/[0-9a-f]{2}/[0-9a-f]+\.debug$")
            self.assertIsNone(same_as_oracle(frame, want))

    def test_other_build_is_refused_unless_allowed(self):
        beta = fixture("dwarf5", "libsymfix_beta.so")
        pc = function_address(beta, "Countdown") + 4
        text = tombstone([(pc, GUEST["libsymfix_beta.so"], None)], [(GUEST["libsymfix_beta.so"], build_id(beta))])
        rebuilt = fixture("rebuilt", "libsymfix_beta.so")
        self.assertNotEqual(build_id(rebuilt), build_id(beta))

        rc, out, _ = run(["--sym", fixture("rebuilt")], stdin=text)
        self.assertEqual(rc, 0)
        self.assertIn("        (not symbolized: %s has build id %s, the tombstone says %s; --allow-mismatch uses it)"
                      % (rebuilt, build_id(rebuilt), build_id(beta)), out.splitlines())
        self.assertNotIn("Countdown", out.split("backtrace:")[1].split("build id:")[0].split("\n", 2)[2])
        frame = crashed_frames(json_docs(run(["--json", "--sym", fixture("rebuilt")], stdin=text)[1])[0])[0]
        self.assertEqual((frame["match"], frame["function"], frame["symbol_file"]), ("mismatch_refused", None, rebuilt))

        rc, out, _ = run(["--allow-mismatch", "--sym", fixture("rebuilt")], stdin=text)
        self.assertIn("        (build id mismatch: %s has build id %s, the tombstone says %s)"
                      % (rebuilt, build_id(rebuilt), build_id(beta)), out.splitlines())
        frame = crashed_frames(json_docs(run(["--json", "--allow-mismatch", "--sym", fixture("rebuilt")], stdin=text)[1])[0])[0]
        self.assertEqual(frame["match"], "mismatch_allowed")
        self.assertRegex(frame["function"], r"^fixture::beta::Countdown<\d>::down")

    def test_library_inside_an_archive_is_found_by_build_id(self):
        lib = fixture("zip", "libsymzip.so")
        apk = "/data/app/com.sovrek.symfix-1/base.apk"
        pcs = every_instruction(lib)
        text = tombstone([(pc, apk + "!libsymzip.so", None) for pc in pcs], [(apk, build_id(lib))])
        # The archive itself sits in the symbol directory too: its name is no match for anything.
        rc, out, err = run(["--json", "--sym", fixture("zip")], stdin=text)
        self.assertEqual((rc, err), (0, ""))
        for frame, want in zip(crashed_frames(json_docs(out)[0]), oracle(lib, pcs)):
            self.assertEqual((frame["file"], frame["soname"], frame["match"], frame["symbol_file"]),
                             (apk, "libsymzip.so", "build_id", lib))
            self.assertIsNone(same_as_oracle(frame, want))

    def test_archive_entry_of_another_member_is_not_held_against_this_one(self):
        lib, alpha = fixture("zip", "libsymzip.so"), fixture("dwarf5", "libsymfix_alpha.so")
        apk = "/data/app/com.sovrek.symfix-1/base.apk"
        text = tombstone([(function_address(lib, "zip_entry"), apk + "!libsymzip.so", None),
                          (function_address(alpha, "alpha_entry"), apk + "!libsymfix_alpha.so", None)],
                         [(apk, build_id(lib))])
        rc, out, _ = run(["--json", "--sym", fixture("zip"), "--sym", fixture("dwarf5")], stdin=text)
        frames = crashed_frames(json_docs(out)[0])
        self.assertEqual([f["match"] for f in frames], ["build_id", "name"])
        self.assertEqual([f["function"] for f in frames], ["zip_entry", "alpha_entry"])

    def test_without_build_id_the_file_name_decides(self):
        alpha, beta = fixture("dwarf4", "libsymfix_alpha.so"), fixture("dwarf4", "libsymfix_beta.so")
        a, b = function_address(alpha, "alpha_entry"), function_address(beta, "beta_entry")
        # "unknown" in the list, a renamed path, and another thread's file that the list lacks.
        text = tombstone([(a, "/vendor/lib64/libsymfix_alpha.so", None)],
                         [("/vendor/lib64/libsymfix_alpha.so", "unknown")],
                         threads=[(4250, "worker", [(b, "/opt/fx/lib/libsymfix_beta.so", None)])])
        rc, out, _ = run(["--json", "--sym", fixture("dwarf4")], stdin=text)
        doc = json_docs(out)[0]
        self.assertEqual([t["name"] for t in doc["threads"]], ["crash-worker", "worker"])
        got = [(f["match"], f["function"]) for t in doc["threads"] for f in t["frames"]]
        self.assertEqual(got, [("name", "alpha_entry"), ("name", "beta_entry")])

    def test_frames_of_other_threads_are_symbolized_in_place(self):
        beta = fixture("dwarf5", "libsymfix_beta.so")
        pc = function_address(beta, "beta_entry") + 8
        text = tombstone([], [], threads=[(4250, "w1", [(pc, GUEST["libsymfix_beta.so"], "beta_entry+8")])])
        rc, out, _ = run(["--sym", fixture("dwarf5")], stdin=text)
        lines = out.splitlines()
        at = lines.index("pid: 4242, tid: 4250, name: w1  >>> /opt/fx/bin/sovrek_symfix <<<")
        frame_at = [i for i in range(at, len(lines)) if lines[i].startswith("    #00 pc")][0]
        self.assertRegex(lines[frame_at + 1], r"^        beta_entry at .*fixture_beta\.cc:\d+:\d+$")


class Input(TempDir):
    def test_a_function_without_line_rows_keeps_its_offset(self):
        alpha = fixture("dwarf5", "libsymfix_alpha.so")
        subprocess.run([os.environ.get("OBJCOPY", "aarch64-linux-gnu-objcopy"), "--remove-section", ".debug_line",
                        "--remove-section", ".debug_line_str", alpha, os.path.join(self.tmp, "libsymfix_alpha.so")],
                       check=True)
        pc = function_address(alpha, "alpha_entry") + 8
        text = tombstone([(pc, "/x/libsymfix_alpha.so", None)], [])
        rc, out, _ = run(["--sym", self.tmp], stdin=text)
        self.assertIn("        alpha_entry+8 (no line information)", out.splitlines())
        frame = crashed_frames(json_docs(run(["--json", "--sym", self.tmp], stdin=text)[1])[0])[0]
        self.assertEqual((frame["function"], frame["line"], frame["symbol_offset"]), ("alpha_entry", None, 8))

    def test_build_ids_in_upper_case_and_cr_line_ends(self):
        alpha = fixture("dwarf5", "libsymfix_alpha.so")
        pc = function_address(alpha, "alpha_entry") + 4
        text = tombstone([(pc, GUEST["libsymfix_alpha.so"], None)], [(GUEST["libsymfix_alpha.so"], build_id(alpha).upper())])
        rc, lf_out, err = run(["--sym", fixture("dwarf5")], stdin=text)
        self.assertEqual((rc, err), (0, ""))
        self.assertRegex(lf_out, r"\n        alpha_entry at .*fixture_alpha\.cc:\d+:\d+\n")
        doc = json_docs(run(["--json", "--sym", fixture("dwarf5")], stdin=text)[1])[0]
        self.assertEqual((crashed_frames(doc)[0]["build_id"], crashed_frames(doc)[0]["match"]), (build_id(alpha), "build_id"))
        # The same tombstone with CR-only line ends comes out the same, in its own line ends.
        p = subprocess.run([SYMBOLIZE, "--sym", fixture("dwarf5")], input=text.replace("\n", "\r").encode(),
                           capture_output=True)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(p.stdout, lf_out.replace("\n", "\r").encode())

    def test_a_build_id_that_is_not_hex_is_unknown_and_said_so(self):
        alpha = fixture("dwarf5", "libsymfix_alpha.so")
        pc = function_address(alpha, "alpha_entry") + 4
        text = tombstone([(pc, GUEST["libsymfix_alpha.so"], None)], [(GUEST["libsymfix_alpha.so"], "xyz" + build_id(alpha))])
        rc, out, err = run(["--json", "--sym", fixture("dwarf5")], stdin=text)
        self.assertEqual(rc, 0)
        self.assertEqual(err, "sovrek_symbolize: standard input: the build id of %s is not hex: 'xyz%s' (read as unknown)\n"
                         % (GUEST["libsymfix_alpha.so"], build_id(alpha)))
        frame = crashed_frames(json_docs(out)[0])[0]
        self.assertEqual((frame["build_id"], frame["match"], frame["function"]), (None, "name", "alpha_entry"))


class Sources(TempDir):
    def test_a_file_of_another_machine_is_refused(self):
        host_libc = "/usr/lib/x86_64-linux-gnu/libc.so.6"
        shutil.copy(host_libc, self.tmp)
        shutil.copy(fixture("dwarf5", "libsymfix_alpha.so"), self.tmp)
        alpha_pc = function_address(fixture("dwarf5", "libsymfix_alpha.so"), "alpha_entry") + 4
        text = tombstone([(0x2777c, "/apex/com.android.runtime/lib64/bionic/libc.so.6", "abort+12"),
                          (alpha_pc, "/x/libsymfix_alpha.so", None)], [])
        for extra in ([], ["--allow-mismatch"]):
            with self.subTest(extra=extra):
                rc, out, err = run(["--sym", self.tmp] + extra, stdin=text)
                self.assertEqual(rc, 0)
                self.assertIn("        (not symbolized: %s/libc.so.6 is for x86-64, the tombstone for AArch64)" % self.tmp,
                              out.splitlines())
                self.assertEqual(err, "sovrek_symbolize: %s/libc.so.6: built for x86-64, the tombstone is for AArch64 (not used)\n"
                                 % self.tmp)
                frames = crashed_frames(json_docs(run(["--json", "--sym", self.tmp] + extra, stdin=text)[1])[0])
                self.assertEqual([(f["match"], f["function"]) for f in frames],
                                 [("wrong_machine", None), ("name", "alpha_entry")])
        # The tombstone's ABI line decides: the aarch64 library is no match for an x86-64 one.
        rc, out, err = run(["--json", "--sym", self.tmp], stdin=text.replace("ABI: 'arm64'", "ABI: 'x86_64'"))
        self.assertEqual([f["match"] for f in crashed_frames(json_docs(out)[0])], ["name", "wrong_machine"])

    def test_no_source_and_files_not_found_are_said_once(self):
        text = tombstone([(0x10, "/x/liba.so", None), (0x14, "/x/liba.so", None), (0x18, "/x/libb.so", None)],
                         [("/x/libb.so", "0123abcd")])
        rc, out, err = run(["--json"], stdin=text)
        self.assertEqual(rc, 0)
        self.assertEqual(err, "sovrek_symbolize: no symbol source: give --sym DIR or --debuginfod URL (frames are not symbolized)\n")
        self.assertEqual([f["match"] for f in crashed_frames(json_docs(out)[0])], ["no_source"] * 3)
        rc, out, err = run(["--json", "--sym", self.tmp], stdin=text)
        self.assertEqual(rc, 0)
        self.assertEqual(err.splitlines(), ["sovrek_symbolize: /x/liba.so: no symbol file found",
                                            "sovrek_symbolize: /x/libb.so: no symbol file found for build id 0123abcd"])
        self.assertEqual([f["match"] for f in crashed_frames(json_docs(out)[0])], ["not_found"] * 3)

    def test_links_that_are_not_followed_are_said_once(self):
        os.makedirs(os.path.join(self.tmp, "sub"))
        shutil.copy(fixture("dwarf5", "libsymfix_alpha.so"), os.path.join(self.tmp, "sub"))
        for i in range(3):
            os.symlink(os.path.join(self.tmp, "sub"), os.path.join(self.tmp, "link%d" % i))
        os.symlink(os.path.join(self.tmp, "missing"), os.path.join(self.tmp, "sub", "dangling"))
        os.symlink(os.path.join(self.tmp, "sub", "libsymfix_alpha.so"), os.path.join(self.tmp, "libalias.so"))
        pc = function_address(fixture("dwarf5", "libsymfix_alpha.so"), "alpha_entry") + 4
        rc, out, err = run(["--json", "--sym", self.tmp], stdin=tombstone([(pc, "/x/libalias.so", None)], []))
        self.assertEqual(rc, 0)
        self.assertEqual(err.splitlines(), ["sovrek_symbolize: %s/link0: a symbolic link to a directory, not followed" % self.tmp,
                                            "sovrek_symbolize: %s: 3 more symbolic links not followed" % self.tmp])
        # A link to a file is followed.
        self.assertEqual(crashed_frames(json_docs(out)[0])[0]["function"], "alpha_entry")

    def test_version(self):
        rc, out, err = run(["--version"])
        self.assertEqual((rc, err), (0, ""))
        self.assertRegex(out.splitlines()[0], r"^sovrek_symbolize \(Sovrek\) \d+\.\d+\.\d+$")


class Capture(unittest.TestCase):
    def test_logcat_prefix_is_kept_on_every_line(self):
        alpha = fixture("dwarf5", "libsymfix_alpha.so")
        pcs = [function_address(alpha, "crash") + 0x20, function_address(alpha, "alpha_entry") + 8]
        bare = tombstone([(pc, GUEST["libsymfix_alpha.so"], None) for pc in pcs],
                         [(GUEST["libsymfix_alpha.so"], build_id(alpha))])
        prefixed = ["12-31 09:10:30.100  900  900 I ActivityManager: Process died"]
        for i, line in enumerate(bare.splitlines()):
            prefixed.append("12-31 09:10:%02d.%03d  108  108 F DEBUG   : %s" % (30 + i // 50, i % 1000, line))
            if i == 12:
                prefixed.append("12-31 09:10:30.500 11900 11901 W Other   :     #05 pc 0000000000000010  /x.so")
        text = "\n".join(prefixed) + "\n"
        rc, plain_out, _ = run(["--sym", fixture("dwarf5")], stdin=bare)
        rc2, out, _ = run(["--sym", fixture("dwarf5")], stdin=text)
        self.assertEqual((rc, rc2), (0, 0))
        out_lines = out.splitlines()
        # The input comes out unchanged, in order, and every added line carries its frame's prefix.
        self.assertEqual([l for l in out_lines if l in prefixed], prefixed)
        added = [l for l in out_lines if l not in prefixed]
        self.assertEqual(len(added), len([l for l in plain_out.splitlines() if l not in bare.splitlines()]))
        for line in added:
            self.assertRegex(line, r"^12-31 09:10:\d\d\.\d{3}  108  108 F DEBUG   :         \S")
        stripped = [re.sub(r"^.*? F DEBUG   : ", "", l) for l in out_lines if " F DEBUG   : " in l]
        self.assertEqual(stripped, plain_out.splitlines())

    def test_every_crash_of_an_input_gets_its_own_document(self):
        alpha = fixture("dwarf5", "libsymfix_alpha.so")
        one = tombstone([(function_address(alpha, "alpha_entry"), GUEST["libsymfix_alpha.so"], None)],
                        [(GUEST["libsymfix_alpha.so"], build_id(alpha))])
        rc, out, _ = run(["--json", "--sym", fixture("dwarf5"), "-"], stdin=one + one)
        self.assertEqual(rc, 0)
        self.assertEqual(len(json_docs(out)), 2)


class Json(unittest.TestCase):
    def test_documents_validate_against_the_schema(self):
        import jsonschema  # Debian's python3-jsonschema
        with open(SCHEMA) as f:
            validator = jsonschema.Draft7Validator(json.load(f))
        beta, rebuilt = fixture("dwarf5", "libsymfix_beta.so"), fixture("rebuilt", "libsymfix_beta.so")
        alpha = fixture("dwarf5", "libsymfix_alpha.so")
        inlined_pc = [a for a in every_instruction(alpha) if len(oracle(alpha, [a])[0]) == 3][0]
        texts = [
            tombstone([(inlined_pc, GUEST["libsymfix_alpha.so"], "crash+4"),
                       (function_address(beta, "beta_entry"), GUEST["libsymfix_beta.so"], None),
                       (function_address(beta, "beta_entry"), "/system/lib64/libsymfix_beta.so", None),
                       (0x600, GUEST["sovrek_symfix"], None),
                       (0x10, "<anonymous:0000ffff00000000>", None), (0, "<unknown>", None),
                       (0x2777c, "/usr/lib/aarch64-linux-gnu/libc.so.6", "abort+12")],
                      [(GUEST["libsymfix_alpha.so"], build_id(alpha)), (GUEST["libsymfix_beta.so"], build_id(beta)),
                       ("/system/lib64/libsymfix_beta.so", "00112233"), (GUEST["sovrek_symfix"], "unknown")],
                      signal="signal 6 (SIGABRT), code -6 (SI_TKILL from pid 12, uid 0), fault addr --------",
                      abort="bad \"thing\"\ttab \xe9",
                      threads=[(9, "other", [(function_address(beta, "down"), GUEST["libsymfix_beta.so"], None)])]),
            open(os.path.join(os.path.dirname(__file__), "tombstones", "chain.txt")).read(),
            "    #00 pc 0000000000001234  /a.so\n",
        ]
        docs = []
        for text in texts:
            for extra in ([], ["--allow-mismatch"]):
                rc, out, _ = run(["--json", "--sym", fixture("dwarf5"), "--sym", fixture("rebuilt")] + extra, stdin=text)
                self.assertEqual(rc, 0)
                docs += json_docs(out)
        # A symbol-table-only hit: the stripped copy alone.
        rc, out, _ = run(["--json", "--sym", fixture("split", "libsymfix_alpha.so").rsplit("/", 1)[0] + "/.build-id/.."],
                         stdin=texts[0])
        docs += json_docs(out)
        matches = set()
        for doc in docs:
            errors = sorted(validator.iter_errors(doc), key=str)
            self.assertEqual(errors, [], json.dumps(doc)[:400])
            matches |= {f["match"] for t in doc["threads"] for f in t["frames"]}
        self.assertLessEqual({"build_id", "name", "mismatch_refused", "mismatch_allowed", "no_file", "not_found"}, matches)
        self.assertEqual(docs[0]["abort_message"], "bad \"thing\"\ttab \xe9")
        self.assertEqual(docs[0]["signal"]["sender_pid"], 12)


class Sections(unittest.TestCase):
    """The sections a tombstone gains with spare_option bits 2 to 5 (cause, memory near the
    registers, the log tail, the fault marker in the memory map), in the forms the dumper writes."""

    def test_passed_through_in_text_and_read_into_json(self):
        import jsonschema
        with open(os.path.join(os.path.dirname(__file__), "tombstones", "sections.txt")) as f:
            text = f.read()
        rc, out, err = run(["--sym", fixture("dwarf5")], stdin=text)
        self.assertEqual((rc, err), (0, "sovrek_symbolize: /opt/app/lib/libspin.so: no symbol file found\n"))
        added = [l for l in out.splitlines() if l.startswith("        ") and not l.startswith("         ")]
        self.assertEqual([l for l in out.splitlines() if l not in added], text.splitlines())
        self.assertRegex(added[0], r"^        \S.* at .*fixture_alpha\.cc:\d+:\d+")
        rc, out, err = run(["--json", "--sym", fixture("dwarf5")], stdin=text)
        doc = json_docs(out)[0]
        with open(SCHEMA) as f:
            self.assertEqual(list(jsonschema.Draft7Validator(json.load(f)).iter_errors(doc)), [])
        self.assertEqual(doc["cause"], "null pointer dereference")
        self.assertEqual([(b["register"], b["map"], b["address"]) for b in doc["memory_near"]],
                         [("x1", "/opt/fx/lib/libsymfix_alpha.so (deleted)", "0x0000ffffa69905e0"),
                          ("x3", "[anon:scudo:primary]", "0x0000aaaae93c1ff0"),
                          ("sp", None, "0x0000ffffc1835b60")])
        self.assertEqual(bytes.fromhex(doc["memory_near"][0]["bytes"])[20:], b"hello world\n")
        self.assertEqual(bytes.fromhex(doc["memory_near"][1]["bytes"])[16:24], b"HGFEDCBA")
        self.assertEqual(doc["memory_near"][2]["bytes"], "0100000000000000")
        self.assertEqual(doc["log"]["buffer"], "main")
        self.assertEqual([(l["pid"], l["tid"], l["priority"], l["tag"], l["message"]) for l in doc["log"]["lines"]],
                         [(181, 183, "I", "demo", "starting worker 3"),
                          (181, 182, "W", "libzelk", "queue: full: dropping 2 lines"),
                          (12345, 12346, "E", "averylongtag", "value: 3")])
        self.assertEqual(doc["fault_in_maps"], {"where": "before", "map_line": None, "address": "0x0000000000000000"})
        self.assertEqual([t["name"] for t in doc["threads"]], ["worker", "spin-1"])
        # Without the sections every field is there, empty.
        rc, out, err = run(["--json"], stdin=tombstone([(0x10, "/a.so", None)], []))
        doc = json_docs(out)[0]
        self.assertEqual((doc["cause"], doc["memory_near"], doc["log"], doc["fault_in_maps"]), (None, [], None, None))


class Signature(unittest.TestCase):
    def crash(self, entry_offset=8, fault="0x0", sp="0000ffffc1835b80", top="crash", args=()):
        alpha, symfix = fixture("dwarf5", "libsymfix_alpha.so"), fixture("dwarf5", "sovrek_symfix")
        frames = [(0x2777c, "/usr/lib/aarch64-linux-gnu/libc.so.6", "raise+12"),
                  (0x1000, "/usr/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1", None),
                  (function_address(alpha, top) + (0x20 if top == "crash" else 4), GUEST["libsymfix_alpha.so"], None),
                  (function_address(alpha, "alpha_entry") + entry_offset, GUEST["libsymfix_alpha.so"], None),
                  (function_address(symfix, "main") + 0x40, GUEST["sovrek_symfix"], None)]
        text = tombstone(frames, [(GUEST["libsymfix_alpha.so"], build_id(alpha)), (GUEST["sovrek_symfix"], build_id(symfix))],
                         signal="signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr " + fault,
                         registers=["    sp  %s  lr  0000ffffa6990684  pc  0000ffffa6990660" % sp])
        rc, out, err = run(["--signature", "--sym", fixture("dwarf5")] + list(args), stdin=text)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(out.splitlines()), 1)
        rc, doc, _ = run(["--json", "--sym", fixture("dwarf5")] + list(args), stdin=text)
        self.assertEqual(json.loads(doc)["signature"], out.strip(), "--json and --signature agree")
        return out.strip()

    def test_same_place_same_signature_one_function_away_another(self):
        # raise is irrelevant, the loader's frame is skipped with its module, and the innermost
        # source frame names the site: poke, inlined into Holder<long>::crash.
        base = self.crash()
        self.assertRegex(base, r"^[0-9a-f]{16} fixture::detail::poke$")
        # Other absolute addresses (another layout), another instruction of the same caller.
        self.assertEqual(self.crash(fault="0x7f001234", sp="0000ffffe0000000", entry_offset=12), base)
        self.assertNotEqual(self.crash(top="alpha_entry"), base)

    def test_rules_file(self):
        tmp = tempfile.mkdtemp()
        try:
            rules = os.path.join(tmp, "rules.json")
            # poke as a prefix frame: the next frames join it (inlined ones count as frames, with
            # their template arguments collapsed), up to the first frame that is not a prefix.
            with open(rules, "w") as f:
                json.dump({"version": 7, "irrelevant": ["raise"], "prefix": ["fixture::detail::*"],
                           "irrelevant_modules": ["ld-linux*"]}, f)
            line = self.crash(args=["--rules", rules])
            self.assertRegex(line, r"^[0-9a-f]{16} fixture::detail::poke \| fixture::detail::twice<T> \| "
                                   r"fixture::Holder<T>::crash$")
            for bad, message in (("[]", "not a JSON object"), ('{"prefix": []}', "version"),
                                 ('{"version": 1, "prefix": "memcpy"}', "not a list"),
                                 ('{"version": 1, "prefx": []}', "unknown key")):
                with open(rules, "w") as f:
                    f.write(bad)
                rc, _, err = run(["--signature", "--rules", rules], stdin="")
                self.assertEqual(rc, 2, bad)
                self.assertIn(message, err)
        finally:
            shutil.rmtree(tmp)


class Errors(TempDir):
    def test_inputs_and_usage(self):
        good = os.path.join(self.tmp, "good.txt")
        with open(good, "w") as f:
            f.write(tombstone([(0x10, "/a.so", None)], []))
        empty = os.path.join(self.tmp, "note.txt")
        with open(empty, "w") as f:
            f.write("no crash here\n")
        missing = os.path.join(self.tmp, "missing.txt")
        big = os.path.join(self.tmp, "big.txt")
        with open(big, "w") as f:
            f.truncate((64 << 20) + 1)
        cases = [
            ("input over the limit", [big], 1, r"^sovrek_symbolize: cannot read '.*big\.txt': larger than the input limit of 67108864 bytes"),
            ("missing input", [missing], 1, r"^sovrek_symbolize: cannot read '%s': No such file or directory$" % missing),
            ("directory as input", [self.tmp], 1, r"^sovrek_symbolize: cannot read '.*': Is a directory$"),
            ("no tombstone", [empty], 1, r"^sovrek_symbolize: .*note\.txt: no tombstone found$"),
            ("one good input of two", [good, missing], 1, r"No such file"),
            ("--sym missing", ["--sym", missing, good], 2, r"^sovrek_symbolize: --sym '.*': No such file or directory$"),
            ("--sym not a directory", ["--sym", good, good], 2, r"Not a directory"),
            ("unknown option", ["--frobnicate", good], 2, r"unrecognized option '--frobnicate'"),
            ("argument missing", ["--sym"], 2, r"option '--sym' requires an argument"),
            ("flag with a value", ["--json=1", good], 2, r"takes no argument"),
            ("two output modes", ["--json", "--signature", good], 2, r"cannot be combined"),
        ]
        for description, args, status, message in cases:
            with self.subTest(description):
                rc, out, err = run(args)
                self.assertEqual(rc, status, err)
                self.assertTrue(re.search(message, err, re.M), err)
                if status == 2:
                    self.assertEqual(out, "")
        rc, out, _ = run([empty])
        self.assertEqual(out, "no crash here\n")
        rc, out, _ = run([good, missing])
        self.assertIn("    #00 pc 0000000000000010  /a.so", out)
        rc, out, _ = run(["--help"])
        self.assertEqual(rc, 0)
        self.assertIn("--sym DIR", out)

    def test_damaged_symbol_files_are_reported_and_skipped(self):
        alpha, beta = fixture("dwarf5", "libsymfix_alpha.so"), fixture("dwarf5", "libsymfix_beta.so")
        truncated_dir, dwarf_dir = os.path.join(self.tmp, "truncated"), os.path.join(self.tmp, "dwarf")
        os.makedirs(truncated_dir)
        os.makedirs(dwarf_dir)
        with open(alpha, "rb") as f:
            image = bytearray(f.read())
        with open(os.path.join(truncated_dir, "libsymfix_alpha.so"), "wb") as f:
            f.write(image[:len(image) // 2])
        with open(os.path.join(truncated_dir, "not-elf.so"), "wb") as f:
            f.write(b"\x7fELF" + b"\xff" * 60)
        with open(os.path.join(truncated_dir, "README"), "w") as f:
            f.write("not a symbol file\n")
        shutil.copy(beta, truncated_dir)
        # Garbage over .debug_info: the ELF is sound, its DWARF is not.
        offset, size = section(alpha, ".debug_info")
        image[offset:offset + size] = b"\xff" * size
        with open(os.path.join(dwarf_dir, "libsymfix_alpha.so"), "wb") as f:
            f.write(image)
        a_pc = function_address(alpha, "alpha_entry") + 4
        b_pc = function_address(beta, "beta_entry") + 4
        text = tombstone([(a_pc, GUEST["libsymfix_alpha.so"], None), (b_pc, GUEST["libsymfix_beta.so"], None)],
                         [(GUEST["libsymfix_alpha.so"], build_id(alpha)), (GUEST["libsymfix_beta.so"], build_id(beta))])

        rc, out, err = run(["--json", "--sym", truncated_dir], stdin=text)
        self.assertEqual(rc, 0)
        self.assertRegex(err, r"(?m)^sovrek_symbolize: .*/truncated/libsymfix_alpha\.so: truncated or corrupt ELF file: .* \(skipped\)$")
        self.assertRegex(err, r"(?m)^sovrek_symbolize: .*/not-elf\.so: .*\(skipped\)$")
        self.assertNotIn("README", err)
        frames = crashed_frames(json_docs(out)[0])
        self.assertEqual([f["match"] for f in frames], ["not_found", "build_id"])
        self.assertEqual(frames[1]["function"], "beta_entry")

        rc, out, err = run(["--json", "--sym", dwarf_dir], stdin=text)
        self.assertEqual(rc, 0)
        self.assertRegex(err, r"(?m)^sovrek_symbolize: .*/dwarf/libsymfix_alpha\.so: .*DWARF")
        frame = crashed_frames(json_docs(out)[0])[0]
        # The symbol table still names the function.
        self.assertEqual((frame["match"], frame["function"], frame["line"]), ("build_id", "alpha_entry", None))


class Resources(unittest.TestCase):
    """A run over more symbol files than descriptors: the open files are bounded, and a frame that
    cannot be symbolized for want of descriptors is an error of the run."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        alpha = fixture("dwarf5", "libsymfix_alpha.so")
        for i in range(300):
            shutil.copy(alpha, os.path.join(cls.tmp, "lib%03d.so" % i))
        pc = function_address(alpha, "alpha_entry") + 4
        cls.text = tombstone([(pc, "/x/lib%03d.so" % i, None) for i in range(300)], [])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def run_limited(self, descriptors):
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
        p = subprocess.run([SYMBOLIZE, "--json", "--sym", self.tmp], input=self.text, capture_output=True, text=True,
                           preexec_fn=limit, timeout=120)
        functions = [f["function"] for d in json_docs(p.stdout) for f in crashed_frames(d)]
        return p.returncode, functions, p.stderr

    def test_more_files_than_descriptors(self):
        rc, functions, err = self.run_limited(16)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(functions, ["alpha_entry"] * 300)

    def test_no_descriptor_left_is_an_error(self):
        import resource
        worker = BatchWorker(["--sym", self.tmp])
        self.addCleanup(worker.kill)
        # The index is built; from now on no descriptor is left beyond the standard streams.
        self.assertEqual(worker.request("")["status"], 1)
        hard = resource.prlimit(worker.process.pid, resource.RLIMIT_NOFILE)[1]
        resource.prlimit(worker.process.pid, resource.RLIMIT_NOFILE, (3, hard))
        reply = worker.request(self.text)
        self.assertEqual((reply["status"], reply["error"]),
                         (1, "300 frames not symbolized for want of descriptors or memory"))
        self.assertEqual([f["function"] for f in crashed_frames(reply["crashes"][0])], [None] * 300)
        resource.prlimit(worker.process.pid, resource.RLIMIT_NOFILE, (64, hard))
        reply = worker.request(self.text)
        self.assertEqual(reply["status"], 0)
        self.assertEqual([f["function"] for f in crashed_frames(reply["crashes"][0])], ["alpha_entry"] * 300)
        rc, _, err = worker.finish()
        self.assertEqual(rc, 0)
        self.assertRegex(err, r"(?m)^sovrek_symbolize: .*/lib000\.so: cannot open: Too many open files \(frames not symbolized\)$")


class Batch(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.workers = []

    def tearDown(self):
        for worker in self.workers:
            worker.kill()
        shutil.rmtree(self.tmp)

    def worker(self, args, env=None):
        worker = BatchWorker(args, env)
        self.workers.append(worker)
        return worker

    def alpha(self, bid=None, location=GUEST["libsymfix_alpha.so"]):
        path = fixture("dwarf5", "libsymfix_alpha.so")
        pcs = [function_address(path, "alpha_entry") + 4, function_address(path, "crash") + 0x20]
        return tombstone([(pc, location, None) for pc in pcs], [(location, bid or build_id(path))])

    def test_each_request_is_answered_as_that_input_alone(self):
        two_crashes = self.alpha() + self.alpha()
        worker = self.worker(["--sym", fixture("dwarf5")])
        reply = worker.request(two_crashes)
        rc, out, _ = run(["--json", "--sym", fixture("dwarf5")], stdin=two_crashes)
        self.assertEqual(rc, 0)
        self.assertEqual(reply, {"status": 0, "crashes": json_docs(out), "sources_complete": True})
        self.assertEqual(len(reply["crashes"]), 2)
        self.assertEqual(worker.request("no crash here\n"),
                         {"status": 1, "error": "no tombstone found", "crashes": [], "sources_complete": True})
        self.assertEqual(worker.request(b"")["status"], 1)
        # Raw bytes and a count that a line end does not follow: the request is exactly N bytes.
        reply = worker.request(b"    #00 pc 0000000000001234  /a\xff\x1b.so")
        self.assertEqual((reply["status"], reply["crashes"][0]["threads"][0]["frames"][0]["location"]),
                         (0, "/a\ufffd\u001b.so"))
        # The file is named escaped, as every text of a tombstone is on standard error.
        self.assertEqual(worker.finish(), (0, "", "sovrek_symbolize: /a\\377\\033.so: no symbol file found\n"))

    def test_broken_requests_end_the_worker_with_status_2(self):
        cases = [
            ("count not a number", b"12x\n", r"malformed count line"),
            ("empty count line", b"\n", r"malformed count line"),
            ("count over the input limit", b"%d\n" % (64 << 20 | 1), r"over the input limit of 67108864 bytes"),
            ("count of 30 digits", b"9" * 30 + b"\n", r"malformed count line|over the input limit"),
            ("end of input inside the bytes", b"10\nabc", r"end of input inside a request \(3 of 10 bytes\)"),
            ("end of input inside the count", b"12", r"end of input inside a request"),
        ]
        for description, data, message in cases:
            with self.subTest(description):
                worker = self.worker([])
                reply = worker.request(self.alpha())
                self.assertEqual(reply["status"], 0)
                worker.send(data)
                rc, out, err = worker.finish()
                self.assertEqual(rc, 2)
                lines = out.splitlines()
                self.assertEqual(len(lines), 1, out)
                reply = json.loads(lines[0])
                self.assertEqual(set(reply), {"status", "error"})
                self.assertEqual(reply["status"], 2)
                self.assertRegex(reply["error"], message)
                self.assertRegex(err, message)
        rc, out, err = run(["--batch", "--json"])
        self.assertEqual((rc, out), (2, ""))
        rc, out, err = run(["--batch", "x.txt"])
        self.assertEqual((rc, out), (2, ""))

    def test_a_symbol_file_gone_after_indexing_is_skipped(self):
        """Not a shortage of descriptors: the file is said and skipped, the request succeeds."""
        shutil.copy(fixture("dwarf5", "libsymfix_alpha.so"), self.tmp)
        worker = self.worker(["--sym", self.tmp])
        self.assertEqual(worker.request("")["status"], 1)  # the index is built
        os.remove(os.path.join(self.tmp, "libsymfix_alpha.so"))
        reply = worker.request(self.alpha())
        self.assertEqual((reply["status"], reply.get("error")), (0, None))
        self.assertEqual([(f["match"], f["function"]) for f in crashed_frames(reply["crashes"][0])],
                         [("build_id", None)] * 2)
        rc, _, err = worker.finish()
        self.assertEqual((rc, err), (0, "sovrek_symbolize: %s/libsymfix_alpha.so: cannot read: No such file or "
                                        "directory (skipped)\n" % self.tmp))

    def test_a_failed_server_is_asked_again_after_the_back_off(self):
        alpha = fixture("dwarf5", "libsymfix_alpha.so")
        server = FakeDebuginfod({build_id(alpha): alpha})
        self.addCleanup(server.stop)
        env = {"DEBUGINFOD_CACHE_PATH": os.path.join(self.tmp, "cache"), "DEBUGINFOD_TIMEOUT": "5"}
        worker = self.worker(["--debuginfod", server.url, "--retry-after", "3"], env)
        # Nothing listens yet: the frames' source could not be reached, which is not "none".
        reply = worker.request(self.alpha())
        frames = crashed_frames(reply["crashes"][0])
        self.assertEqual([f["match"] for f in frames], ["source_unavailable"] * 2)
        self.assertFalse(reply["sources_complete"])
        server.start()
        reply = worker.request(self.alpha())
        self.assertFalse(reply["sources_complete"])
        self.assertEqual(server.requests, [], "asked again within the back-off")
        time.sleep(3.2)
        reply = worker.request(self.alpha())
        self.assertTrue(reply["sources_complete"])
        frames = crashed_frames(reply["crashes"][0])
        self.assertEqual([(f["match"], f["from_debuginfod"]) for f in frames], [("build_id", True)] * 2)
        self.assertEqual([f["function"] for f in frames], ["alpha_entry", "fixture::Holder<long>::crash(long)"])
        # An id the server does not have is "none" from every source: complete, not found.
        reply = worker.request(self.alpha("00" * 20, "/opt/fx/lib/libnone.so"))
        self.assertTrue(reply["sources_complete"])
        self.assertEqual([f["match"] for f in crashed_frames(reply["crashes"][0])], ["not_found"] * 2)
        rc, _, err = worker.finish()
        self.assertEqual(rc, 0)


def section(path, name):
    import subprocess
    out = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.replace("[ ", "[").split()
        if len(parts) > 5 and parts[1] == name:
            return int(parts[4], 16), int(parts[5], 16)
    raise AssertionError(name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
