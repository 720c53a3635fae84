"""Shared helpers of the symbolizer's host tests: the tool, the fixtures, the llvm-symbolizer
oracle and hand-made tombstones."""
import os
import re
import subprocess

SYMBOLIZE = os.environ.get("SYMBOLIZE", "sovrek_symbolize")
FIXTURES = os.environ.get("FIXTURES", "")
LLVM_SYMBOLIZER = os.environ.get("LLVM_SYMBOLIZER", "llvm-symbolizer")
SCHEMA = os.environ.get("SCHEMA", "")

BANNER = "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***"


def fixture(*parts):
    return os.path.join(FIXTURES, *parts)


def run(args, stdin=None, env=None):
    full_env = dict(os.environ)
    full_env.pop("DEBUGINFOD_URLS", None)
    full_env.update(env or {})
    p = subprocess.run([SYMBOLIZE] + list(args), input=stdin, capture_output=True, text=True,
                       env=full_env, timeout=120)
    return p.returncode, p.stdout, p.stderr


def build_id(path):
    out = subprocess.run(["readelf", "-n", path], capture_output=True, text=True, check=True).stdout
    return re.search(r"Build ID: ([0-9a-f]+)", out).group(1)


def functions(path):
    """(address, size, name) of every defined function with a size."""
    out = subprocess.run(["nm", "-S", "--defined-only", path], capture_output=True, text=True,
                         check=True).stdout
    result = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in "TtWw" and int(parts[1], 16) > 0:
            result.append((int(parts[0], 16), int(parts[1], 16), parts[3]))
    return result


def every_instruction(path):
    return [addr + off for addr, size, _ in functions(path) for off in range(0, size, 4)]


def oracle(path, addresses):
    """llvm-symbolizer --inlining: per address, a list of (function, file, line, column). The names
    are demangled by binutils' c++filt: llvm-symbolizer 14 leaves some names mangled and renders
    others with the enclosing template's return type, where both GNU demanglers agree."""
    text = "\n".join("0x%x" % a for a in addresses) + "\n"
    out = subprocess.run([LLVM_SYMBOLIZER, "--inlining", "--no-demangle", "--obj=" + path], input=text,
                         capture_output=True, text=True, check=True).stdout
    blocks = []
    for block in out.strip("\n").split("\n\n"):
        lines = block.split("\n")
        frames = []
        for i in range(0, len(lines) - 1, 2):
            location = lines[i + 1].rsplit(":", 2)
            frames.append([lines[i], location[0], int(location[1]), int(location[2])])
        blocks.append(frames)
    assert len(blocks) == len(addresses), (len(blocks), len(addresses))
    names = sorted({f[0] for b in blocks for f in b})
    demangled = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True,
                               check=True).stdout.split("\n")
    by_name = dict(zip(names, demangled))
    return [[(by_name[f[0]], f[1], f[2], f[3]) for f in b] for b in blocks]


def ours(frame):
    """Our JSON frame as the same list: inlined frames first, then the function itself."""
    sources = frame["inlined"] + [{k: frame[k] for k in ("function", "source_file", "line", "column")}]
    return [(s["function"] or "??", s["source_file"] or "??", s["line"] or 0, s["column"] or 0)
            for s in sources]


def same_as_oracle(frame, expected):
    """Compares one JSON frame with llvm-symbolizer's frames; returns a difference or None. Where
    neither knows a line (code without line table entries) only the function is compared:
    llvm-symbolizer then names the unit (crti.o) as the file."""
    got = ours(frame)
    if frame["symbol_offset"] is not None:
        got = [(got[0][0], "??", 0, 0)]

    def norm(frames):
        return [(f, os.path.normpath(p) if l else "??", l, c if l else 0) for f, p, l, c in frames]
    return None if norm(got) == norm(expected) else "ours %s, llvm-symbolizer %s" % (norm(got), norm(expected))


