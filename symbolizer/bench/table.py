"""The symbolizer's cases of the issue table (a hostile or careless input each), measured with the
older tool and this one side by side; bench.py's part "table"."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

import symtest
from symtest import FakeDebuginfod, build_id, fixture, tombstone, with_build_id


def frames_of(out):
    docs = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    return docs, [f for d in docs for t in d["threads"] for f in t["frames"]]


def tree_size(path):
    total, dirs = 0, 0
    for top, ds, names in os.walk(path):
        dirs += len(ds)
        total += sum(os.path.getsize(os.path.join(top, n)) for n in names)
    return total, dirs


def measure(tool, args, text, env, extra_env=None):
    full = dict(env, **(extra_env or {}))
    with tempfile.NamedTemporaryFile() as report:
        t0 = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M", tool] + args,
                           input=text.encode() if isinstance(text, str) else text, capture_output=True, env=full)
        took = time.perf_counter() - t0
        rss = int(open(report.name).read().split()[-1]) / 1024
    return {"rc": p.returncode, "out": p.stdout.decode(errors="replace"), "err": p.stderr.decode(errors="replace"),
            "s": took, "rss": rss}


def first_line(text, pattern=None):
    lines = [l for l in text.splitlines() if pattern is None or re.search(pattern, l)]
    if not lines:
        return "none"
    shown = lines[0][:110].replace("|", "/")
    return "`%s`%s" % (shown, " (+%d more lines)" % (len(lines) - 1) if len(lines) > 1 else "")


def run(tool, base, work, env):
    rows = []
    tmp = os.path.join(work, "table")
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    alpha = fixture("dwarf5", "libsymfix_alpha.so")
    alpha_id = build_id(alpha)
    entry = [a for a, _, n in symtest.functions(alpha) if n == "alpha_entry"][0] + 4
    env = dict(env, no_proxy="127.0.0.1,localhost", http_proxy="", HTTP_PROXY="")

    def both(label, make):
        rows.append((label, make(base, "before"), make(tool, "after")))

    # Two dumps of one tag interleaved in one capture.
    a, b = "12-31 09:10:30.115  108  108 F DEBUG   : ", "12-31 09:10:30.116 2117 2117 F DEBUG   : "
    one = tombstone([(entry, "/x/libsymfix_alpha.so", None)], [], head="pid: 10, tid: 10, name: one  >>> one <<<")
    two = tombstone([(entry, "/x/libsymfix_alpha.so", None)] * 2, [], head="pid: 20, tid: 20, name: two  >>> two <<<",
                    signal="signal 6 (SIGABRT), code -6 (SI_TKILL), fault addr --------")
    lines = []
    for la, lb in zip(one.splitlines() + [""] * 20, two.splitlines() + [""] * 20):
        lines += [a + la, b + lb]
    capture = "\n".join(lines) + "\n"
    symdir = os.path.join(tmp, "alpha")
    os.makedirs(symdir)
    shutil.copy(alpha, symdir)

    def interleaved(t, _):
        r = measure(t, ["--json", "--sym", symdir], capture, env)
        docs, _ = frames_of(r["out"])
        shape = "; ".join("pid %s: %d threads, %s frames, %s" % (
            d["pid"], len(d["threads"]), "+".join(str(len(th["frames"])) for th in d["threads"]),
            d["signature"].split(" ", 2)[1] if " " in d["signature"] else "-") for d in docs)
        return "%d crashes (%s), exit %d" % (len(docs), shape, r["rc"])
    both("two dumps with one tag interleaved in one capture", interleaved)

    # An upper-case build id.
    upper = tombstone([(entry, "/opt/fx/lib/libsymfix_alpha.so", None)], [("/opt/fx/lib/libsymfix_alpha.so", alpha_id.upper())])

    def upper_case(t, _):
        r = measure(t, ["--json", "--sym", symdir], upper, env)
        import jsonschema
        with open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(symtest.__file__))), "schema",
                               "report.schema.json")) as f:
            schema = json.load(f)
        docs, frames = frames_of(r["out"])
        valid = all(not list(jsonschema.Draft7Validator(schema).iter_errors(d)) for d in docs)
        return "match %s, function %s, schema %s" % (frames[0]["match"], frames[0]["function"], "valid" if valid else "INVALID")
    both("an upper-case build id", upper_case)

    # A tombstone of a million frames.
    million = os.path.join(tmp, "million.txt")
    with open(million, "w") as f:
        f.write(symtest.BANNER + "\nABI: 'arm64'\npid: 1, tid: 1, name: m  >>> m <<<\nbacktrace:\n")
        for i in range(1000000):
            f.write("    #%02d pc %016x  /x/libsymfix_alpha.so\n" % (i, entry + 4 * (i % 8)))
    size_mb = os.path.getsize(million) / 2**20

    def text_and_json(path, mb):
        def run(t, _):
            text_run = measure(t, ["--sym", symdir, path], None, env)
            json_run = measure(t, ["--json", "--sym", symdir, path], None, env)
            return "text %.0f MiB peak RSS (%.1fx the input), --json %.0f MiB (%.1fx), %.1f s / %.1f s, exit %d/%d" % (
                text_run["rss"], text_run["rss"] / mb, json_run["rss"], json_run["rss"] / mb,
                text_run["s"], json_run["s"], text_run["rc"], json_run["rc"])
        return run
    both("a tombstone of 1 M frames (%.0f MiB)" % size_mb, text_and_json(million, size_mb))

    # The same within the per-thread limit: 64 threads of 4,096 frames.
    threads = os.path.join(tmp, "threads.txt")
    with open(threads, "w") as f:
        f.write(symtest.BANNER + "\nABI: 'arm64'\n")
        for t in range(64):
            f.write("pid: 1, tid: %d, name: m  >>> m <<<\nbacktrace:\n" % (t + 1))
            for i in range(4096):
                f.write("    #%02d pc %016x  /x/libsymfix_alpha.so\n" % (i, entry + 4 * (i % 8)))
    threads_mb = os.path.getsize(threads) / 2**20

    both("64 threads of 4,096 frames (%.0f MiB)" % threads_mb, text_and_json(threads, threads_mb))

    # An x86-64 libc.so.6 under --sym for a frame without a build id.
    libc_dir = os.path.join(tmp, "libc")
    os.makedirs(libc_dir)
    shutil.copy("/usr/lib/x86_64-linux-gnu/libc.so.6", libc_dir)
    libc_frame = tombstone([(0x2777c, "/apex/com.android.runtime/lib64/bionic/libc.so.6", "gsignal+24")], [])

    def wrong_machine(t, _):
        r = measure(t, ["--sym", libc_dir], libc_frame, env)
        added = [l.strip() for l in r["out"].splitlines() if l.startswith("        ")]
        return "%s; stderr %s" % ("`%s`" % added[0] if added else "nothing added", first_line(r["err"]))
    both("a frame without build id and an x86-64 libc.so.6 under --sym", wrong_machine)

    # debuginfod: a hanging server, eight build ids.
    ids8 = ["%040x" % (0x5eed << 144 | i) for i in range(8)]
    served = os.path.join(tmp, "served")
    os.makedirs(served)
    files = {bid: with_build_id(alpha, bid, os.path.join(served, bid)) for bid in ids8}
    text8 = tombstone([(entry, "/x/lib%d.so" % i, None) for i in range(8)], [("/x/lib%d.so" % i, bid) for i, bid in enumerate(ids8)])
    local = os.path.join(tmp, "local8")
    os.makedirs(local)
    for i, bid in enumerate(ids8):
        shutil.copy(files[bid], os.path.join(local, "lib%d.so" % i))
    hang = FakeDebuginfod()
    hang.behave = lambda bid, kind: ("hang", 600)
    hang.start()
    try:
        def hanging(t, label, extra=()):
            cache = os.path.join(tmp, "cache-hang-" + label + str(len(extra)))
            r = measure(t, ["--json", "--debuginfod", hang.url] + list(extra), text8, env,
                        {"DEBUGINFOD_CACHE_PATH": cache, "DEBUGINFOD_TIMEOUT": "3"})
            _, frames = frames_of(r["out"])
            matches = sorted({f["match"] for f in frames})
            return "%.1f s, matches %s, exit %d, stderr %s" % (r["s"], "/".join(matches), r["rc"], first_line(r["err"]))
        both("a hanging server, DEBUGINFOD_TIMEOUT=3, 8 build ids", hanging)
        both("the same, --sym holding every file", lambda t, label: hanging(t, label, ("--sym", local)))
        stripped = os.path.join(tmp, "stripped8")
        os.makedirs(stripped)
        for name in os.listdir(local):
            subprocess.run(["aarch64-linux-gnu-strip", "--strip-debug", "-o", os.path.join(stripped, name),
                            os.path.join(local, name)], check=True)
        both("the same, --sym holding every file without DWARF",
             lambda t, label: hanging(t, label, ("--sym", stripped)))
    finally:
        hang.stop()

    # debuginfod: a tombstone of 1,000 made-up build ids, a healthy server that has none of them.
    ids1000 = ["%040x" % (0xbad << 148 | i) for i in range(1000)]
    text1000 = tombstone([(entry, "/x/lib%d.so" % i, None) for i in range(1000)],
                         [("/x/lib%d.so" % i, bid) for i, bid in enumerate(ids1000)])
    server = FakeDebuginfod().start()
    try:
        def made_up(t, label):
            cache = os.path.join(tmp, "cache-1000-" + label)
            server.requests.clear()
            r = measure(t, ["--json", "--debuginfod", server.url], text1000, env, {"DEBUGINFOD_CACHE_PATH": cache})
            size, dirs = tree_size(cache)
            return "%d requests, %d cache directories, %.1f s, exit %d" % (len(server.requests), dirs, r["s"], r["rc"])
        both("a tombstone of 1,000 made-up build ids, --debuginfod", made_up)
    finally:
        server.stop()

    # debuginfod: a hostile server that answers every id with 300 MiB.
    huge = FakeDebuginfod()
    blob = b"\x7fELF" + b"\x00" * (300 * 2**20 - 4)
    huge.behave = lambda bid, kind: ("body", blob)
    huge.start()
    try:
        def hostile(t, label):
            cache = os.path.join(tmp, "cache-huge-" + label)
            r = measure(t, ["--json", "--debuginfod", huge.url], tombstone(
                [(entry, "/x/lib%d.so" % i, None) for i in range(2)], [("/x/lib%d.so" % i, bid) for i, bid in enumerate(ids8[:2])]),
                env, {"DEBUGINFOD_CACHE_PATH": cache})
            size, _ = tree_size(cache)
            shutil.rmtree(cache, ignore_errors=True)
            return "%.0f MiB left in the cache for 2 ids, %.1f s, exit %d, stderr %s" % (size / 2**20, r["s"], r["rc"], first_line(r["err"]))
        both("a hostile server answering 300 MiB per id", hostile)
    finally:
        huge.stop()

    # debuginfod: a transfer cut off mid-file, then a healthy server.
    size = os.path.getsize(files[ids8[0]])
    cut = FakeDebuginfod(files)
    cut.behave = lambda bid, kind: ("cut", size // 2) if kind == "debuginfo" else None
    cut.start()
    healthy = FakeDebuginfod(files).start()
    try:
        def cut_off(t, label):
            cache = os.path.join(tmp, "cache-cut-" + label)
            one_id = tombstone([(entry, "/x/lib0.so", None)], [("/x/lib0.so", ids8[0])])
            r = measure(t, ["--json", "--debuginfod", cut.url], one_id, env, {"DEBUGINFOD_CACHE_PATH": cache})
            _, frames = frames_of(r["out"])
            later = measure(t, ["--json", "--debuginfod", healthy.url], one_id, env, {"DEBUGINFOD_CACHE_PATH": cache})
            _, later_frames = frames_of(later["out"])
            return "match %s, exit %d, stderr %s; then a healthy server: match %s" % (
                frames[0]["match"], r["rc"], first_line(r["err"]), later_frames[0]["match"])
        both("a transfer cut off mid-file", cut_off)
    finally:
        cut.stop()
        healthy.stop()

    print("## the issue table's symbolizer cases, the older tool and this one")
    print("| input | before | after |\n|---|---|---|")
    for label, before, after in rows:
        print("| %s | %s | %s |" % (label, before, after))
    print()
