"""Shared helpers of the collector's tests and benchmark: a PostgreSQL 15 cluster of its own in a
temporary directory, the service and the workers as child processes (together: Collector), HTTP
on loopback, tombstones of the symbolizer's fixtures, and a stand-in for answers the service never
gives. Every server started here is stopped by stop() (and by the context managers, also on
failure)."""
import atexit
import functools
import gzip
import http.client
import itertools
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The symbolizer's test helpers (its fixtures, hand-made tombstones), also for the scripts that
# put only this folder on their path.
sys.path.insert(0, os.path.join(SOURCE, "symbolizer", "tests"))
import symtest  # noqa: E402
from symtest import free_port  # noqa: E402,F401

COLLECT = os.environ.get("COLLECT", "sovrek_collect")
SYMBOLIZE = os.environ.get("SYMBOLIZE", "sovrek_symbolize")
PG_BIN = os.environ.get("PG_BIN", "/usr/lib/postgresql/15/bin")
# Loopback only: no proxy may see the traffic.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


_LOGS = []


def log_file(prefix):
    """A log file of a child process, in a directory removed when the test process ends."""
    if not _LOGS:
        _LOGS.append(tempfile.mkdtemp(prefix="sovrek-collector-logs-"))
        atexit.register(shutil.rmtree, _LOGS[0], True)
    return tempfile.NamedTemporaryFile(prefix=prefix, suffix=".log", dir=_LOGS[0], delete=False)


