#!/usr/bin/env python3
"""The pages in Debian's Chromium (headless, one browser for the script) against a collector of this
test's own: a PostgreSQL 15 cluster, serve and the real workers over the symbolizer's fixtures. A
user logs in with a read token, sees the groups with their signatures and counts, opens a group
with its symbolized tombstone, and logs out; a tombstone with markup in its function, thread,
process and header texts shows that markup as text and runs nothing; sessions, their cookie and
the checks against requests from other sites are tried by hand. Screenshots are kept in
$ARTIFACTS."""
import datetime
import hashlib
import os
import re
import subprocess
import unittest
import urllib.error
import urllib.request

from browser import Chromium
from colltest import Collector, Workers, address, fixture_crash, request, upload, with_header
from symtest import SYMBOLIZE, fixture, oracle, tombstone

ARTIFACTS = os.environ.get("ARTIFACTS") or os.path.join(os.getcwd(), "page-artifacts")
APP = "com.sovrek.pages"
HOSTILE_FUNCTION = "<script>document.title='pwned-fn'</script>"
HOSTILE_THREAD = "<script>document.title='pwned-thread'</script>"
HOSTILE_MODEL = "<img src=x onerror=\"document.title='pwned-model'\">"
HOSTILE_VERSION = "2.0\"><script>document.title='pwned-version'</script>"
HOSTILE_PROCESS = "/data/<b>bold</b>&amp;"


def hostile_crash(pid):
    """A crash whose texts are markup: the crashing frame's function (no symbol file knows the
    library, so the tombstone's name is what is shown and grouped), the crashed thread's name, the
    process, another thread's name, and the header's model and version."""
    text = tombstone([(0x1234, "/data/app/libevil.so", HOSTILE_FUNCTION + "+16"),
                      (0x2000, "/data/app/libevil.so", None)],
                     [("/data/app/libevil.so", "ab" * 20)],
                     head="pid: %d, tid: %d, name: %s  >>> %s <<<" % (pid, pid, HOSTILE_THREAD, HOSTILE_PROCESS),
                     threads=[(pid + 1, HOSTILE_THREAD + "2", [(0x10, "/data/app/libevil.so", None)])])
    lines = text.split("\n")
    header = ["Tombstone maker: 'Sovrek 3.1.0'", "App ID: '%s'" % APP, "App version: 'x'", "Model: 'x'"]
    return with_header("\n".join(lines[:1] + header + lines[1:]), model=HOSTILE_MODEL, app_version=HOSTILE_VERSION)


