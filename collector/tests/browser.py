"""Debian's Chromium, headless, driven over its DevTools protocol on a pipe (--remote-debugging-pipe:
JSON messages ended by NUL on file descriptors 3 and 4), so no port is opened and nothing but the
pages under test is loaded. One browser per test script; stop() (or the context manager) ends it,
also when a case fails."""
import base64
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time


def find_chromium():
    """$CHROMIUM, else chromium on PATH (scripts/install-deps.sh installs Debian's)."""
    path = os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if not path:
        raise AssertionError("no chromium: set CHROMIUM or run scripts/install-deps.sh")
    return path


class Chromium:
    def __init__(self, executable=None):
        self.profile = tempfile.mkdtemp(prefix="sovrek-chromium-")
        args = [executable or find_chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-extensions", "--disable-default-apps", "--mute-audio", "--no-default-browser-check",
                "--user-data-dir=" + self.profile, "--remote-debugging-pipe", "--window-size=1280,900",
                "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def child_fds():
            # Copies above 4 first: a pipe end may itself be 3 or 4, and dup2 onto itself would
            # leave it close-on-exec.
            high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_browser_r, from_browser_w)]
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        self.log = tempfile.NamedTemporaryFile(prefix="chromium-", suffix=".log", dir=self.profile, delete=False)
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                        preexec_fn=child_fds, close_fds=False, start_new_session=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._next = 0
        self._lock = threading.Condition()
        self._replies = {}
        self.events = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.session = None
        try:
            self._attach()
        except BaseException:
            self.stop()
            raise

    def _read(self):
        buffer = b""
        with os.fdopen(self._from_browser, "rb", buffering=0) as pipe:
            while True:
                chunk = pipe.read(65536)
                if not chunk:
                    break
                buffer += chunk
                while b"\0" in buffer:
                    message, buffer = buffer.split(b"\0", 1)
                    doc = json.loads(message)
                    with self._lock:
                        if "id" in doc:
                            self._replies[doc["id"]] = doc
                        else:
                            self.events.append(doc)
                        self._lock.notify_all()
        with self._lock:
            self._closed = True
            self._lock.notify_all()

    def send(self, method, params=None, session=True, timeout=30):
        with self._lock:
            self._next += 1
            ident = self._next
        message = {"id": ident, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.time() + timeout
        with self._lock:
            while ident not in self._replies:
                left = deadline - time.time()
                if left <= 0 or getattr(self, "_closed", False):
                    raise AssertionError("chromium: no answer to %s" % method)
                self._lock.wait(left)
            reply = self._replies.pop(ident)
        if "error" in reply:
            raise AssertionError("chromium: %s: %s" % (method, reply["error"]))
        return reply.get("result", {})

    def _attach(self):
        target = None
        deadline = time.time() + 30
        while target is None:
            pages = [t for t in self.send("Target.getTargets", session=False)["targetInfos"] if t["type"] == "page"]
            if pages:
                target = pages[0]["targetId"]
            elif time.time() > deadline:
                raise AssertionError("chromium: no page target")
            else:
                time.sleep(0.05)
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            self.send(domain + ".enable")

    def wait_event(self, method, since, timeout=30):
        """The first event named method at or after index since of self.events."""
        deadline = time.time() + timeout
        with self._lock:
            while True:
                for event in self.events[since:]:
                    if event.get("method") == method and event.get("sessionId") == self.session:
                        return event
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("chromium: no %s" % method)
                self._lock.wait(left)

    def _mark(self):
        with self._lock:
            return len(self.events)

    def navigate(self, url):
        mark = self._mark()
        result = self.send("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise AssertionError("chromium: %s: %s" % (url, result["errorText"]))
        self.wait_event("Page.loadEventFired", mark)
        return self.evaluate("location.href")

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (DevTools runs it whatever the page's
        content security policy says; the page itself runs no script)."""
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise AssertionError("chromium: %s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def submit(self, form_selector, fields):
        """Fills a form's fields and submits it as a user would (a real form submission, with the
        headers a browser sends); waits for the page it leads to."""
        mark = self._mark()
        self.evaluate("(() => { const f = document.querySelector(%s); const v = %s;"
                      " for (const k in v) f.elements[k].value = v[k]; f.requestSubmit(); })()"
                      % (json.dumps(form_selector), json.dumps(fields)))
        self.wait_event("Page.loadEventFired", mark)
        return self.evaluate("location.href")

    def console_messages(self):
        """What the page logged (CSP violations among them) and what its scripts printed."""
        with self._lock:
            return [e["params"] for e in self.events
                    if e.get("method") in ("Log.entryAdded", "Runtime.consoleAPICalled", "Runtime.exceptionThrown")]

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})["data"]
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def stop(self):
        if self.process.poll() is None:
            try:
                os.write(self._to_browser, json.dumps({"id": 0, "method": "Browser.close"}).encode() + b"\0")
                self.process.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, 9)
            except ProcessLookupError:
                pass
            self.process.wait()
        try:
            os.close(self._to_browser)
        except OSError:
            pass
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def output(self):
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
