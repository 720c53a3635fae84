#!/usr/bin/env python3
"""The app-side uploader (crashkit/java) in the host JVM against real collectors: a PostgreSQL 15
cluster of this test's own and `sovrek_collect serve` processes with the limits a case needs
(a strict rate limit, a full queue), a port nobody listens on, a socket that accepts but never
answers and a stand-in that asks for a wait of more milliseconds than 64 bits hold, all on
loopback and all stopped at the end. A file leaves the directory only after the
collector stored it (its bytes, by hash); it stays after 429, 503, network errors and a refused
token; a file refused for good moves into rejected/ with its reason, which stays bounded; the
caller of start() is back before the run ends and a second run of the directory does nothing."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from colltest import CHAIN, Collector, StandIn, another_crash as tombstone_bytes, free_port, upload

JAVA = os.environ.get("JAVA", "java")
CLASSPATH = os.environ["CLASSPATH"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Uploader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.collector = Collector()
        cls.pg = cls.collector.pg
        cls.silent = cls.far_retry = None
        try:
            cls.token = cls.collector.token("com.sovrek.app")
            start = cls.collector.serve
            cls.service = start()
            cls.strict = start("--rate", "0.001", "--burst", "1")  # then 429 with Retry-After 1001
            cls.paced = start("--rate", "2", "--burst", "1")       # then 429 with Retry-After 1
            cls.full = start("--max-queue", "0")                   # 503 once a job waits (no worker runs)
            status, _, _ = upload(cls.service, cls.token, tombstone_bytes())
            assert status == 201
            cls.silent = StandIn()
            # Seconds that overflow milliseconds in 64 bits.
            cls.far_retry = StandIn(503, [("Retry-After", "9223372036854776")])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for stand_in in (cls.silent, cls.far_retry):
            if stand_in is not None:
                stand_in.stop()
        cls.collector.stop()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sovrek-upload-", dir=self.pg.root)
        self.mtime = 1_700_000_000

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def add(self, name, data=None):
        """A file of the directory, each one newer than the one before."""
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(tombstone_bytes() if data is None else data)
        self.mtime += 10
        os.utime(path, (self.mtime, self.mtime))
        return path

    def run_uploader(self, url, *options, mode="run", token=None):
        p = subprocess.run([JAVA, "-cp", CLASSPATH, "com.sovrek.crashkit.test.UploadRun", mode, url,
                            token or self.token, self.dir] + list(options),
                           capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return json.loads(p.stdout)

    def stored(self, data):
        """How often these bytes are stored."""
        return int(self.pg.value("SELECT count(*) FROM tombstones WHERE content_hash = '\\x%s'"
                                 % hashlib.sha256(data).hexdigest()))

    def names(self, sub=""):
        d = os.path.join(self.dir, sub)
        return sorted(n for n in os.listdir(d) if not n.startswith(".") and os.path.isfile(os.path.join(d, n)))

    # ---- cases -----------------------------------------------------------------------------------

    def test_stored_files_are_deleted_and_others_left_alone(self):
        one = tombstone_bytes()
        paths = [self.add("tombstone-1.txt", one), self.add("tombstone-2.txt"), self.add("tombstone-3.txt", one)]
        datas = [read(p) for p in paths]
        self.add("dumper.log", b"not a tombstone of ours")
        doc = self.run_uploader(self.service.url)["first"]
        self.assertEqual((doc["uploaded"], doc["rejected"], doc["kept"], doc["stopped"]), (3, 0, 0, None), doc)
        self.assertEqual(self.names(), ["dumper.log"])
        self.assertEqual([self.stored(d) for d in datas], [1, 1, 1], "each text once, the repeated one too")
        self.assertIn("tombstone-3.txt: stored (HTTP 200)", doc["events"], "the duplicate is acknowledged")

    def test_refused_for_good_moves_aside_and_rejected_stays_bounded(self):
        self.add("tombstone-a.txt", b"no tombstone in here\n")
        self.add("tombstone-b.txt", tombstone_bytes() + b"x" * 5000)
        good = self.add("tombstone-c.txt")
        good_data = read(good)
        self.add("tombstone-d.txt", b"nor here\n")
        doc = self.run_uploader(self.service.url, "maxFileBytes=20000", "maxRejected=2")["first"]
        self.assertEqual((doc["uploaded"], doc["rejected"], doc["kept"]), (1, 3, 0), doc)
        self.assertEqual(self.names(), [])
        self.assertEqual(self.stored(good_data), 1)
        # The two newest refusals are kept with their reasons; the oldest is dropped.
        self.assertEqual(self.names("rejected"), ["tombstone-b.txt", "tombstone-b.txt.reason",
                                                  "tombstone-d.txt", "tombstone-d.txt.reason"])
        reason = lambda n: read(os.path.join(self.dir, "rejected", n + ".reason")).decode()
        self.assertIn("larger than 20000 bytes", reason("tombstone-b.txt"))
        self.assertRegex(reason("tombstone-d.txt"), r"^HTTP 422: .*holds no tombstone")
        # Refused files are not tried again.
        again = self.run_uploader(self.service.url)["first"]
        self.assertEqual((again["uploaded"], again["rejected"], again["events"]), (0, 0, []))

    def test_kept_on_429_and_retry_after_is_honoured(self):
        paths = [self.add("tombstone-%d.txt" % i) for i in range(3)]
        datas = [read(p) for p in paths]
        doc = self.run_uploader(self.strict.url)["first"]
        self.assertEqual((doc["uploaded"], doc["kept"]), (1, 2), doc)
        wait = re.search(r"^HTTP 429: .* after 1 attempt\(s\), Retry-After (\d+) ms$", doc["stopped"])
        self.assertTrue(wait and int(wait.group(1)) > 900_000, doc["stopped"])  # the limiter's 1/rate
        self.assertEqual(self.names(), ["tombstone-1.txt", "tombstone-2.txt"])
        self.assertEqual([self.stored(d) for d in datas], [1, 0, 0])
        # A collector that asks for a second's wait gets it, and every file goes.
        doc = self.run_uploader(self.paced.url)["first"]
        self.assertEqual((doc["uploaded"], doc["kept"], doc["stopped"]), (2, 0, None), doc)
        waits = [e for e in doc["events"] if "waiting" in e]
        self.assertTrue(waits and all(e.endswith("waiting 1000 ms (Retry-After)") for e in waits), doc["events"])
        self.assertEqual(self.names(), [])
        self.assertEqual([self.stored(d) for d in datas], [1, 1, 1])

    def test_kept_on_503_network_errors_and_a_refused_token(self):
        closed = "http://127.0.0.1:%d" % free_port()
        cases = [  # (url, token, what the run stops with, attempts made)
            (self.full.url, None, r"HTTP 503: .*queue is full.* after 1 attempt\(s\), Retry-After 30000 ms", 1),
            (self.far_retry.url, None, r"HTTP 503: .*stand-in.* after 1 attempt\(s\), Retry-After \d{17,} ms$", 1),
            (closed, None, r"no answer \(java.net.ConnectException.* after 3 attempt\(s\)$", 3),
            (self.service.url, "0" * 64, r"refused this app's token or address: HTTP 401", 1),
        ]
        for url, token, stopped, attempts in cases:
            with self.subTest(url=url, token=token):
                path = self.add("tombstone-%d.txt" % attempts)
                data = read(path)
                doc = self.run_uploader(url, token=token)["first"]
                self.assertEqual((doc["uploaded"], doc["rejected"], doc["kept"]), (0, 0, 1), doc)
                self.assertRegex(doc["stopped"], stopped)
                self.assertEqual(len([e for e in doc["events"] if "waiting" in e]), attempts - 1, doc["events"])
                self.assertEqual(self.names(), [os.path.basename(path)])
                self.assertFalse(os.path.exists(os.path.join(self.dir, "rejected")))
                self.assertEqual(self.stored(data), 0)
                os.unlink(path)

    def test_start_returns_at_once_and_one_run_per_directory(self):
        """Against a collector that never answers: start() is back while its run waits, the run is
        on a thread of its own, and a second start meanwhile finds the directory taken (whichever
        of the two threads comes first)."""
        path = self.add("tombstone-1.txt")
        doc = self.run_uploader(self.silent.url, "attempts=1", "readTimeout=1500", mode="overlap")
        self.assertFalse(doc["done_at_return"], "start() came back only after its run")
        runs = sorted([doc["first"], doc["second"]], key=lambda r: r["stopped"])
        loser, worker = runs
        self.assertEqual(loser["stopped"], "another run of this directory is going on")
        self.assertEqual((loser["uploaded"], loser["events"]), (0, []))
        self.assertRegex(worker["stopped"], r"^no answer \(java.net.SocketTimeoutException")
        self.assertEqual({doc["first"]["thread"], doc["second"]["thread"]}, {"sovrek-tombstone-upload"})
        self.assertNotEqual(doc["caller"], "sovrek-tombstone-upload")
        self.assertEqual(self.names(), [os.path.basename(path)])

    def test_bounds_of_one_run(self):
        cases = [  # options, files uploaded of five, kept, moved aside as backlog
            (["maxFiles=2"], 2, 3, 0),
            (["maxBytes=%d" % (len(CHAIN) * 2 + len(CHAIN) // 2)], 2, 3, 0),
            (["maxPending=3"], 3, 0, 2),
        ]
        for options, uploaded, kept, backlog in cases:
            with self.subTest(options=options):
                names = ["tombstone-%d.txt" % i for i in range(5)]
                for n in names:
                    self.add(n)
                doc = self.run_uploader(self.service.url, *options)["first"]
                self.assertEqual((doc["uploaded"], doc["kept"], doc["rejected"]), (uploaded, kept, backlog), doc)
                # The oldest go first (or aside), the newest wait.
                self.assertEqual(self.names(), names[uploaded + backlog:])
                if backlog:
                    self.assertEqual(self.names("rejected")[::2], names[:backlog])
                    self.assertIn(b"backlog", read(os.path.join(self.dir, "rejected", names[0] + ".reason")))
                else:
                    self.assertRegex(doc["stopped"], "bounds of one run")
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)


if __name__ == "__main__":
    unittest.main(verbosity=2)