class Postgres:
    """initdb + pg_ctl on 127.0.0.1 and a free port. PostgreSQL refuses to run as root, so as
    root the cluster belongs to the postgres user that Debian's package creates."""

    def __init__(self, root=None):
        self.root = tempfile.mkdtemp(prefix="sovrek-pg-", dir=root)
        self.data = os.path.join(self.root, "data")
        self.log = os.path.join(self.root, "server.log")
        self.port = None
        self.user = None
        if os.geteuid() == 0:
            self.user = pwd.getpwnam("postgres")
            os.chown(self.root, self.user.pw_uid, self.user.pw_gid)
            os.chmod(self.root, 0o755)

    def _run(self, args, **kw):
        if self.user is not None:
            args = ["setpriv", "--reuid", str(self.user.pw_uid), "--regid", str(self.user.pw_gid),
                    "--clear-groups", "--"] + args
        return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kw)

    def start(self, settings=()):
        if not os.path.isdir(self.data):
            p = self._run([os.path.join(PG_BIN, "initdb"), "-D", self.data, "-U", "sovrek", "-A", "trust",
                           "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"])
            if p.returncode != 0:
                raise AssertionError("initdb failed: " + p.stdout + p.stderr)
            with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
                f.write("listen_addresses = '127.0.0.1'\nunix_socket_directories = '%s'\n" % self.root)
                f.write("max_connections = 300\nfsync = on\n")
                for s in settings:
                    f.write(s + "\n")
        for attempt in range(5):
            self.port = self.port if attempt == 0 and self.port else free_port()
            p = self._run([os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-l", self.log, "-w", "-t", "60",
                           "-o", "-p %d" % self.port, "start"])
            if p.returncode == 0:
                break
        else:
            raise AssertionError("pg_ctl start failed: " + p.stdout + p.stderr + self.tail())
        if not getattr(self, "created", False):
            p = self._run([os.path.join(PG_BIN, "createdb"), "-h", "127.0.0.1", "-p", str(self.port), "-U", "sovrek",
                           "collect"])
            if p.returncode != 0:
                raise AssertionError("createdb failed: " + p.stderr)
            self.created = True
        return self

    def stop(self, mode="fast"):
        if os.path.isfile(os.path.join(self.data, "postmaster.pid")):
            self._run([os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-m", mode, "-w", "-t", "60", "stop"])

    def restart(self, down_seconds=0.0):
        self.stop()
        time.sleep(down_seconds)
        port = self.port
        self.start()
        assert self.port == port, "PostgreSQL came back on another port"

    def cleanup(self):
        self.stop("immediate")
        shutil.rmtree(self.root, ignore_errors=True)

    def tail(self):
        try:
            with open(self.log) as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    @property
    def url(self):
        return "postgresql://sovrek@127.0.0.1:%d/collect" % self.port

    def sql(self, query):
        """Runs query with psql; returns the rows as lists of strings."""
        p = subprocess.run([os.path.join(PG_BIN, "psql"), "-X", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                            "-d", self.url, "-c", query], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if p.returncode != 0:
            raise AssertionError("psql failed: " + p.stderr)
        return [line.split("\t") for line in p.stdout.splitlines() if line]

    def value(self, query):
        rows = self.sql(query)
        return rows[0][0] if rows else None


def collect(*args, check=True, timeout=60, **kw):
    p = subprocess.run([COLLECT] + [str(a) for a in args], capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL, **kw)
    if check and p.returncode != 0:
        raise AssertionError("sovrek_collect %s: %d\n%s%s" % (args[0], p.returncode, p.stdout, p.stderr))
    return p


class Service:
    """sovrek_collect serve on 127.0.0.1 and a port it picks."""

    def __init__(self, db_url, *extra):
        self.log = log_file("serve-")
        self.process = subprocess.Popen([COLLECT, "serve", "--db", db_url, "--listen", "127.0.0.1:0"] +
                                        [str(a) for a in extra], stdout=subprocess.PIPE, stderr=self.log,
                                        stdin=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening on "):
            self.stop()
            raise AssertionError("serve did not start: %r %s" % (line, open(self.log.name).read()[-2000:]))
        self.url = "http://" + line.split()[-1]

    def stop(self):
        status = _stop(self.process, self.log, 20)
        self.process.stdout.close()
        return status

    def output(self):
        return _read(self.log)


class Workers:
    """sovrek_collect work -j N."""

    def __init__(self, db_url, jobs=1, extra=(), env=None):
        self.log = log_file("work-")
        full_env = dict(os.environ)
        full_env.pop("DEBUGINFOD_URLS", None)
        full_env.update(env or {})
        self.process = subprocess.Popen([COLLECT, "work", "--db", db_url, "-j", str(jobs), "--symbolizer", SYMBOLIZE] +
                                        [str(a) for a in extra], stdout=self.log, stderr=self.log,
                                        stdin=subprocess.DEVNULL, env=full_env)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.log.close()

    def stop(self):
        return _stop(self.process, self.log, 30)

    def output(self):
        return _read(self.log)


class Collector:
    """A PostgreSQL cluster of its own with the schema, and the services and workers started on
    it. stop() stops every one of them and removes the cluster; as a context manager, also when a
    step fails."""

    def __init__(self, root=None, settings=()):
        self.pg = Postgres(root)
        self.running = []
        try:
            self.pg.start(settings)
            collect("init", "--db", self.pg.url)
        except BaseException:
            self.pg.cleanup()
            raise

    def token(self, app, scope="upload"):
        return collect("token", "add", "--db", self.pg.url, "--app", app, "--scope", scope).stdout.strip()

    def serve(self, *extra):
        self.running.append(Service(self.pg.url, *extra))
        return self.running[-1]

    def work(self, jobs=1, extra=(), env=None):
        self.running.append(Workers(self.pg.url, jobs, extra, env))
        return self.running[-1]

    def stop(self):
        while self.running:
            self.running.pop().stop()
        self.pg.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _stop(process, log, seconds):
    """SIGTERM, then SIGKILL after seconds; returns the exit status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    log.close()
    return process.returncode


def _read(log):
    with open(log.name, errors="replace") as f:
        return f.read()


def request(method, url, token=None, body=None, headers=None, timeout=30):
    """Returns (status, headers, parsed JSON or raw bytes)."""
    h = dict(headers or {})
    if token is not None:
        h["Authorization"] = "Bearer " + token
    req = urllib.request.Request(url, data=body, method=method, headers=h)
    try:
        with OPENER.open(req, timeout=timeout) as r:
            status, rh, data = r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        status, rh, data = e.code, dict(e.headers), e.read()
    try:
        return status, rh, json.loads(data)
    except ValueError:
        return status, rh, data


def post_refusable(url, token, body, chunked=False, gzipped=True):
    """POST whose answer may come (and the connection close) before the whole body is sent, as a
    refusal of a body over a limit does. chunked: in chunks of 8 KiB, without a length."""
    host, port = url.split("//")[1].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=120)
    try:
        conn.putrequest("POST", "/v1/tombstones")
        headers = [("Authorization", "Bearer " + token), ("Content-Type", "text/plain")]
        headers += [("Content-Encoding", "gzip")] if gzipped else []
        headers += [("Transfer-Encoding", "chunked")] if chunked else [("Content-Length", str(len(body)))]
        for k, v in headers:
            conn.putheader(k, v)
        conn.endheaders()
        try:
            if chunked:
                for at in range(0, len(body), 8192):
                    piece = body[at:at + 8192]
                    conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
                conn.send(b"0\r\n\r\n")
            else:
                conn.send(body)
        except OSError:
            pass
        r = conn.getresponse()
        data = r.read()
        try:
            return r.status, json.loads(data)
        except ValueError:
            return r.status, None
    finally:
        conn.close()


def upload(service, token, text, compress=False, headers=None):
    data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text
    h = {"Content-Type": "text/plain"}
    if compress:
        data = gzip.compress(data)
        h["Content-Encoding"] = "gzip"
    h.update(headers or {})
    return request("POST", service.url + "/v1/tombstones", token, data, h)


def wait_for(predicate, seconds=60, what="condition"):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


HEADER_KEYS = {"app_id": "App ID", "app_version": "App version", "model": "Model", "manufacturer": "Manuf",
               "brand": "Brd", "fingerprint": "Build_f", "api_level": "API level", "crash_time": "Crash time"}


def with_header(text, **fields):
    """The tombstone text with header fields replaced (bytes allowed: str or bytes in, bytes out)."""
    data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text
    lines = data.split(b"\n")
    for key, value in fields.items():
        label = HEADER_KEYS[key].encode()
        raw = value if isinstance(value, bytes) else value.encode("utf-8", "surrogateescape")
        for i, line in enumerate(lines):
            if line.startswith(label + b": '"):
                lines[i] = label + b": '" + raw + b"'"
                break
        else:
            raise AssertionError("no %s line" % HEADER_KEYS[key])
    return b"\n".join(lines)


# The symbolizer's tombstone fixture of a three-frame chain (no symbol files needed).
with open(os.path.join(SOURCE, "symbolizer", "tests", "tombstones", "chain.txt"), "rb") as _f:
    CHAIN = _f.read()
_crashes = itertools.count(1)


def another_crash(text=CHAIN, **fields):
    """The same crash once more, with other bytes (another crash time) and the header fields given."""
    n = next(_crashes)
    fields.setdefault("crash_time", "2026-12-31T10:49:52.%03d+0000" % (n % 1000) + "x" * (n // 1000))
    return with_header(text, **fields)


# The symbolizer's aarch64 fixtures ($FIXTURES) where the test bed's guest keeps them.
ALPHA_GUEST, BETA_GUEST = "/opt/fx/lib/libsymfix_alpha.so", "/opt/fx/lib/libsymfix_beta.so"
SYMFIX_GUEST = "/opt/fx/bin/sovrek_symfix"
FIXTURE_HEADER = ["Tombstone maker: 'Sovrek 3.1.0'", "App ID: 'com.sovrek.fixture'", "App version: '%s'",
                  "Model: '%s'"]
# readelf and nm once per file, not once per tombstone.
build_id = functools.lru_cache(maxsize=None)(symtest.build_id)


@functools.lru_cache(maxsize=None)
def address(path, fragment):
    return [a for a, _, n in symtest.functions(path) if fragment in n][0]


def fixture_crash(top="crash", offset=0x20, pid=4242, model="Pixel 7", version="1.0", beta_build="dwarf5",
                  beta=False, fault="0x0", threads=0):
    """A tombstone of the fixture program crashing in libsymfix_alpha (poke inlined into
    Holder<long>::crash) or in libsymfix_beta (beta_entry), with real addresses of those files."""
    fixture = symtest.fixture
    alpha, symfix = fixture("dwarf5", "libsymfix_alpha.so"), fixture("dwarf5", "sovrek_symfix")
    beta_file = fixture(beta_build, "libsymfix_beta.so")
    if beta:
        frames = [(address(beta_file, "beta_entry") + 8, BETA_GUEST, None)]
    else:
        frames = [(address(alpha, top) + offset, ALPHA_GUEST, None)]
    frames += [(address(alpha, "alpha_entry") + 8, ALPHA_GUEST, None),
               (address(symfix, "main") + 0x40, SYMFIX_GUEST, None)]
    text = symtest.tombstone(frames, [(ALPHA_GUEST, build_id(alpha)), (BETA_GUEST, build_id(beta_file)),
                                      (SYMFIX_GUEST, build_id(symfix))],
                             head="pid: %d, tid: %d, name: crash-worker  >>> %s <<<" % (pid, pid + 1, SYMFIX_GUEST),
                             signal="signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr " + fault,
                             threads=[(pid + 2 + t, "worker-%d" % t, frames * 20) for t in range(threads)])
    lines = text.split("\n")
    header = [FIXTURE_HEADER[0], FIXTURE_HEADER[1], FIXTURE_HEADER[2] % version, FIXTURE_HEADER[3] % model]
    return "\n".join(lines[:1] + header + lines[1:]).encode()


def schema_validator(api_schema, report_schema):
    """A jsonschema validator of the API's answers, with the symbolizer's report schema it refers to."""
    import jsonschema
    with open(api_schema) as f:
        api = json.load(f)
    with open(report_schema) as f:
        report = json.load(f)
    resolver = jsonschema.RefResolver.from_schema(api, store={report["$id"]: report, api["$id"]: api})
    return jsonschema.Draft7Validator(api, resolver=resolver)


class Debuginfod:
    """Debian's debuginfod on a loopback port over a directory of symbol files; stop() and start()
    again keep the port, as a server that went away and came back."""

    def __init__(self, served, work_dir, binary=None):
        self.binary = binary or shutil.which("debuginfod") or "/usr/bin/debuginfod"
        self.served = served
        self.work_dir = work_dir
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.process = None

    def start(self, wait_for_ids=()):
        log = open(os.path.join(self.work_dir, "debuginfod.log"), "a")
        self.process = subprocess.Popen([self.binary, "-F", "-p", str(self.port), "-d",
                                         os.path.join(self.work_dir, "debuginfod.sqlite"), "-t", "1", "-g", "0",
                                         "-c", "1", self.served],
                                        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.time() + 60
        while time.time() < deadline and self.process.poll() is None:
            try:
                for build_id in wait_for_ids:
                    OPENER.open("%s/buildid/%s/debuginfo" % (self.url, build_id), timeout=5).read()
                OPENER.open(self.url + "/metrics", timeout=5).read()
                return self
            except OSError:
                time.sleep(0.2)
        self.stop()
        raise AssertionError("debuginfod did not come up")

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


def children_of(pid):
    """Process ids whose parent is pid (any of its threads)."""
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                out += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


class StandIn:
    """A stand-in for a collector on a loopback port that answers every request with one status,
    headers and JSON body (the answers a real service never gives), or, with status None, accepts
    connections and never answers. stop() ends it."""

    def __init__(self, status=None, headers=(), body=b'{"error": "stand-in"}'):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.url = "http://127.0.0.1:%d" % self.socket.getsockname()[1]
        self.answer = None
        if status is not None:
            head = "HTTP/1.1 %d Stand-in\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % (
                status, len(body))
            head += "".join("%s: %s\r\n" % h for h in headers) + "Connection: close\r\n\r\n"
            self.answer = head.encode() + body
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.socket.accept()
            except OSError:
                return
            if self.answer is None:
                self.held.append(conn)
                continue
            # The answer once the whole request is in: closing on unread bytes would reset the
            # connection under the answer.
            with conn:
                try:
                    conn.settimeout(10)
                    data = b""
                    while b"\r\n\r\n" not in data:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                    head, _, body = data.partition(b"\r\n\r\n")
                    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                    while length and len(body) < int(length.group(1)):
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        body += chunk
                    conn.sendall(self.answer)
                except OSError:
                    pass

    def stop(self):
        self.socket.close()
        for c in self.held:
            c.close()
