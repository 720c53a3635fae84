#!/usr/bin/env python3
"""Symbol files fetched by build id from Debian's debuginfod server, started by this test on a
loopback port over a fixture directory and stopped by it; fetched files stay in the cache."""
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

from symtest import (fixture, run, build_id, every_instruction, oracle, same_as_oracle, tombstone, functions,
                     FakeDebuginfod, BatchWorker, with_build_id)

DEBUGINFOD = os.environ.get("DEBUGINFOD") or shutil.which("debuginfod")
ALPHA, BETA = "/opt/fx/lib/libsymfix_alpha.so", "/opt/fx/lib/libsymfix_beta.so"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Debuginfod(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not DEBUGINFOD:
            raise AssertionError("debuginfod is not installed (scripts/install-deps.sh installs it)")
        cls.tmp = tempfile.mkdtemp()
        served = os.path.join(cls.tmp, "served")
        os.makedirs(served)
        # The split debug file of alpha and the whole beta: the server indexes both by build id.
        split = fixture("split", ".build-id")
        for root, _, names in os.walk(split):
            for name in names:
                shutil.copy(os.path.join(root, name), served)
        shutil.copy(fixture("dwarf5", "libsymfix_beta.so"), served)
        cls.alpha_id = build_id(fixture("dwarf5", "libsymfix_alpha.so"))
        cls.beta_id = build_id(fixture("dwarf5", "libsymfix_beta.so"))
        cls.server = None
        for _ in range(5):
            port = free_port()
            log = open(os.path.join(cls.tmp, "server.log"), "w")
            server = subprocess.Popen([DEBUGINFOD, "-F", "-p", str(port), "-d", os.path.join(cls.tmp, "db.sqlite"),
                                       "-t", "0", "-g", "0", "-c", "1", served],
                                      stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            cls.url = "http://127.0.0.1:%d" % port
            if cls.wait_for_scan(server):
                cls.server = server
                break
            cls.stop(server)
        if cls.server is None:
            raise AssertionError("debuginfod did not come up: " + open(os.path.join(cls.tmp, "server.log")).read()[-2000:])
        cls.env = {"DEBUGINFOD_CACHE_PATH": os.path.join(cls.tmp, "cache"), "DEBUGINFOD_TIMEOUT": "10",
                   "no_proxy": "127.0.0.1,localhost", "http_proxy": "", "HTTP_PROXY": ""}

    @classmethod
    def wait_for_scan(cls, server, seconds=60):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        deadline = time.time() + seconds
        while time.time() < deadline and server.poll() is None:
            try:
                for bid, kind in ((cls.alpha_id, "debuginfo"), (cls.beta_id, "debuginfo")):
                    opener.open("%s/buildid/%s/%s" % (cls.url, bid, kind), timeout=5).read()
                return True
            except OSError:
                time.sleep(0.2)
        return False

    @staticmethod
    def stop(server):
        if server is not None and server.poll() is None:
            server.terminate()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()

    @classmethod
    def tearDownClass(cls):
        cls.stop(cls.server)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def tombstone(self):
        alpha = fixture("dwarf5", "libsymfix_alpha.so")
        pcs = every_instruction(alpha)[::5]
        text = tombstone([(pc, ALPHA, None) for pc in pcs] + [(every_instruction(fixture("dwarf5", "libsymfix_beta.so"))[3], BETA, None)],
                         [(ALPHA, self.alpha_id), (BETA, self.beta_id)])
        return text, oracle(alpha, pcs)

    def check(self, out, expected, cache):
        frames = [t for t in json.loads(out.splitlines()[0])["threads"] if t["crashed"]][0]["frames"]
        for frame, want in zip(frames, expected):
            self.assertEqual((frame["match"], frame["from_debuginfod"]), ("build_id", True), frame)
            self.assertTrue(frame["symbol_file"].startswith(cache), frame["symbol_file"])
            self.assertIsNone(same_as_oracle(frame, want))
        self.assertRegex(frames[-1]["function"], r"^fixture::beta::|^beta_entry")

    def test_fetched_by_build_id_and_cached(self):
        text, expected = self.tombstone()
        cache = self.env["DEBUGINFOD_CACHE_PATH"]
        # Only a stripped copy is at hand: the server's DWARF is fetched anyway.
        stripped = os.path.join(self.tmp, "stripped")
        os.makedirs(stripped, exist_ok=True)
        shutil.copy(fixture("split", "libsymfix_alpha.so"), stripped)
        rc, out, err = run(["--json", "--debuginfod", self.url, "--sym", stripped], stdin=text, env=self.env)
        self.assertEqual((rc, err), (0, ""))
        self.check(out, expected, cache)
        # The environment's convention names the same server.
        rc, out, err = run(["--json"], stdin=text, env=dict(self.env, DEBUGINFOD_URLS=self.url))
        self.assertEqual((rc, err), (0, ""))
        self.check(out, expected, cache)
        # A build id the server does not have is just not found.
        rc, out, err = run(["--json", "--debuginfod", self.url], env=self.env,
                           stdin=tombstone([(0x10, "/x/libnone.so", None)], [("/x/libnone.so", "00" * 20)]))
        self.assertEqual(rc, 0)
        self.assertEqual(json.loads(out)["threads"][0]["frames"][0]["match"], "not_found")

        # With the server gone the cache still answers.
        self.stop(self.server)
        rc, out, err = run(["--json", "--debuginfod", self.url], stdin=text, env=self.env)
        self.assertEqual((rc, err), (0, ""))
        self.check(out, expected, cache)


class Bounds(unittest.TestCase):
    """What a server can do to a run, against a stand-in server on a loopback port: every limit
    holds, every failure is said once and is not cached."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.cache = os.path.join(self.tmp, "cache")
        self.alpha = fixture("dwarf5", "libsymfix_alpha.so")
        self.pc = [a for a, _, n in functions(self.alpha) if n == "alpha_entry"][0] + 4
        self.env = {"DEBUGINFOD_CACHE_PATH": self.cache, "DEBUGINFOD_TIMEOUT": "2",
                    "no_proxy": "127.0.0.1,localhost", "http_proxy": "", "HTTP_PROXY": ""}
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.tmp)

    def server(self, files=None, behave=None):
        server = FakeDebuginfod(files)
        if behave:
            server.behave = behave
        self.servers.append(server.start())
        return server

    def ids(self, count, base=0):
        return ["%040x" % (0x5eed << 144 | base + i) for i in range(count)]

    def text(self, ids):
        return tombstone([(self.pc, "/x/lib%d.so" % i, None) for i in range(len(ids))],
                         [("/x/lib%d.so" % i, bid) for i, bid in enumerate(ids)])

    def served(self, ids):
        d = os.path.join(self.tmp, "served")
        os.makedirs(d, exist_ok=True)
        return {bid: with_build_id(self.alpha, bid, os.path.join(d, bid)) for bid in ids}

    def symbolize(self, text, urls, *extra):
        args = ["--json"] + ["--debuginfod=" + u for u in urls] + list(extra)
        start = time.monotonic()
        rc, out, err = run(args, stdin=text, env=self.env)
        frames = [f for line in out.splitlines() for t in json.loads(line)["threads"] for f in t["frames"]]
        return rc, [f["match"] for f in frames], err, time.monotonic() - start

    def cache_files(self):
        found = []
        for root, dirs, names in os.walk(self.cache):
            found += [os.path.join(root, n) for n in names] + [os.path.join(root, d) for d in dirs]
        return sorted(found)

    def test_a_hanging_server_costs_one_timeout(self):
        ids = self.ids(8)
        hang = self.server(behave=lambda bid, kind: ("hang", 30))
        rc, matches, err, took = self.symbolize(self.text(ids), [hang.url])
        self.assertEqual(rc, 0)
        self.assertEqual(matches, ["source_unavailable"] * 8)
        self.assertLess(took, 2 * 2 + 1.5)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertRegex(err, r"^sovrek_symbolize: %s: build id [0-9a-f]+: no answer within 2 s .*\(not asked again in this run\)\n$"
                         % re.escape(hang.url))
        # Files that --sym holds with DWARF are not asked for.
        hang.requests.clear()
        local = os.path.join(self.tmp, "local")
        os.makedirs(local)
        for bid, path in self.served(ids).items():
            shutil.copy(path, os.path.join(local, "lib%d.so" % ids.index(bid)))
        rc, matches, err, took = self.symbolize(self.text(ids), [hang.url], "--sym", local)
        self.assertEqual((rc, matches, err, hang.requests), (0, ["build_id"] * 8, "", []))
        self.assertLess(took, 2)

    def test_a_tombstone_of_a_thousand_made_up_ids(self):
        server = self.server()
        ids = self.ids(1000) + ["0123", "00" * 65]  # too short, too long: never asked
        rc, matches, err, _ = self.symbolize(self.text(ids), [server.url])
        self.assertEqual(rc, 0)
        asked = sorted({r.split("/")[2] for r in server.requests})
        self.assertEqual(asked, sorted(ids[:64]))
        self.assertEqual(len(server.requests), 128)  # debuginfo, then executable
        self.assertEqual(matches, ["not_found"] * 64 + ["source_unavailable"] * 936 + ["not_found"] * 2)
        self.assertIn("sovrek_symbolize: debuginfod: 936 more build ids not asked (at most 64 per tombstone)", err)
        self.assertEqual(self.cache_files(), [])

    def test_answers_that_are_not_used_are_said_once_and_not_cached(self):
        ids = self.ids(6)
        files = self.served(ids)
        size = os.path.getsize(files[ids[0]])
        answers = {ids[0]: ("cut", size // 2), ids[1]: ("body", b"<html>not found</html>"),
                   ids[2]: ("body", b"\x7fELF" + b"\0" * 100), ids[3]: ("status", 500)}

        def behave(bid, kind):
            return answers.get(bid)
        hostile = self.server(files, behave)
        for n, (bid, message, match) in enumerate([
                (ids[1], r"the answer is not an ELF file", "not_found"),
                (ids[2], r"the answer is not usable, damaged", "not_found"),
                (ids[0], r"the transfer was cut off after %d bytes \(nothing kept\)" % (size // 2), "source_unavailable"),
                (ids[3], r"HTTP status 500", "source_unavailable")]):
            with self.subTest(message):
                text = self.text([bid]) + self.text([bid])
                rc, matches, err, _ = self.symbolize(text, [hostile.url])
                self.assertEqual(rc, 0)
                self.assertEqual(len(re.findall(message, err)), 1, err)
                self.assertEqual(matches[0], match)
                self.assertEqual(self.cache_files(), [], "left in the cache")
        # The server failed on the last two: a run asks it once, however many tombstones follow.
        hostile.requests.clear()
        rc, matches, err, _ = self.symbolize(self.text([ids[3]]) + self.text([ids[4]]) + self.text([ids[5]]),
                                             [hostile.url])
        self.assertEqual(matches, ["source_unavailable"] * 3)
        self.assertEqual(len(hostile.requests), 1)
        # No negative entry: a healthy server now gives the file that was cut off.
        healthy = self.server(files)
        rc, matches, err, _ = self.symbolize(self.text([ids[0]]), [healthy.url])
        self.assertEqual((rc, matches, err), (0, ["build_id"], ""))
        self.assertEqual(self.cache_files(), sorted([os.path.join(self.cache, ids[0]),
                                                     os.path.join(self.cache, ids[0], "debuginfo")]))

    def test_size_limit_and_cache_limit(self):
        ids = self.ids(40)
        files = self.served(ids)
        size = os.path.getsize(files[ids[0]])
        big = self.server(files)
        env = dict(self.env, DEBUGINFOD_MAXSIZE=str(size - 1))
        rc, out, err = run(["--json", "--debuginfod", big.url], stdin=self.text(ids[:2]), env=env)
        self.assertEqual(rc, 0)
        self.assertEqual(len(re.findall(r"larger than the limit of %d bytes" % (size - 1), err)), 1, err)
        self.assertEqual(self.cache_files(), [])
        # Forty files and a cache of 1 MiB: this tombstone's fetching stops once its files fill the
        # cache, they stay while it is symbolized, and at the end the cache is within its limit.
        limit = 1 << 20
        rc, matches, err, _ = self.symbolize(self.text(ids), [big.url], "--debuginfod-cache-size=1")
        self.assertEqual(rc, 0)
        fetched = matches.count("build_id")
        self.assertGreaterEqual(fetched * size, limit)
        self.assertEqual(matches, ["build_id"] * fetched + ["source_unavailable"] * (40 - fetched))
        self.assertRegex(err, r"%d build ids not asked: the files of this tombstone fill the cache's limit of 1 MiB"
                         % (40 - fetched))
        kept = [f for f in self.cache_files() if f.endswith("/debuginfo")]
        self.assertEqual(len(kept), limit // size)
        self.assertLessEqual(sum(os.path.getsize(f) for f in kept), limit)
        self.assertEqual(len([f for f in self.cache_files() if not f.endswith("/debuginfo")]), len(kept))
    def test_a_file_the_cache_let_go_is_fetched_again(self):
        ids = self.ids(16)
        files = self.served(ids)
        server = self.server(files)
        # 64 descriptors: eight symbol files open at a time, so the first one is closed again
        # while the later ones are read.
        worker = BatchWorker(["--debuginfod", server.url, "--debuginfod-cache-size=1"], self.env, descriptors=64)
        self.addCleanup(worker.kill)
        first = ids[-1]

        def functions_of(reply):
            return [f["function"] for t in reply["crashes"][0]["threads"] for f in t["frames"]]
        reply = worker.request(self.text([first]))
        self.assertEqual((reply["status"], functions_of(reply)), (0, ["alpha_entry"]))
        # Fifteen more files fill the cache's 1 MiB: the first one, unused longest, goes.
        reply = worker.request(self.text(ids[:15]))
        self.assertEqual((reply["status"], functions_of(reply)), (0, ["alpha_entry"] * 15))
        self.assertFalse(os.path.exists(os.path.join(self.cache, first)))
        server.requests.clear()
        reply = worker.request(self.text([first]))
        self.assertEqual((reply["status"], functions_of(reply), reply.get("error")), (0, ["alpha_entry"], None))
        self.assertEqual(server.requests, ["/buildid/%s/debuginfo" % first])
        rc, _, err = worker.finish()
        self.assertEqual((rc, err), (0, ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
