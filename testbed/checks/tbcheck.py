"""Host-side helpers for the checks of test-bed VM cases (Python 3 standard library only).

    import tbcheck
    case = tbcheck.load()                  # the directory in $CASE_DIR (or sys.argv[1])
    case.expect_status(0)
    ts = case.tombstone()                  # $CASE_DIR/tombstone.txt, split into sections
    case.expect_in("backtrace:", ts.text)
    case.expect_match(r"#00 pc [0-9a-f]{16}", ts.section("backtrace"))
    case.done()                            # prints every failure, exits 1 if there was one

Every expect_* records a failure with a message that names what was compared and continues, so
one run shows all that is wrong; done() (or the end of a `with tbcheck.load() as case:` block)
sets the exit status.
"""
import os
import re
import sys

# Section headings of a tombstone, each alone on its line, in the order the record writes them.
SECTIONS = ("backtrace", "build id", "stack", "memory map", "open files", "meminfo")
THREAD_SEPARATOR = "--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---"
SUMMARY_END = "+++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++"
# Debian's liblog writes "TAG P MM-DD HH:MM:SS PID TID message" to standard error.
LOG_LINE = re.compile(r"^(?P<tag>\S+) (?P<prio>[VDIWEF]) \d\d-\d\d \d\d:\d\d:\d\d\s+(?P<pid>\d+)\s+"
                      r"(?P<tid>\d+) (?P<msg>.*)$")
PRIORITIES = {"V": 2, "D": 3, "I": 4, "W": 5, "E": 6, "F": 7}


def _clip(text, limit=2000):
    text = str(text)
    return text if len(text) <= limit else text[:limit] + "\n... (%d more characters)" % (len(text) - limit)


class Tombstone:
    """The tombstone text split at its section headings.

    header:  the lines before "backtrace:" (header facts, signal line, abort message, registers)
    sections: heading -> text of that section (without the heading line)
    threads:  one text per thread listed after the separators of the other-threads section
    summary:  the text after the last thread up to the closing "+++" line
    """

    def __init__(self, text):
        self.text = text
        self.sections = {}
        self.threads = []
        self.summary = None
        lines = text.split("\n")
        cur, buf, header = None, [], None
        for line in lines:
            # Inside the other-threads section a "backtrace:" belongs to the listed thread.
            if line.endswith(":") and line[:-1] in SECTIONS and cur != "thread":
                self._store(cur, buf, header)
                if cur is None:
                    header = "\n".join(buf)
                cur, buf = line[:-1], []
                continue
            if line == THREAD_SEPARATOR:
                self._store(cur, buf, header)
                if cur is None:
                    header = "\n".join(buf)
                cur, buf = "thread", []
                continue
            if line == SUMMARY_END and cur == "thread":
                # The summary follows the last listed thread's head line (or stands alone after
                # its own separator when no thread was listed).
                idx = next((i for i, l in enumerate(buf) if l.startswith("total threads")), len(buf))
                if "\n".join(buf[:idx]).strip():
                    self.threads.append("\n".join(buf[:idx]))
                self.summary = "\n".join(buf[idx:])
                cur, buf = "end", []
                continue
            buf.append(line)
        self._store(cur, buf, header)
        self.header = header if header is not None else ("\n".join(buf) if cur is None else "")

    def _store(self, cur, buf, header):
        if cur == "thread":
            self.threads.append("\n".join(buf))
        elif cur not in (None, "end"):
            self.sections[cur] = "\n".join(buf)

    def section(self, name):
        """The text of one section, or "" (and no error) when the tombstone lacks it."""
        return self.sections.get(name, "")

    def header_fields(self):
        """"Key: 'value'" lines of the header as a dict."""
        out = {}
        for line in self.header.split("\n"):
            m = re.match(r"^([A-Za-z_ ]+): '(.*)'$", line)
            if m:
                out[m.group(1)] = m.group(2)
        return out


class LogLine:
    def __init__(self, m):
        self.tag, self.prio_letter, self.msg = m.group("tag"), m.group("prio"), m.group("msg")
        self.prio = PRIORITIES[self.prio_letter]
        self.pid, self.tid = int(m.group("pid")), int(m.group("tid"))

    def __repr__(self):
        return "%s %s %s" % (self.tag, self.prio_letter, self.msg)


