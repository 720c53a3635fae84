#!/usr/bin/env python3
"""The workers against a PostgreSQL 15 cluster of this test's own (one for all cases) and the
real symbolizer: grouping by symbolized frames, regroup, resymbolize, debuginfod going away and
coming back, tombstones that kill, hang or bloat the symbolizer, workers killed with SIGKILL
mid-job, PostgreSQL restarted under uploads and work, and hostile uploads. "Nothing lost,
nothing done twice" is checked by counts and by the results table's unique key."""
import gzip
import json
import os
import shutil
import signal
import subprocess
import threading
import time
import unittest

from colltest import (CHAIN, PG_BIN, Collector, Service, Workers, Debuginfod, build_id, collect, fixture_crash, free_port, upload,
                      with_header, wait_for, children_of, request, post_refusable)
from symtest import fixture


class Work(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.collector = Collector()
        cls.pg = cls.collector.pg
        cls.apps = 0
        try:
            cls.service = cls.collector.serve()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.collector.stop()

    def setUp(self):
        # Each case its own app: its groups, counts and queue are its own.
        Work.apps += 1
        self.app = "com.work.case%d" % Work.apps
        self.token = self.collector.token(self.app)
        self.tmp = os.path.join(self.pg.root, "case%d" % Work.apps)
        os.makedirs(self.tmp)
        self.running = []

    def tearDown(self):
        for w in self.running:
            w.stop()

    def post(self, data):
        status, _, doc = upload(self.service, self.token, data, compress=True)
        self.assertIn(status, (200, 201), doc)
        return doc["id"]

    def workers(self, *extra, jobs=2, env=None):
        w = Workers(self.pg.url, jobs, list(extra), env=env)
        self.running.append(w)
        return w

    def run_to_end(self, *extra, jobs=2):
        w = Workers(self.pg.url, jobs, list(extra) + ["--exit-when-idle"])
        w.process.wait(180)
        self.assertEqual(w.stop(), 0, w.output())
        return w

    def rows(self, ids=None):
        """id -> (state, signature, group id, reason, claims, generation)."""
        rows = self.pg.sql("SELECT t.id, j.state, coalesce(r.signature, ''), coalesce(r.group_id::text, ''),"
                           " coalesce(j.reason, ''), j.claim, j.generation FROM tombstones t"
                           " JOIN jobs j ON j.tombstone_id = t.id LEFT JOIN reports r ON r.tombstone_id = t.id"
                           " WHERE t.app = '%s'" % self.app)
        return {r[0]: r[1:] for r in rows}

    def assert_each_done_once(self, ids):
        rows = self.rows()
        self.assertEqual(sorted(rows), sorted(set(ids)), "every acknowledged upload is stored")
        undone = {i: r for i, r in rows.items() if r[0] != "done"}
        self.assertEqual(undone, {})
        done_results = self.pg.sql(
            "SELECT r.tombstone_id, count(*) FROM results r JOIN tombstones t ON t.id = r.tombstone_id"
            " WHERE t.app = '%s' AND r.state = 'done' GROUP BY 1" % self.app)
        self.assertEqual(sorted(r[0] for r in done_results), sorted(rows))
        self.assertEqual({r[1] for r in done_results}, {"1"}, "no tombstone done twice")
        reports = self.pg.value("SELECT count(*) FROM reports r JOIN tombstones t ON t.id = r.tombstone_id"
                                " WHERE t.app = '%s'" % self.app)
        self.assertEqual(int(reports), len(rows))

    # ---- grouping through the symbolizer -----------------------------------------------------

    def test_same_site_one_group_other_sites_apart(self):
        same = [fixture_crash(pid=100 + i, model=m, version=v, fault=f)
                for i, (m, v, f) in enumerate([("Pixel 7", "1.0", "0x0"), ("Galaxy", "1.0", "0x10"),
                                               ("Pixel 7", "1.1", "0x0")])]
        same.append(fixture_crash(pid=300))
        beta_builds = [fixture_crash(beta=True, pid=400), fixture_crash(beta=True, beta_build="rebuilt", pid=401)]
        other = fixture_crash(top="alpha_entry", offset=4, pid=500)
        ids = [self.post(t) for t in same + beta_builds + [other]]
        self.run_to_end("--sym", fixture("dwarf5"), "--sym", fixture("rebuilt"))
        rows = self.rows()
        sig = lambda i: rows[ids[i]][1]
        grp = lambda i: rows[ids[i]][2]
        self.assertEqual({sig(i) for i in range(4)}, {"fixture::detail::poke"})
        self.assertEqual(len({grp(i) for i in range(4)}), 1)
        self.assertEqual((sig(4), sig(5)), ("beta_entry", "beta_entry"), "two builds of the same code")
        self.assertEqual(grp(4), grp(5))
        self.assertEqual(sig(6), "alpha_entry")
        self.assertEqual(len({grp(0), grp(4), grp(6)}), 3)
        self.assert_each_done_once(ids)

    def test_upgrade_keeps_groups_of_a_version_2_database(self):
        # Version 2 kept a tombstone's group in its tombstones row. A database of that shape, with
        # grouped tombstones and one without a group yet, is made from a current one, the way
        # version 3 found it; init must carry every group over.
        self.pg.sql("CREATE DATABASE upgrade")
        url = self.pg.url.rsplit("/", 1)[0] + "/upgrade"
        collect("init", "--db", url)
        token = collect("token", "add", "--db", url, "--app", self.app).stdout.strip()
        read = collect("token", "add", "--db", url, "--app", self.app, "--scope", "read").stdout.strip()
        service = Service(url)
        try:
            ids = [upload(service, token, t, compress=True)[2]["id"]
                   for t in (fixture_crash(pid=100), fixture_crash(pid=101), fixture_crash(top="alpha_entry", offset=4))]
            w = Workers(url, 1, ["--sym", fixture("dwarf5"), "--exit-when-idle"])
            w.process.wait(120)
            self.assertEqual(w.stop(), 0, w.output())
            waiting = upload(service, token, fixture_crash(pid=102), compress=True)[2]["id"]
            groups = request("GET", service.url + "/v1/groups", read)[2]["groups"]
        finally:
            service.stop()
        self.assertEqual(sorted(g["count"] for g in groups), [1, 2])

        def psql(sql):
            subprocess.run([os.path.join(PG_BIN, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", sql],
                           check=True, capture_output=True)
        psql("BEGIN;"
             "ALTER TABLE tombstones ADD COLUMN group_id bigint REFERENCES groups (id), ADD COLUMN signature text;"
             "UPDATE tombstones t SET group_id = r.group_id, signature = r.signature FROM reports r"
             "  WHERE r.tombstone_id = t.id;"
             "CREATE INDEX tombstones_group ON tombstones (group_id, received_at);"
             "DROP INDEX reports_group; ALTER TABLE reports DROP COLUMN group_id, DROP COLUMN signature;"
             "DELETE FROM schema_version WHERE version > 2; COMMIT")
        self.assertIn("applied", collect("init", "--db", url).stdout)
        service = Service(url)
        try:
            after = request("GET", service.url + "/v1/groups", read)[2]["groups"]
            views = {i: request("GET", service.url + "/v1/tombstones/" + i, read)[2] for i in ids + [waiting]}
        finally:
            service.stop()
        self.assertEqual(after, groups)
        self.assertEqual(views[ids[0]]["group"], views[ids[1]]["group"])
        self.assertNotEqual(views[ids[0]]["group"], views[ids[2]]["group"])
        self.assertEqual([views[i]["signature"] for i in ids],
                         ["fixture::detail::poke", "fixture::detail::poke", "alpha_entry"])
        self.assertEqual((views[waiting]["state"], views[waiting]["group"]), ("queued", None))

    def test_regroup_recomputes_from_stored_frames(self):
        ids = [self.post(fixture_crash(pid=600 + i)) for i in range(4)]
        ids.append(self.post(fixture_crash(top="alpha_entry", offset=4, pid=700)))
        self.run_to_end("--sym", fixture("dwarf5"))
        before = self.rows()
        results = self.pg.value("SELECT count(*) FROM results")
        rules = os.path.join(self.tmp, "rules.json")
        # poke and twice as prefix frames: the signature grows to the function holding them.
        with open(rules, "w") as f:
            json.dump({"version": 2, "prefix": ["fixture::detail::*"], "irrelevant": ["raise"]}, f)
        out = collect("regroup", "--db", self.pg.url, "--rules", rules).stdout
        self.assertIn("rules version 2", out)
        after = self.rows()
        self.assertEqual({after[i][1] for i in ids[:4]},
                         {"fixture::detail::poke | fixture::detail::twice<T> | fixture::Holder<T>::crash"})
        self.assertEqual(len({after[i][2] for i in ids[:4]}), 1)
        self.assertNotEqual(after[ids[0]][2], before[ids[0]][2])
        self.assertEqual(after[ids[4]][1], "alpha_entry")
        self.assertEqual(after[ids[4]][2], before[ids[4]][2], "an unchanged signature keeps its group")
        # Nothing was symbolized again.
        self.assertEqual(self.pg.value("SELECT count(*) FROM results"), results)
        # Back to the built-in rules: the old groups' signatures again, the emptied group gone.
        collect("regroup", "--db", self.pg.url)
        again = self.rows()
        self.assertEqual({again[i][1] for i in ids[:4]}, {"fixture::detail::poke"})
        self.assertEqual(self.pg.value("SELECT count(*) FROM groups WHERE app = '%s'" % self.app), "2")
        bad = os.path.join(self.tmp, "bad.json")
        with open(bad, "w") as f:
            f.write("{")
        self.assertEqual(collect("regroup", "--db", self.pg.url, "--rules", bad, check=False).returncode, 2)

    def test_resymbolize_after_symbols_arrive(self):
        store = os.path.join(self.tmp, "store")
        os.makedirs(store)
        w = self.workers("--sym", store)
        first = self.post(fixture_crash(pid=800))
        wait_for(lambda: self.rows().get(first, ["queued"])[0] == "done", what="first run")
        self.assertRegex(self.rows()[first][1], r"^libsymfix_alpha\.so@0x[0-9a-f]+$")
        old_group = self.rows()[first][2]
        # The build's symbols reach the store after its crashes.
        shutil.copy(fixture("dwarf5", "libsymfix_alpha.so"), store)
        out = collect("resymbolize", "--db", self.pg.url, "--build-id", build_id(fixture("dwarf5", "libsymfix_alpha.so")).upper()).stdout
        # Every tombstone naming that build id, of any app (other cases' too).
        self.assertRegex(out, r"^[1-9][0-9]* tombstones queued again$")
        wait_for(lambda: self.rows()[first][5] == "1" and self.rows()[first][0] == "done", what="second run")
        state, signature, group, _, _, generation = self.rows()[first]
        self.assertEqual((signature, generation), ("fixture::detail::poke", "1"))
        self.assertNotEqual(group, old_group)
        self.assertIn("\"function\":\"fixture::Holder<long>::crash(long)\"",
                      self.pg.value("SELECT report FROM reports WHERE tombstone_id = %s" % first))
        self.assertEqual(w.process.poll(), None)
        self.assertEqual(collect("resymbolize", "--db", self.pg.url, "--build-id", "xyz", check=False).returncode, 2)

    def test_debuginfod_away_then_back(self):
        served = os.path.join(self.tmp, "served")
        os.makedirs(served)
        shutil.copy(fixture("dwarf5", "libsymfix_alpha.so"), served)
        alpha = build_id(fixture("dwarf5", "libsymfix_alpha.so"))
        # Indexed once and stopped: when it comes back it answers from its index at once.
        server = Debuginfod(served, self.tmp).start(wait_for_ids=[alpha])
        server.stop()
        env = {"DEBUGINFOD_CACHE_PATH": os.path.join(self.tmp, "cache"), "DEBUGINFOD_TIMEOUT": "5",
               "no_proxy": "127.0.0.1,localhost", "http_proxy": "", "HTTP_PROXY": ""}
        try:
            self.workers("--debuginfod", server.url, "--symbols-retry", 0.5, "--server-retry", 1, env=env)
            ids = [self.post(fixture_crash(pid=900 + i)) for i in range(3)]
            wait_for(lambda: all(self.rows()[i][0] == "waiting_symbols" for i in ids), what="waiting_symbols")
            for i in ids:
                state, signature, group, reason, _, _ = self.rows()[i]
                self.assertRegex(signature, r"^libsymfix_alpha\.so@0x")
                self.assertTrue(group, "grouped by what is known")
                self.assertIn("could not be reached", reason)
            status, _, doc = request("GET", self.service.url + "/v1/tombstones/" + ids[0],
                                     self.collector.token(self.app, "read"))
            self.assertEqual((doc["state"], doc["sources_complete"]), ("waiting_symbols", False))
            server.start(wait_for_ids=[alpha])
            wait_for(lambda: all(self.rows()[i][0] == "done" for i in ids), seconds=90, what="done after the server came back")
            self.assertEqual({self.rows()[i][1] for i in ids}, {"fixture::detail::poke"})
            self.assert_each_done_once(ids)
        finally:
            server.stop()

    def test_waiting_for_symbols_is_bounded(self):
        first = self.post(fixture_crash(pid=950))
        # Retried every 0.1 s, doubling, until a second has passed: some five claims, each ended
        # with a result, which --max-claims (claims that ended without one) does not count.
        self.run_to_end("--debuginfod", "http://127.0.0.1:%d" % free_port(), "--symbols-retry", 0.1,
                        "--symbols-wait", 1, "--max-claims", 1)
        state, signature, _, reason, claims, _ = self.rows()[first]
        self.assertEqual(state, "done", reason)
        self.assertIn("symbols incomplete", reason)
        self.assertGreater(int(claims), 2)

    # ---- the symbolizer isolated ---------------------------------------------------------------

    def big(self, frames):
        lines = CHAIN.split(b"backtrace:")[0] + b"backtrace:\n"
        return lines + b"".join(b"    #%02d pc %016x  /opt/sovrek/lib/libx.so (f%d+4)\n" % (i % 100, i * 4, i)
                                for i in range(frames))

    def test_a_tombstone_that_hangs_bloats_or_kills_the_symbolizer_fails_alone(self):
        good = [self.post(with_header(CHAIN, model="good %d" % i)) for i in range(3)]
        # 200,000 frames: about half a second and 140 MiB for the sanitizer build of the symbolizer.
        slow = self.post(self.big(200000))
        self.run_to_end("--timeout", 0.1, "--max-tries", 2)
        rows = self.rows()
        self.assertEqual(rows[slow][0], "failed")
        self.assertRegex(rows[slow][3], r"^symbolizer took over 0\.1.* s \(2 tries\)$")
        self.assertEqual([rows[g][0] for g in good], ["done"] * 3)
        bloat = self.post(self.big(200001))
        self.run_to_end("--memory-limit", 100, "--max-tries", 1)
        self.assertEqual(self.rows()[bloat][0], "failed")
        self.assertEqual(self.rows()[bloat][3], "symbolizer used over 100 MiB (1 tries)")
        # Killed from outside while it works on a tombstone (as by a crash of its own).
        victim = self.post(self.big(200002))
        w = self.workers("--max-tries", 1, jobs=1)
        child = wait_for(lambda: children_of(w.process.pid), what="the symbolizer child")[0]
        os.kill(child, signal.SIGKILL)
        wait_for(lambda: self.rows()[victim][0] == "failed", what="the killed run's end")
        self.assertRegex(self.rows()[victim][3], r"^symbolizer killed by signal 9 .*\(1 tries\)$")
        after = self.post(with_header(CHAIN, model="after"))
        wait_for(lambda: self.rows()[after][0] == "done", what="the next tombstone on a new child")
        # Terminated: the worker blocks SIGTERM for its own stopping, the child must not inherit that.
        victim = self.post(self.big(200003))
        wait_for(lambda: self.rows()[victim][4] != "0", what="the claim")
        os.kill(children_of(w.process.pid)[0], signal.SIGTERM)
        wait_for(lambda: self.rows()[victim][0] == "failed", seconds=20, what="the terminated run's end")
        self.assertRegex(self.rows()[victim][3], r"^symbolizer killed by signal 15 .*\(1 tries\)$")

    # ---- faults ----------------------------------------------------------------------------------

    def test_workers_killed_mid_job_lose_nothing_and_do_nothing_twice(self):
        texts = [fixture_crash(pid=2000 + i, threads=16) for i in range(300)]
        ids = [self.post(t) for t in texts]
        in_hand = 0
        for round in range(3):
            done = int(self.pg.value("SELECT count(*) FROM results r JOIN tombstones t ON t.id = r.tombstone_id"
                                     " WHERE t.app = '%s'" % self.app))
            # Small batches, so that the workers hold few jobs each and take a while over them.
            w = self.workers("--sym", fixture("dwarf5"), "--lease", 3, "--batch", 2, jobs=4)
            # Killed as soon as it has finished a few jobs: the others are in its hands.
            wait_for(lambda: int(self.pg.value("SELECT count(*) FROM results r JOIN tombstones t ON"
                                               " t.id = r.tombstone_id WHERE t.app = '%s'" % self.app)) > done + 3,
                     what="some jobs done")
            in_hand += int(self.pg.value("SELECT count(*) FROM jobs WHERE lease_until > now()"))
            w.kill()
        self.assertGreater(in_hand, 0)
        self.run_to_end("--sym", fixture("dwarf5"), "--lease", 3, "--batch", 2, jobs=4)
        self.assert_each_done_once(ids)
        taken_over = [i for i, r in self.rows().items() if int(r[4]) > 1]
        self.assertTrue(taken_over, "some job was claimed again after its worker died")

    def test_postgres_restarted_under_uploads_and_work(self):
        acknowledged, errors = [], []
        stop = threading.Event()

        def client(n):
            i = 0
            while not stop.is_set() and i < 40:
                text = fixture_crash(pid=5000 + n * 100 + i)
                for attempt in range(100):
                    try:
                        status, _, doc = upload(self.service, self.token, text, compress=True)
                    except OSError:
                        status, doc = 0, None
                    if status in (200, 201):
                        acknowledged.append(doc["id"])
                        break
                    if status not in (0, 503):
                        errors.append((status, doc))
                        break
                    time.sleep(0.2)
                i += 1
                time.sleep(0.01)

        self.workers("--sym", fixture("dwarf5"), "--lease", 3, jobs=2)
        threads = [threading.Thread(target=client, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        try:
            time.sleep(0.7)
            self.pg.restart(down_seconds=0.5)
        finally:
            for t in threads:
                t.join(120)
        self.assertEqual(errors, [])
        self.assertEqual(len(acknowledged), 160)
        # Once more with the service idle: its pooled connections all belong to the server that
        # went away, and the very next upload still goes through without a retry by the client.
        self.pg.restart()
        status, _, doc = upload(self.service, self.token, fixture_crash(pid=9000), compress=True)
        self.assertEqual(status, 201, doc)
        acknowledged.append(doc["id"])
        wait_for(lambda: all(r[0] == "done" for r in self.rows().values()), seconds=90, what="all done")
        self.assert_each_done_once(acknowledged)

    def test_hostile_uploads(self):
        cases = {
            "nul bytes": CHAIN.replace(b"(chain_b_1+12)", b"(chain\x00b_1+12)"),
            "invalid utf-8": CHAIN.replace(b"chain_b_crash", b"chain_\xff\xfe_crash"),
            "long line": CHAIN.replace(b"(chain_b_2+12)", b"(" + b"x" * (2 << 20) + b"+12)"),
        }
        ids = {name: self.post(text) for name, text in cases.items()}
        refused = {
            "a million frames": gzip.compress(b"".join(b"    #%02d pc %016x  /a.so\n" % (i % 100, i)
                                                       for i in range(1000000)), 1),
            "a 100 MB line": gzip.compress(b"    #00 pc 0000000000001000  /a.so (" + b"y" * (100 << 20) + b")\n", 1),
            "a gzip bomb": gzip.compress(b"\0" * (64 << 20), 1),
        }
        for name, data in refused.items():
            status, doc = post_refusable(self.service.url, self.token, data)
            self.assertEqual(status, 413, name)
        good = self.post(with_header(CHAIN, model="unaffected"))
        self.run_to_end()
        rows = self.rows()
        self.assertEqual(rows[good][0], "done")
        self.assertEqual(rows[good][1], "chain_b_crash")
        for name, i in ids.items():
            self.assertIn(rows[i][0], ("done", "failed"), name)
        self.assertEqual(rows[ids["invalid utf-8"]][1], "chain_\ufffd\ufffd_crash")


if __name__ == "__main__":
    unittest.main(verbosity=2)
