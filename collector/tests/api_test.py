#!/usr/bin/env python3
"""The service's API against a PostgreSQL 15 cluster of this test's own (one for all cases):
schema migrations, tokens, uploads and their refusals, the read routes, app isolation, hostile
header texts, and `sovrek_collect upload`. Every answer is checked against the API's JSON Schema."""
import gzip
import hashlib
import http.client
import os
import re
import socket
import struct
import subprocess
import time
import unittest
import urllib.parse
import zlib

from colltest import (CHAIN, Collector, Workers, another_crash as unique, collect, free_port, request, upload,
                      post_refusable, schema_validator, wait_for, PG_BIN)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
VALIDATOR = schema_validator(os.path.join(SOURCE, "collector", "schema", "api.schema.json"),
                             os.path.join(SOURCE, "symbolizer", "schema", "report.schema.json"))


def padded_gzip(text, wire_bytes):
    """A gzip stream of text that is wire_bytes long: empty stored blocks (5 bytes each, inflating
    to nothing) before the compressed text."""
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = deflate.compress(text) + deflate.flush()
    head = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"
    blocks = max(0, wire_bytes - len(head) - len(data) - 8) // 5
    return head + b"\x00\x00\x00\xff\xff" * blocks + data + struct.pack("<II", zlib.crc32(text), len(text))


def exchange(service, data, seconds=3):
    """Sends data on a connection of its own; returns the statuses of the answers that came back
    and whether the service closed the connection within seconds."""
    host, port = service.url.split("//")[1].split(":")
    got, closed = b"", False
    with socket.create_connection((host, int(port))) as s:
        try:
            s.sendall(data)
        except OSError:
            pass
        s.settimeout(seconds)
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    closed = True
                    break
                got += chunk
        except socket.timeout:
            pass
        except ConnectionResetError:
            closed = True
    return [int(c) for c in re.findall(rb"^HTTP/1\.1 (\d{3}) ", got, re.M)], closed