class Case:
    def __init__(self, path):
        self.dir = os.path.abspath(path)
        self.name = os.path.basename(self.dir)
        self.failures = []
        if not os.path.isdir(self.dir):
            sys.exit("tbcheck: no results for case %s in %s: did the boot run it? (see the "
                     "vm.boot.* test output and _boot-*/serial.log)" % (self.name, self.dir))

    # --- raw results ---------------------------------------------------------------------------
    def path(self, name):
        return os.path.join(self.dir, name)

    def exists(self, name):
        return os.path.exists(self.path(name))

    def text(self, name, default=None):
        """A result file as text; default (or a recorded failure when default is None) if absent."""
        try:
            with open(self.path(name), "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        except OSError:
            if default is None:
                self.fail("file %s missing in %s" % (name, self.dir))
                return ""
            return default

    @property
    def status(self):
        """The exit status as the guest shell saw it (128+N for death by signal N), or None."""
        t = self.text("status", "").strip()
        return int(t) if t.lstrip("-").isdigit() else None

    @property
    def stdout(self):
        return self.text("stdout", "")

    @property
    def stderr(self):
        return self.text("stderr", "")

    @property
    def timed_out(self):
        return self.exists("timed_out")

    def kv(self, name):
        """A key=value file (an oracle, a report) as a dict; later keys win."""
        out = {}
        for line in self.text(name).splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                out[k.strip()] = v.strip()
        return out

    @property
    def dumper_status(self):
        """The dumper's exit status as the crash handler (or dumper-case.sh) recorded it, or None."""
        t = self.text("dumper.status", "").strip()
        return int(t) if t.lstrip("-").isdigit() else None

    def oracle(self, name="oracle.txt"):
        """What the demo recorded about its crash (crashkit/README.md)."""
        return self.kv(name)

    def tombstone(self, name="tombstone.txt"):
        return Tombstone(self.text(name))

    def log(self, name="dumper.log"):
        """Android log lines of a file in the case dir; lines that are not log lines are skipped."""
        return [LogLine(m) for m in (LOG_LINE.match(l) for l in self.text(name, "").splitlines()) if m]

    # --- assertions ----------------------------------------------------------------------------
    def fail(self, msg):
        self.failures.append(msg)

    def check(self, cond, msg):
        if not cond:
            self.fail(msg)
        return bool(cond)

    def expect_eq(self, actual, expected, what):
        return self.check(actual == expected, "%s: expected %r, got %r" % (what, expected, actual))

    def expect_in(self, needle, haystack, what="text"):
        return self.check(needle in haystack, "%s: %r not found in:\n%s" % (what, needle, _clip(haystack)))

    def expect_not_in(self, needle, haystack, what="text"):
        return self.check(needle not in haystack, "%s: %r must not appear in:\n%s" %
                          (what, needle, _clip(haystack)))

    def expect_match(self, pattern, text, what="text"):
        """re.search with re.M; returns the match (or None after recording a failure)."""
        m = re.search(pattern, text, re.M)
        self.check(m, "%s: no match for /%s/ in:\n%s" % (what, pattern, _clip(text)))
        return m

    def expect_status(self, expected):
        """Exit status of the case's command; also fails when the case timed out."""
        self.check(not self.timed_out, "case timed out after %s s" % self.text("timed_out", "?").strip())
        return self.expect_eq(self.status, expected, "exit status of the case (stderr: %s)" %
                              _clip(self.stderr.strip(), 500))

    def expect_log(self, tag, text, prio=None, name="dumper.log"):
        """A log line with this tag whose message contains text (and has this priority)."""
        lines = self.log(name)
        hit = [l for l in lines if l.tag == tag and text in l.msg and (prio is None or l.prio == prio)]
        return self.check(hit, "log %s: no line with tag %r%s containing %r; lines were:\n%s" %
                          (name, tag, "" if prio is None else " priority %d" % prio, text,
                           _clip("\n".join(map(repr, lines)) or "(none)")))

    def expect_dumper_status(self, expected):
        return self.expect_eq(self.dumper_status, expected, "dumper exit status (log:\n%s)" %
                              _clip(self.text("dumper.log", "").strip(), 1500))

    def expect_only_log_lines(self, name="dumper.log"):
        """Every line of the file is an Android log line (the dumper prints nothing else)."""
        bad = [l for l in self.text(name, "").splitlines() if not LOG_LINE.match(l)]
        return self.check(not bad, "%s: lines that are not log lines:\n%s" % (name, _clip("\n".join(bad))))

    def done(self):
        if self.failures:
            print("FAILED %s (%d):" % (self.name, len(self.failures)))
            for i, f in enumerate(self.failures, 1):
                print("%d. %s" % (i, f))
            print("results: " + self.dir)
            sys.exit(1)
        print("ok %s" % self.name)
        sys.exit(0)

    def __enter__(self):
        return self

    def __exit__(self, et, ev, tb):
        if et is None:
            self.done()
        return False


def load(path=None):
    path = path or os.environ.get("CASE_DIR") or (sys.argv[1] if len(sys.argv) > 1 else None)
    if not path:
        sys.exit("tbcheck: set CASE_DIR or pass the case directory")
    return Case(path)