def no_redirect_request(method, url, body=None, headers=None):
    """(status, headers) of one request, redirects not followed."""
    class Keep(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kw):
            return None
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), Keep)
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with opener.open(req, timeout=30) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.collector = Collector()
        cls.pg = cls.collector.pg
        cls.browser = None
        try:
            token = cls.collector.token
            cls.up, cls.read = token(APP, "upload"), token(APP, "read")
            cls.other_up, cls.other_read = token("com.other.app", "upload"), token("com.other.app", "read")
            cls.service = cls.collector.serve()
            cls.load()
            cls.browser = Chromium()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.browser is not None:
            cls.browser.stop()
        cls.collector.stop()

    @classmethod
    def post(cls, data, token=None):
        status, _, doc = upload(cls.service, token or cls.up, data, compress=True)
        assert status == 201, (status, doc)
        return doc["id"]

    @classmethod
    def load(cls):
        """Three crash sites of the fixtures five, three and one times (other pids, devices,
        versions), the hostile crash twice, and one crash of another app; all worked off."""
        cls.sites = {
            "inlined": [fixture_crash(pid=100 + i, model=["Pixel 7", "Galaxy"][i % 2], version=["1.0", "1.1"][i % 3 == 0])
                        for i in range(5)],
            "beta": [fixture_crash(beta=True, pid=200 + i) for i in range(3)],
            "entry": [fixture_crash(top="alpha_entry", offset=4, pid=300)],
            "hostile": [hostile_crash(400), hostile_crash(401)],
        }
        cls.ids = {name: [cls.post(t) for t in texts] for name, texts in cls.sites.items()}
        cls.post(fixture_crash(pid=900), token=cls.other_up)
        w = Workers(cls.pg.url, 2, ["--sym", fixture("dwarf5"), "--exit-when-idle"])
        w.process.wait(180)
        assert w.stop() == 0, w.output()
        states = cls.pg.sql("SELECT DISTINCT state FROM jobs")
        assert states == [["done"]], states

    # ---- helpers -------------------------------------------------------------------------------

    def login(self, token=None):
        b = self.browser
        self.assertTrue(b.navigate(self.service.url + "/groups").endswith("/login"), "sent to the login first")
        self.assertTrue(b.submit("form", {"token": token or self.read}).endswith("/groups"))

    def logout(self):
        self.assertTrue(self.browser.submit("form.logout", {}).endswith("/login"))

    def expected_signature(self, text):
        """sovrek_symbolize --signature on its own: the collector's signature is the same one."""
        p = subprocess.run([SYMBOLIZE, "--signature", "--sym", fixture("dwarf5")], input=text, capture_output=True,
                           env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout.decode().strip().split(" ", 1)[1]

    def rows(self):
        """(signature, count) of each row of the groups page, as the DOM holds them."""
        return [tuple(r) for r in self.browser.evaluate(
            "[...document.querySelectorAll('tr.group')].map(r => [r.querySelector('td.sig').textContent,"
            " Number(r.querySelector('td.count').textContent)])")]

    def assert_nothing_ran(self):
        b = self.browser
        self.assertEqual(b.evaluate("document.scripts.length"), 0, "a <script> element in the DOM")
        self.assertEqual(b.evaluate("document.querySelectorAll('img').length"), 0, "an <img> element in the DOM")
        handlers = b.evaluate("[...document.querySelectorAll('*')].flatMap(e => [...e.attributes]"
                              ".filter(a => a.name.startsWith('on')).map(a => e.tagName + ' ' + a.name))")
        self.assertEqual(handlers, [])
        # Each payload would set the title to its own word.
        self.assertTrue(b.evaluate("document.title").endswith(" - Sovrek crashes"), b.evaluate("document.title"))
        blocked = [m for m in b.console_messages() if "Content Security Policy" in str(m)]
        self.assertEqual(blocked, [], "the policy had to block something the page tried")

    # ---- cases ---------------------------------------------------------------------------------

    def test_groups_page_lists_signatures_and_counts(self):
        self.login()
        try:
            expected = sorted(((self.expected_signature(texts[0]), len(texts)) for texts in self.sites.values()),
                              key=lambda r: -r[1])
            rows = self.rows()
            self.assertEqual(sorted(rows), sorted(expected))
            self.assertEqual([c for _, c in rows], sorted((c for _, c in rows), reverse=True), "most frequent first")
            # The page counts as the JSON API does.
            _, _, doc = request("GET", self.service.url + "/v1/groups", self.read)
            self.assertEqual(sorted(rows), sorted((g["signature"], g["count"]) for g in doc["groups"]))
            versions = self.browser.evaluate(
                "[...document.querySelectorAll('tr.group')].find(r => r.querySelector('td.count')"
                ".textContent === '5').children[2].textContent")
            self.assertEqual(versions.replace("\xa0", " "), "1.0 (3), 1.1 (2)")
            shot = self.browser.screenshot(os.path.join(ARTIFACTS, "groups.png"))
            with open(shot, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertGreater(os.path.getsize(shot), 10000)
            self.assert_nothing_ran()
        finally:
            self.logout()

    def test_group_page_shows_the_latest_tombstone_symbolized(self):
        self.login()
        try:
            gid = self.pg.value("SELECT group_id FROM reports WHERE tombstone_id = %s" % self.ids["inlined"][0])
            latest = self.ids["inlined"][-1]
            self.browser.navigate(self.service.url + "/groups/" + gid)
            b = self.browser
            self.assertEqual(b.evaluate("document.querySelector('dd.count').textContent"), "5")
            self.assertIn("tombstone %s" % latest, b.evaluate("document.querySelector('h2 a').textContent"))
            # Frame #00's source lines, innermost first, against llvm-symbolizer on the same file.
            alpha = fixture("dwarf5", "libsymfix_alpha.so")
            pc = address(alpha, "crash") + 0x20
            want = ["%s at %s:%d:%d" % (fn, path, line, col) for fn, path, line, col in oracle(alpha, [pc])[0]]
            got = b.evaluate("[...document.querySelector('section.crashed li.frame').querySelectorAll('ol.sources li')]"
                             ".map(li => li.textContent)")
            self.assertEqual([g.replace(" (inlined)", "") for g in got], want)
            self.assertTrue(all(g.endswith("(inlined)") for g in got[:-1]) and len(got) > 1, got)
            dists = b.evaluate("[...document.querySelectorAll('section.dist')].map(s => [...s.querySelectorAll("
                               "'tbody tr')].map(r => r.children[0].textContent + '=' + r.children[1].textContent))")
            self.assertEqual(dists, [["1.0=3", "1.1=2"], ["Pixel 7=3", "Galaxy=2"]])
            b.screenshot(os.path.join(ARTIFACTS, "group.png"))
        finally:
            self.logout()

    def test_hostile_texts_are_shown_as_text(self):
        self.login()
        try:
            b = self.browser
            # The signature's rules fold <...> as template arguments; what is left keeps markup
            # characters and quotes, shown as text.
            sig = [s for s, _ in self.rows() if "pwned-fn" in s]
            self.assertEqual(sig, [self.expected_signature(self.sites["hostile"][0])])
            self.assertRegex(sig[0], "<.*'")
            cells = b.evaluate("[...document.querySelectorAll('tr.group')].find(r => r.textContent.includes('pwned-fn'))"
                               ".textContent")
            self.assertIn(HOSTILE_MODEL, cells)
            self.assertIn(HOSTILE_VERSION, cells)
            self.assert_nothing_ran()
            gid = self.pg.value("SELECT group_id FROM reports WHERE tombstone_id = %s" % self.ids["hostile"][0])
            b.navigate(self.service.url + "/groups/%s?version=%s" % (gid, urllib.request.quote(HOSTILE_VERSION)))
            self.assertEqual(b.evaluate("document.querySelector('input[name=version]').value"), HOSTILE_VERSION)
            self.assertEqual(b.evaluate("document.querySelector('dd.count').textContent"), "2")
            self.assertEqual(b.evaluate("document.querySelector('section.crashed h3 .thread').textContent"),
                             HOSTILE_THREAD)
            self.assertEqual(b.evaluate("document.querySelector('section.crashed li.frame code:nth-of-type(3)')"
                                        ".textContent"), "(%s)" % HOSTILE_FUNCTION)
            self.assertEqual(b.evaluate("document.querySelector('details.thread .thread').textContent"),
                             HOSTILE_THREAD + "2")
            facts = b.evaluate("document.querySelector('dl.header').textContent")
            self.assertIn(HOSTILE_MODEL, facts)
            self.assertIn(HOSTILE_PROCESS, b.evaluate("document.body.textContent"))
            raw = b.evaluate("document.querySelector('details.raw pre').textContent")
            self.assertIn("name: %s  >>> %s <<<" % (HOSTILE_THREAD, HOSTILE_PROCESS), raw)
            self.assert_nothing_ran()
            b.screenshot(os.path.join(ARTIFACTS, "hostile-group.png"))
        finally:
            self.logout()

    def test_window_and_per_day_chart(self):
        """Members moved to three earlier days: the default window (30 days) leaves out the one 40
        days ago, a window that reaches it counts it; the chart has one bar a day with its count."""
        ids = self.ids["beta"]
        today = datetime.datetime.now(datetime.timezone.utc).date()
        days = [today - datetime.timedelta(days=d) for d in (40, 3, 3)]
        try:
            for tid, day in zip(ids, days):
                self.pg.sql("UPDATE tombstones SET received_at = '%sT12:00:00Z' WHERE id = %s" % (day, tid))
            gid = self.pg.value("SELECT group_id FROM reports WHERE tombstone_id = %s" % ids[0])
            page = lambda q: request("GET", self.service.url + "/groups/%s%s" % (gid, q), self.read)[2].decode()
            count = lambda html: re.search(r'<dd class="count">(\d+)</dd>', html).group(1)
            bars = lambda html: sorted(re.findall(r"<title>(\d{4}-\d\d-\d\d): (\d+)</title>", html))
            default = page("")
            self.assertEqual(count(default), "2")
            self.assertEqual(bars(default), [(str(days[1]), "2")])
            wide_window = "?since=%s&until=%s" % (today - datetime.timedelta(days=60), today)
            wide = page(wide_window)
            self.assertEqual(count(wide), "3")
            self.assertEqual(bars(wide), sorted([(str(days[0]), "1"), (str(days[1]), "2")]))
            # The groups list draws the same bars in the group's row, and the others' in theirs.
            listed = request("GET", self.service.url + "/groups" + wide_window, self.read)[2].decode()
            rows = {re.search(r'href="/groups/(\d+)\?', r).group(1): bars(r)
                    for r in re.findall(r'<tr class="group">.*?</tr>', listed)}
            self.assertEqual(rows[gid], bars(wide))
            for other, texts in self.ids.items():
                other_gid = self.pg.value("SELECT group_id FROM reports WHERE tombstone_id = %s" % texts[0])
                if other_gid != gid:
                    self.assertEqual(rows[other_gid], [(str(today), str(len(texts)))], other)
            status, _, body = request("GET", self.service.url + "/groups?since=2026-02-30", self.read)
            self.assertEqual(status, 400)
            self.assertIn(b"YYYY-MM-DD", body)
            status, _, _ = request("GET", self.service.url + "/groups?since=2020-01-01&until=2026-01-01", self.read)
            self.assertEqual(status, 400, "a window over 366 days")
        finally:
            self.pg.sql("UPDATE tombstones SET received_at = now() WHERE id IN (%s)" % ",".join(ids))

    def test_sessions_cookie_and_requests_from_other_sites(self):
        url = self.service.url
        status, headers, _ = no_redirect_request("GET", url + "/groups")
        self.assertEqual((status, headers["Location"]), (303, "/login"))
        # A read token logs in; an upload token or another text does not.
        form = lambda token: ("token=" + urllib.request.quote(token)).encode()
        for token in (self.up, "nonsense", ""):
            status, headers, _ = no_redirect_request("POST", url + "/login", form(token))
            self.assertEqual(status, 401, token)
            self.assertIsNone(headers["Set-Cookie"])
        self.assertEqual(self.pg.value("SELECT count(*) FROM sessions"), "0")
        # A login posted by another site's page.
        for evil in ({"Origin": "http://evil.invalid"}, {"Sec-Fetch-Site": "cross-site"}, {"Origin": "null"}):
            status, headers, _ = no_redirect_request("POST", url + "/login", form(self.read), evil)
            self.assertEqual(status, 403, evil)
        self.assertEqual(self.pg.value("SELECT count(*) FROM sessions"), "0")

        self.login()
        b = self.browser
        cookies = b.send("Network.getCookies", {"urls": [url]})["cookies"]
        self.assertEqual([(c["name"], c["httpOnly"], c["sameSite"]) for c in cookies],
                         [("sovrek_session", True, "Strict")])
        self.assertEqual(b.evaluate("document.cookie"), "", "the page cannot read its session")
        session = cookies[0]["value"]
        self.assertEqual(self.pg.sql("SELECT encode(hash, 'hex'), app FROM sessions"),
                         [[hashlib.sha256(session.encode()).hexdigest(), APP]], "only the hash is stored")
        cookie = {"Cookie": "sovrek_session=" + session}
        status, _, body = no_redirect_request("GET", url + "/groups", headers=cookie)
        self.assertEqual(status, 200)
        # Another app's groups are not this session's: its group ids give 404.
        other = self.pg.value("SELECT r.group_id FROM reports r JOIN tombstones t ON t.id = r.tombstone_id WHERE t.app = 'com.other.app'")
        status, _, _ = no_redirect_request("GET", url + "/groups/" + other, headers=cookie)
        self.assertEqual(status, 404)
        # Logging out needs the session's form token and a request of our own pages.
        for headers, data in (({}, b""), ({}, b"form=" + b"0" * 64),
                              ({"Origin": "http://evil.invalid"}, None)):
            if data is None:
                data = ("form=" + b.evaluate("document.querySelector('form.logout input').value")).encode()
            status, _, _ = no_redirect_request("POST", url + "/logout", data, dict(cookie, **headers))
            self.assertEqual(status, 403, (headers, data))
        self.assertEqual(self.pg.value("SELECT count(*) FROM sessions"), "1")
        # An expired session is no session.
        self.pg.sql("UPDATE sessions SET expires_at = now() - interval '1 second'")
        self.assertTrue(b.navigate(url + "/groups").endswith("/login"))
        self.pg.sql("DELETE FROM sessions")
        # The browser's own logout ends the session.
        self.login()
        self.logout()
        self.assertEqual(self.pg.value("SELECT count(*) FROM sessions"), "0")
        self.assertTrue(b.navigate(url + "/groups").endswith("/login"))
        # A bearer token reads the pages too; an upload token does not. Every page forbids
        # every script, inline or not, and being framed.
        gid = self.pg.value("SELECT group_id FROM reports WHERE tombstone_id = %s" % self.ids["hostile"][0])
        for path in ("/groups", "/groups/" + gid, "/tombstones/" + self.ids["hostile"][0], "/login"):
            status, headers, body = request("GET", url + path, self.read)
            self.assertEqual(status, 200, path)
            policy = [p.strip() for p in headers["Content-Security-Policy"].split(";")]
            self.assertIn("default-src 'none'", policy)
            self.assertFalse([p for p in policy if p.startswith("script-src")], policy)
            self.assertIn("frame-ancestors 'none'", policy)
            self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        status, _, body = request("GET", url + "/groups", self.read)
        self.assertIn(b"tr class=\"group\"", body)
        status, _, _ = request("GET", url + "/groups", self.up)
        self.assertEqual(status, 403)
        status, _, body = request("GET", url + "/groups", self.other_read)
        self.assertEqual((status, body.count(b'<tr class="group">')), (200, 1), "the other app's one group")
        self.assertNotIn(b"pwned", body)


if __name__ == "__main__":
    unittest.main(verbosity=2)