def tombstone(frames, build_ids, threads=(), head=None, signal=None, abort=None, registers=None):
    """frames: (pc, location, function or None); build_ids: [(path, id or 'unknown')];
    threads: [(tid, name, frames)] listed after the crashed thread."""
    lines = [BANNER, "ABI: 'arm64'",
             head or "pid: 4242, tid: 4243, name: crash-worker  >>> /opt/fx/bin/sovrek_symfix <<<",
             signal or "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0"]
    if abort is not None:
        lines.append("Abort message: '%s'" % abort)
    lines += registers or ["    x0  0000000000000000  x1  0000ffffa6990684"]
    lines += ["", "backtrace:"]
    lines += frame_lines(frames)
    lines += ["", "build id:"]
    for path, bid in build_ids:
        lines.append("    %s (BuildId: %s. FileSize: 1. LastModified: 2026-12-31T10:48:27.000+0000)" % (path, bid))
    lines += ["", "stack:", "         0000ffffc1835b20  0000000000000000", ""]
    for tid, name, thread_frames in threads:
        lines.append("--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---")
        lines.append("pid: 4242, tid: %d, name: %s  >>> /opt/fx/bin/sovrek_symfix <<<" % (tid, name))
        lines += ["    x0  0000000000000000", "", "backtrace:"] + frame_lines(thread_frames)
    lines += ["dumped threads: %d" % len(threads)]
    return "\n".join(lines) + "\n"


def frame_lines(frames):
    out = []
    for i, (pc, location, function) in enumerate(frames):
        suffix = " (%s)" % function if function else ""
        out.append("    #%02d pc %016x  %s%s" % (i, pc, location, suffix))
    return out


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeDebuginfod:
    """A debuginfod stand-in on a loopback port: serves files by build id (/buildid/ID/debuginfo
    and /executable) and logs every request; behave(id) may return another answer for one id:
    ("status", code), ("cut", bytes sent of the file), ("hang", seconds), ("body", bytes).
    Started by start() and stopped by stop(); a port with no server refuses connections."""

    def __init__(self, files=None, port=None):
        self.files = dict(files or {})
        self.port = port or free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.requests = []
        self.behave = lambda build_id, kind: None
        self.server = None

    def start(self):
        import http.server
        import threading
        import time
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                fake.requests.append(self.path)
                parts = self.path.strip("/").split("/")
                if len(parts) != 3 or parts[0] != "buildid":
                    return self.answer(404, b"")
                build_id, kind = parts[1], parts[2]
                special = fake.behave(build_id, kind)
                path = fake.files.get(build_id) if kind == "debuginfo" else None
                data = None
                if path:
                    with open(path, "rb") as f:
                        data = f.read()
                if special is None:
                    return self.answer(200, data) if data is not None else self.answer(404, b"")
                what, value = special
                if what == "status":
                    return self.answer(value, b"error\n")
                if what == "body":
                    return self.answer(200, value)
                if what == "hang":
                    time.sleep(value)
                    return None
                if what == "cut":
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data[:value])
                    self.wfile.flush()
                    self.close_connection = True
                    return None
                raise AssertionError(what)

            def answer(self, code, data):
                self.send_response(code)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # a client that hangs up early (a transfer over its size limit) is expected

        self.server = Server(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None


class BatchWorker:
    """sovrek_symbolize --batch as a child process: request(text) sends one request and returns
    the reply line, parsed."""

    def __init__(self, args, env=None, descriptors=None):
        """descriptors: the worker's RLIMIT_NOFILE from its start (fewer files kept open)."""
        import json as _json
        import resource
        self._json = _json
        full_env = dict(os.environ)
        full_env.pop("DEBUGINFOD_URLS", None)
        full_env.update(env or {})

        def limit():
            if descriptors is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
        self.process = subprocess.Popen([SYMBOLIZE, "--batch"] + list(args), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env,
                                        preexec_fn=limit)

    def send(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def request(self, text):
        data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text
        self.send(b"%d\n" % len(data) + data)
        line = self.process.stdout.readline()
        assert line.endswith(b"\n"), line
        return self._json.loads(line)

    def finish(self, timeout=60):
        """Closes standard input: returns (status, the rest of standard output, standard error)."""
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, out.decode(), err.decode()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


def with_build_id(source, build_id_hex, destination):
    """A copy of an ELF file whose GNU build-id note holds build_id_hex (of the same length)."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    old = bytes.fromhex(build_id(source))
    new = bytes.fromhex(build_id_hex)
    assert len(old) == len(new)
    at = data.find(b"GNU\0" + old)
    assert at >= 0
    data[at + 4:at + 4 + len(new)] = new
    with open(destination, "wb") as f:
        f.write(data)
    return destination