class Api(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # pg_stat_statements: what the service asked the database, counted as it asks.
        cls.collector = Collector(settings=["shared_preload_libraries = 'pg_stat_statements'"])
        cls.pg = cls.collector.pg
        try:
            cls.pg.sql("CREATE EXTENSION pg_stat_statements")
            cls.up = cls.token("com.sovrek.demo", "upload")
            cls.read = cls.token("com.sovrek.demo", "read")
            cls.other_up = cls.token("com.other.app", "upload")
            cls.other_read = cls.token("com.other.app", "read")
            cls.service = cls.start_service()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.collector.stop()

    @classmethod
    def token(cls, app, scope):
        return cls.collector.token(app, scope)

    @classmethod
    def start_service(cls, *extra):
        return cls.collector.serve(*extra)

    def call(self, method, path, token=None, body=None, headers=None, service=None):
        status, h, doc = request(method, (service or self.service).url + path, token, body, headers)
        self.assertIsInstance(doc, (dict,), "JSON answer for %s %s: %r" % (method, path, doc))
        errors = [e.message for e in VALIDATOR.iter_errors(doc)]
        self.assertEqual(errors, [], "%s %s -> %d %s" % (method, path, status, str(doc)[:300]))
        return status, h, doc

    def post(self, data, token=None, compress=False, headers=None, service=None):
        status, h, doc = upload(service or self.service, self.up if token is None else token, data, compress, headers)
        if isinstance(doc, dict):
            self.assertEqual([e.message for e in VALIDATOR.iter_errors(doc)], [], str(doc)[:300])
        return status, h, doc

    def work(self):
        w = Workers(self.pg.url, 2, ["--exit-when-idle"])
        w.process.wait(120)
        self.assertEqual(w.stop(), 0, w.output())

    # ---- schema and tokens ----------------------------------------------------------------

    def test_init_is_versioned_and_idempotent(self):
        again = collect("init", "--db", self.pg.url).stdout
        self.assertIn("already current", again)
        latest = int(re.search(r"schema version (\d+)", again).group(1))
        self.assertEqual(self.pg.sql("SELECT version FROM schema_version ORDER BY 1"),
                         [[str(v)] for v in range(1, latest + 1)])
        # A database of a newer program is left alone.
        self.pg.sql("CREATE DATABASE newer")
        newer = self.pg.url.rsplit("/", 1)[0] + "/newer"
        collect("init", "--db", newer)
        subprocess.run([os.path.join(PG_BIN, "psql"), "-X", "-q", "-d", newer, "-c",
                        "INSERT INTO schema_version (version) VALUES (99)"], check=True, capture_output=True)
        p = collect("init", "--db", newer, check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("newer than this program", p.stderr)
        p = subprocess.run([os.environ["COLLECT"], "serve", "--db", newer, "--listen", "127.0.0.1:0"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertIn("run sovrek_collect init", p.stderr)

    def test_tokens_are_stored_as_hashes_only(self):
        token = self.token("com.hash.check", "read")
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        rows = self.pg.sql("SELECT encode(hash, 'hex'), app, scope FROM tokens WHERE app = 'com.hash.check'")
        self.assertEqual(rows, [[hashlib.sha256(token.encode()).hexdigest(), "com.hash.check", "read"]])
        dump = subprocess.run([os.path.join(PG_BIN, "pg_dump"), "-d", self.pg.url], capture_output=True,
                              text=True, check=True).stdout
        self.assertNotIn(token, dump)
        for args, message in ((["--app", "x", "--scope", "admin"], "upload or read"), (["--app", ""], "empty")):
            p = collect("token", "add", "--db", self.pg.url, *args, check=False)
            self.assertEqual(p.returncode, 2)
            self.assertIn(message, p.stderr)

    def test_scopes_and_missing_tokens(self):
        body = unique()
        cases = [
            ("no header", None, {}, 401),
            ("not bearer", None, {"Authorization": "Basic dXNlcjpwYXNz"}, 401),
            ("unknown token", "0" * 64, {}, 401),
            ("read token uploads", self.read, {}, 403),
        ]
        for name, token, headers, status in cases:
            with self.subTest(name):
                h = {"Content-Type": "text/plain"}
                h.update(headers)
                got, _, doc = self.call("POST", "/v1/tombstones", token, body, h)
                self.assertEqual(got, status, doc)
        for path in ("/v1/groups", "/v1/groups/1", "/v1/tombstones/1"):
            with self.subTest(path):
                self.assertEqual(self.call("GET", path, self.up)[0], 403)
                self.assertEqual(self.call("GET", path)[0], 401)
        self.assertEqual(self.pg.value("SELECT count(*) FROM tombstones WHERE position('%s' in encode(body, 'escape')) > 0"
                                       % body.split(b"Crash time: '")[1].split(b"'")[0].decode()), "0")

    # ---- uploads ---------------------------------------------------------------------------

    def test_upload_once_and_duplicates(self):
        body = unique()
        status, _, first = self.post(body)
        self.assertEqual((status, first["duplicate"]), (201, False))
        for compress in (False, True):
            status, _, again = self.post(body, compress=compress)
            self.assertEqual((status, again), (200, {"id": first["id"], "duplicate": True}))
        self.assertEqual(self.pg.value("SELECT count(*) FROM tombstones WHERE id = %s" % first["id"]), "1")
        stored = self.pg.value("SELECT encode(body, 'hex') FROM tombstones WHERE id = %s" % first["id"])
        self.assertEqual(bytes.fromhex(stored), body)
        # Another app's identical bytes are that app's own tombstone.
        status, _, other = self.post(body, token=self.other_up)
        self.assertEqual(status, 201)
        self.assertNotEqual(other["id"], first["id"])

    def test_refused_uploads_store_nothing(self):
        small = self.start_service("--max-body", 65536, "--max-inflated", 1 << 20)
        before = self.pg.value("SELECT count(*) FROM tombstones")
        bomb = gzip.compress(b"\0" * (50 << 20), 9)
        self.assertLess(len(bomb), 65536)
        cases = [
            ("no tombstone", b"hello\nworld\n", {}, 422),
            ("empty", b"", {}, 422),
            ("over the body limit", CHAIN + b"x" * 70000, {}, 413),
            ("gzip inflating past the limit", bomb, {"Content-Encoding": "gzip"}, 413),
            ("broken gzip", b"\x1f\x8b\x08\x00garbage" * 10, {"Content-Encoding": "gzip"}, 400),
            ("gzip with bytes after its end", gzip.compress(CHAIN) + b"more", {"Content-Encoding": "gzip"}, 400),
            ("gzip cut short", gzip.compress(unique())[:-30], {"Content-Encoding": "gzip"}, 400),
            ("brotli", CHAIN, {"Content-Encoding": "br"}, 415),
            ("x-gzip, which the HTTP library does not inflate", gzip.compress(CHAIN), {"Content-Encoding": "x-gzip"},
             415),
            ("form", CHAIN, {"Content-Type": "multipart/form-data; boundary=x"}, 415),
        ]
        hwm = lambda: int(open("/proc/%d/status" % small.process.pid).read().split("VmHWM:")[1].split()[0])
        start_hwm = hwm()
        for name, data, headers, status in cases:
            with self.subTest(name):
                h = {"Content-Type": "text/plain"}
                h.update(headers)
                got, _, doc = self.call("POST", "/v1/tombstones", self.up, data, h, service=small)
                self.assertEqual(got, status, doc)
                self.assertIn("error", doc)
        # Without a length the limit holds on the bytes as sent, not on what they inflate to.
        chunked = [
            ("chunked, over the body limit", CHAIN + b"x" * 70000, False, 413),
            ("chunked gzip, little text but over the body limit as sent", padded_gzip(unique(), 200000), True, 413),
            ("chunked gzip bomb", bomb, True, 413),
        ]
        for name, data, gzipped, status in chunked:
            with self.subTest(name):
                got, doc = post_refusable(small.url, self.up, data, chunked=True, gzipped=gzipped)
                self.assertEqual(got, status, doc)
                self.assertEqual([e.message for e in VALIDATOR.iter_errors(doc)], [])
        # The bomb was not inflated beyond the limit: 50 MiB would show in the peak RSS.
        self.assertLess(hwm() - start_hwm, 24 << 10, "peak RSS grew by %d KiB" % (hwm() - start_hwm))
        self.assertEqual(self.pg.value("SELECT count(*) FROM tombstones"), before)
        for gzipped in (False, True):
            with self.subTest("chunked within the limits", gzipped=gzipped):
                text = unique()
                got, doc = post_refusable(small.url, self.up, padded_gzip(text, 60000) if gzipped else text,
                                          chunked=True, gzipped=gzipped)
                self.assertEqual(got, 201, doc)
                stored = self.pg.value("SELECT encode(body, 'hex') FROM tombstones WHERE id = %s" % doc["id"])
                self.assertEqual(bytes.fromhex(stored), text)
        # A gzip body within both limits is taken.
        status, _, doc = self.call("POST", "/v1/tombstones", self.up, gzip.compress(unique()),
                                   {"Content-Encoding": "gzip", "Content-Type": "text/plain"}, service=small)
        self.assertEqual(status, 201, doc)

    def test_rate_limit_and_full_queue(self):
        limited = self.start_service("--rate", 0.5, "--burst", 2)
        got = [self.post(unique(), service=limited) for _ in range(3)]
        self.assertEqual([g[0] for g in got], [201, 201, 429])
        self.assertGreaterEqual(int(got[2][1]["Retry-After"]), 1)
        # Another token has its own bucket.
        self.assertEqual(self.post(unique(), token=self.other_up, service=limited)[0], 201)
        full = self.start_service("--max-queue", 0)
        self.assertGreater(int(self.pg.value("SELECT count(*) FROM jobs WHERE state = 'queued'")), 0)
        status, headers, doc = self.post(unique(), service=full)
        self.assertEqual(status, 503, doc)
        self.assertIn("Retry-After", headers)

    def test_bodies_in_memory_are_bounded(self):
        one = self.start_service("--bodies", 1)
        host, port = one.url.split("//")[1].split(":")
        # A client that sends half its body and stalls holds the only slot...
        slow = socket.create_connection((host, int(port)))
        try:
            slow.sendall(b"POST /v1/tombstones HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + self.up.encode() +
                         b"\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n" + CHAIN[:1000])
            time.sleep(0.3)
            started = time.time()
            status, headers, doc = self.post(unique(), service=one)
            self.assertEqual(status, 503, doc)
            self.assertIn("Retry-After", headers)
            self.assertGreaterEqual(time.time() - started, 1.5)
        finally:
            slow.close()
        # ...and gives it back when it goes away.
        self.assertEqual(wait_for(lambda: self.post(unique(), service=one)[0] == 201, seconds=20,
                                  what="the slot given back"), True)

    def test_slow_bodies_end_at_the_deadline(self):
        one = self.start_service("--bodies", 1, "--body-timeout", 1.5)
        host, port = one.url.split("//")[1].split(":")
        text = unique()
        before = self.pg.value("SELECT count(*) FROM tombstones")
        got, closed = b"", False
        with socket.create_connection((host, int(port))) as slow:
            slow.sendall(b"POST /v1/tombstones HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + self.up.encode() +
                         b"\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(text))
            started = time.time()
            slow.settimeout(0.1)
            # A byte every 0.1 s: no read waits long, and the whole body would take minutes.
            for i in range(len(text)):
                if time.time() - started > 15:
                    break
                try:
                    slow.sendall(text[i:i + 1])
                    chunk = slow.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    closed = True
                    break
                if not chunk:
                    closed = True
                    break
                got += chunk
            elapsed = time.time() - started
        self.assertRegex(got, rb"^HTTP/1\.1 408 ")
        self.assertIn(b"did not arrive within 1.5 seconds", got)
        self.assertTrue(closed, "the connection stayed open after the 408")
        self.assertGreaterEqual(elapsed, 1.5)
        self.assertLess(elapsed, 6)
        self.assertEqual(self.pg.value("SELECT count(*) FROM tombstones"), before)
        # The only body slot is free again at once.
        status, _, doc = self.post(text, service=one)
        self.assertEqual(status, 201, doc)

    def test_refusals_end_the_connection(self):
        # What a refused request leaves unread is not taken for a next request, and routes that
        # take no uploads refuse bodies that the HTTP library would read whole into memory first.
        embedded = b"GET /login HTTP/1.1\r\nHost: x\r\n\r\n"
        upload_head = "POST /v1/tombstones HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n" \
                      "Content-Type: text/plain\r\n"
        big = 8 << 20
        cases = [
            ("unknown token", upload_head % ("0" * 64) + "Content-Length: %d\r\n\r\n" % len(embedded), embedded,
             401),
            ("over the body limit", upload_head % self.up + "Content-Length: %d\r\n\r\n" % big, embedded, 413),
            ("a login, chunked", "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
             b"%x\r\n%s\r\n" % (len(embedded), embedded), 411),
            ("a login without a length", "POST /login HTTP/1.1\r\nHost: x\r\n\r\n", embedded, 411),
            ("a login over the form limit", "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % big,
             embedded, 413),
            ("a gzip login", "POST /login HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n"
             "\r\n", gzip.compress(b"token=" + b"0" * 10000)[:20], 415),
            ("a PUT, chunked", "PUT /v1/tombstones HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
             b"%x\r\n%s\r\n" % (len(embedded), embedded), 411),
        ]
        for name, head, body, status in cases:
            with self.subTest(name):
                statuses, closed = exchange(self.service, head.encode() + body)
                self.assertEqual(statuses, [status])
                self.assertTrue(closed, "the connection stayed open")
        # A form within the limits is still read, and the connection kept.
        form = b"token=" + b"0" * 64
        statuses, closed = exchange(self.service, b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                    b"application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % len(form) +
                                    form, seconds=1)
        self.assertEqual((statuses, closed), ([401], False))

    def test_made_up_credentials_cost_the_database_little(self):
        def status(service, method, path, headers, body=None):
            host, port = service.url.split("//")[1].split(":")
            conn = http.client.HTTPConnection(host, int(port), timeout=30)
            try:
                conn.request(method, path, body, headers)
                r = conn.getresponse()
                r.read()
                return r.status
            finally:
                conn.close()

        def asked(prefix):
            return int(self.pg.value("SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE query LIKE '%s%%'"
                                     % prefix))

        form = {"Content-Type": "application/x-www-form-urlencoded"}
        kinds = [
            ("bearer token", "SELECT app, scope FROM tokens", 401,
             lambda t: ("GET", "/v1/groups", {"Authorization": "Bearer " + t}, None)),
            ("session cookie", "SELECT app FROM sessions", 303,
             lambda t: ("GET", "/groups", {"Cookie": "sovrek_session=" + t}, None)),
            ("login", "INSERT INTO sessions", 401, lambda t: ("POST", "/login", form, "token=" + t)),
        ]
        for kind, query, refused, make in kinds:
            with self.subTest(kind):
                service = self.start_service("--auth-burst", 3, "--auth-rate", 0.01)
                # A good token this service knows keeps working from the address.
                self.assertEqual(status(service, "GET", "/v1/groups", {"Authorization": "Bearer " + self.read}), 200)
                before = asked(query)
                made_up = [hashlib.sha256(b"%s %d" % (kind.encode(), i)).hexdigest() for i in range(10)]
                got = [status(service, *make(t)) for t in made_up]
                self.assertEqual(got, [refused] * 3 + [429] * 7)
                # One sent again and again is known to be unknown: no question, no 429.
                self.assertEqual([status(service, *make(made_up[0])) for _ in range(5)], [refused] * 5)
                self.assertEqual(asked(query) - before, 3)
                self.assertEqual(status(service, "GET", "/v1/groups", {"Authorization": "Bearer " + self.read}), 200)

    def test_hostile_header_texts_come_back_as_they_are(self):
        texts = {
            "app_id": "com.evil'; DROP TABLE tombstones; --",
            "app_version": "1.0\" OR \"1\"=\"1",
            "model": "Pixel \\\\ 7 'Pro' \"\\x00\" <script>alert(1)</script> \u00e9\u4e2d",
            "manufacturer": "%s%n%x",
            "brand": "$(rm -rf /)",
        }
        body = unique(**texts)
        raw = unique(model=b"bad \xff\xfe utf-8", brand=b"nul\x00byte")
        status, _, first = self.post(body)
        self.assertEqual(status, 201)
        status, _, second = self.post(raw)
        self.assertEqual(status, 201)
        self.work()
        status, _, doc = self.call("GET", "/v1/tombstones/" + first["id"], self.read)
        self.assertEqual(status, 200)
        for key, value in texts.items():
            self.assertEqual(doc["header"][key], value, key)
        self.assertEqual(doc["state"], "done", doc["reason"])
        doc = self.call("GET", "/v1/tombstones/" + second["id"], self.read)[2]
        self.assertEqual(doc["header"]["model"], "bad \ufffd\ufffd utf-8")
        self.assertEqual(doc["header"]["brand"], "nul\ufffdbyte")
        self.assertEqual(bytes.fromhex(self.pg.value("SELECT encode(body, 'hex') FROM tombstones WHERE id = %s"
                                                     % second["id"])), raw)
        groups = self.call("GET", "/v1/groups?version=" + urllib.parse.quote(texts["app_version"], safe=""), self.read)[2]["groups"]
        self.assertEqual([g["versions"] for g in groups], [[{"version": texts["app_version"], "count": 1}]])
        self.assertIn(["tombstones"], self.pg.sql("SELECT tablename FROM pg_tables WHERE tablename = 'tombstones'"))

    # ---- reads -----------------------------------------------------------------------------

    def test_groups_counts_filters_and_isolation(self):
        app = "com.counts." + str(time.time())
        up, read = self.token(app, "upload"), self.token(app, "read")
        # Two crash sites: the chain crash three times on two devices and two versions, and the
        # same text with another innermost function once.
        other_site = CHAIN.replace(b"(chain_b_crash+16)", b"(other_site+16)")
        ids = []
        for model, version, text in (("A", "1.0", CHAIN), ("A", "1.0", CHAIN), ("B", "2.0", CHAIN),
                                     ("A", "1.0", other_site)):
            status, _, doc = self.post(unique(text, model=model, app_version=version), token=up)
            self.assertEqual(status, 201)
            ids.append(doc["id"])
        self.work()
        groups = self.call("GET", "/v1/groups?app=" + app, read)[2]["groups"]
        self.assertEqual([(g["signature"], g["count"]) for g in groups], [("chain_b_crash", 3), ("other_site", 1)])
        chain = groups[0]
        self.assertEqual(chain["versions"], [{"version": "1.0", "count": 2}, {"version": "2.0", "count": 1}])
        self.assertEqual(chain["devices"], [{"model": "A", "count": 2}, {"model": "B", "count": 1}])
        self.assertEqual(chain["latest"], ids[2])
        self.assertLessEqual(chain["first_seen"], chain["last_seen"])
        detail = self.call("GET", "/v1/groups/" + chain["id"], read)[2]
        self.assertEqual(detail["members"], [ids[2], ids[1], ids[0]])
        self.assertEqual(sum(d["count"] for d in detail["days"]), 3)
        ts = self.call("GET", "/v1/tombstones/" + ids[0], read)[2]
        self.assertEqual((ts["state"], ts["group"], ts["signature"]), ("done", chain["id"], "chain_b_crash"))
        self.assertEqual(ts["report"]["threads"][0]["frames"][0]["tombstone_function"], "chain_b_crash")
        # Filters: a version, a window that holds everything, one in the future, a bad time.
        v2 = self.call("GET", "/v1/groups?version=2.0", read)[2]["groups"]
        self.assertEqual([(g["signature"], g["count"]) for g in v2], [("chain_b_crash", 1)])
        self.assertEqual(len(self.call("GET", "/v1/groups?since=2000-01-01&until=2999-01-01", read)[2]["groups"]), 2)
        self.assertEqual(self.call("GET", "/v1/groups?since=2999-01-01", read)[2]["groups"], [])
        self.assertEqual(self.call("GET", "/v1/groups?since=yesterday-ish", read)[0], 400)
        self.assertEqual(self.call("GET", "/v1/groups?limit=0", read)[0], 400)
        # Another app's read token sees none of it.
        self.assertEqual(self.call("GET", "/v1/groups?app=" + app, self.other_read)[0], 403)
        self.assertNotIn(chain["id"], [g["id"] for g in self.call("GET", "/v1/groups", self.other_read)[2]["groups"]])
        self.assertEqual(self.call("GET", "/v1/groups/" + chain["id"], self.other_read)[0], 404)
        self.assertEqual(self.call("GET", "/v1/tombstones/" + ids[0], self.other_read)[0], 404)
        for bad in ("/v1/tombstones/abc", "/v1/tombstones/-1", "/v1/groups/99999999999999999999", "/v1/nothing"):
            self.assertEqual(self.call("GET", bad, read)[0], 404, bad)

    # ---- the upload command ------------------------------------------------------------------

    def test_upload_command(self):
        tmp = self.pg.root
        files = []
        for i in range(3):
            path = os.path.join(tmp, "t%d.txt" % i)
            with open(path, "wb") as f:
                f.write(unique())
            files.append(path)
        note = os.path.join(tmp, "note.txt")
        with open(note, "w") as f:
            f.write("no crash\n")
        limited = self.start_service("--rate", 1, "--burst", 1)
        started = time.time()
        p = collect("upload", "--url", limited.url, "--token", self.up, *files, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(len([l for l in p.stdout.splitlines() if ": stored as " in l]), 3, p.stdout)
        self.assertIn("HTTP 429", p.stderr)
        # Retry-After was honoured: three uploads at one a second.
        self.assertGreaterEqual(time.time() - started, 1.5)
        p = collect("upload", "--url", limited.url, "--token", self.up, files[0], check=False, timeout=60)
        self.assertEqual(p.returncode, 0)
        self.assertIn("duplicate of", p.stdout)
        for args, rc, text in (([note], 1, "HTTP 422"), ([os.path.join(tmp, "missing")], 1, "cannot read")):
            p = collect("upload", "--url", self.service.url, "--token", self.up, *args, check=False)
            self.assertEqual(p.returncode, rc, p.stdout + p.stderr)
            self.assertIn(text, p.stdout)
        p = collect("upload", "--url", "http://127.0.0.1:%d" % free_port(), "--token", self.up, "--attempts", 2,
                    "--max-backoff", 0.2, files[0], check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("no answer", p.stdout)
        p = collect("upload", "--url", self.service.url, "--token", "0" * 64, files[0], check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("HTTP 401", p.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
