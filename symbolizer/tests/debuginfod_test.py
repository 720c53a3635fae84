#!/usr/bin/env python3
"""Symbol files fetched by build id from Debian's debuginfod server, started by this test on a
loopback port over a fixture directory and stopped by it; fetched files stay in the cache."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

from symtest import fixture, run, build_id, every_instruction, oracle, same_as_oracle, tombstone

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
