#!/usr/bin/env python3
"""bench.py TOOL BASE_TOOL WORK PART...: the symbolizer's benchmarks (run-bench.sh builds the tools
and the fixtures and calls this). TOOL is this tree's sovrek_symbolize, BASE_TOOL an older one,
run side by side with it. Parts:
  frames  256 + 8x64 frames over the fixtures against llvm-symbolizer --inlining
  index   indexing a symbol directory of 1,000 ELF files
  units   one unit of 24,000 / 96,000 inlined functions: new addresses against llvm-symbolizer and
          the older tool, answers compared
  debian  Debian's arm64 libc6-dbg and libstdc++6-12-dbg files (apt-get download, unpacked into
          the download cache, never installed): the same
  table   the cases of the issue table, older tool and this one side by side
  long    100,000 tombstones through --batch over a 10,000-file symbol directory: memory and
          descriptors sampled along the run
"""
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

tool, base, work = sys.argv[1], sys.argv[2], sys.argv[3]
parts = sys.argv[4:] or ["frames", "index", "units", "debian", "table", "long"]
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(root, "symbolizer", "tests"))
os.environ["FIXTURES"] = os.path.join(work, "fixtures")
import symtest  # noqa: E402
from symtest import oracle, same_as_oracle, build_id, tombstone, with_build_id  # noqa: E402

fx = os.path.join(work, "fixtures", "dwarf5")
files = {"/opt/fx/bin/sovrek_symfix": os.path.join(fx, "sovrek_symfix"),
         "/opt/fx/lib/libsymfix_alpha.so": os.path.join(fx, "libsymfix_alpha.so"),
         "/opt/fx/lib/libsymfix_beta.so": os.path.join(fx, "libsymfix_beta.so")}
rng = random.Random(13)
env = dict(os.environ)
env.pop("DEBUGINFOD_URLS", None)
cache = os.environ.get("SOVREK_CACHE", os.path.expanduser("~/.cache/sovrek"))


def functions(path, min_size=8):
    out = subprocess.run(["nm", "-S", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    return [(int(p[0], 16), int(p[1], 16)) for p in (l.split() for l in out.splitlines())
            if len(p) == 4 and p[2] in "Tt" and int(p[1], 16) >= min_size]


def timed(cmd, stdin=None, extra_env=None):
    t0 = time.perf_counter()
    p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       env=dict(env, **(extra_env or {})))
    return time.perf_counter() - t0, p


def resources(cmd, stdin=None, preexec=None, extra_env=None):
    """(seconds, peak RSS MiB, status, stdout, stderr) through GNU time."""
    with tempfile.NamedTemporaryFile() as report:
        t0 = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M"] + cmd, input=stdin,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec,
                           env=dict(env, **(extra_env or {})))
        took = time.perf_counter() - t0
        rss = int(open(report.name).read().split()[-1]) / 1024
    return took, rss, p.returncode, p.stdout, p.stderr


def frame_lines(frames):
    return ["    #%02d pc %016x  %s" % (i, pc, g) for i, (g, pc) in enumerate(frames)]


def part_frames():
    ranges = {guest: functions(host) for guest, host in files.items()}

    def frames(n):
        out = []
        for _ in range(n):
            guest = rng.choice(list(files))
            start, size = rng.choice(ranges[guest])
            out.append((guest, start + 4 * rng.randrange(size // 4)))
        return out
    crashed = frames(256)
    others = [frames(64) for _ in range(8)]
    lines = [symtest.BANNER, "pid: 1, tid: 1, name: bench  >>> bench <<<",
             "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0", "", "backtrace:"]
    lines += frame_lines(crashed)
    lines += ["", "build id:"] + ["    %s (BuildId: %s. FileSize: 1. LastModified: x)" % (g, build_id(h))
                                  for g, h in files.items()] + [""]
    for t, fr in enumerate(others):
        lines += ["--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---",
                  "pid: 1, tid: %d, name: t%d  >>> bench <<<" % (t + 2, t), "backtrace:"] + frame_lines(fr)
    path = os.path.join(work, "bench-tombstone.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    all_frames = crashed + [f for fr in others for f in fr]
    llvm_input = "".join("%s 0x%x\n" % (files[g], pc) for g, pc in all_frames)
    cmds = {"sovrek_symbolize": ([tool, "--sym", fx, path], None),
            "older sovrek_symbolize": ([base, "--sym", fx, path], None),
            "llvm-symbolizer --inlining": (["llvm-symbolizer", "--inlining"], llvm_input)}
    times = {name: [] for name in cmds}
    for name, (cmd, stdin) in cmds.items():
        timed(cmd, stdin)  # the page cache
    for _ in range(15):
        for name, (cmd, stdin) in cmds.items():
            times[name].append(timed(cmd, stdin)[0])
    print("## frames: %d (256 crashed + %d in 8 other threads) over %d files" %
          (len(all_frames), len(all_frames) - 256, len(files)))
    print("| tool | median wall (ms) | min (ms) |\n|---|---|---|")
    for name, t in times.items():
        print("| %s | %.1f | %.1f |" % (name, statistics.median(t) * 1e3, min(t) * 1e3))
    print("ratio sovrek_symbolize / llvm-symbolizer: %.2f\n" %
          (statistics.median(times["sovrek_symbolize"]) / statistics.median(times["llvm-symbolizer --inlining"])))


def distinct_copies(count, directory, per_dir=50, sources=None):
    """count ELF files with distinct build ids, copies of the fixtures, in nested directories."""
    sources = sources or list(files.values())
    shutil.rmtree(directory, ignore_errors=True)
    made = []
    for i in range(count):
        source = sources[i % len(sources)]
        d = os.path.join(directory, "d%03d" % (i // per_dir))
        os.makedirs(d, exist_ok=True)
        bid = "%040x" % rng.getrandbits(160)
        made.append((with_build_id(source, bid, os.path.join(d, "lib%05d.so" % i)), bid, source))
    return made


def part_index():
    symdir = os.path.join(work, "symdir")
    made = distinct_copies(1000, symdir)
    total = sum(os.path.getsize(p) for p, _, _ in made)
    empty = os.path.join(work, "empty")
    os.makedirs(empty, exist_ok=True)
    small = os.path.join(work, "small.txt")
    with open(small, "w") as f:
        f.write("backtrace:\n    #00 pc 0000000000000010  /x.so\n")
    rows = []
    for name, t in (("sovrek_symbolize", tool), ("older sovrek_symbolize", base)):
        with_dir = [timed([t, "--sym", symdir, small])[0] for _ in range(7)]
        without = [timed([t, "--sym", empty, small])[0] for _ in range(7)]
        rows.append((name, (statistics.median(with_dir) - statistics.median(without)) * 1e3))
    print("## index: 1000 ELF files (%.1f MB) in 20 directories, median of 7 less the run without them" % (total / 1e6))
    print("| tool | ms |\n|---|---|")
    for name, ms in rows:
        print("| %s | %.1f |" % (name, ms))
    print()


def compare(name, objects, sample, symdir):
    """New addresses of the objects (guest path -> host file): our time and answers against
    llvm-symbolizer and the older tool on the same addresses."""
    frames = []
    for guest, host in objects.items():
        fns = functions(host, 16)
        picked = set()
        while len(picked) < sample:
            start, size = rng.choice(fns)
            picked.add(start + 4 * rng.randrange(size // 4))
        frames += [(guest, pc) for pc in sorted(picked)]
    ids = [(g, build_id(h)) for g, h in objects.items()]
    # One thread per 4,000 frames: the per-thread limit of the reader.
    lines = [symtest.BANNER, "ABI: 'arm64'", "pid: 1, tid: 1, name: b  >>> b <<<", "backtrace:"]
    for t in range(0, len(frames), 4000):
        if t:
            lines += ["pid: 1, tid: %d, name: b  >>> b <<<" % (t + 2), "backtrace:"]
        lines += frame_lines(frames[t:t + 4000])
    lines += ["", "build id:"] + ["    %s (BuildId: %s. FileSize: 1. LastModified: x)" % i for i in ids]
    text = "\n".join(lines) + "\n"
    path = os.path.join(work, name + ".txt")
    with open(path, "w") as f:
        f.write(text)
    llvm = {}
    for guest, host in objects.items():
        llvm[guest] = "".join("0x%x\n" % pc for g, pc in frames if g == guest)
    ours_t, ours = timed([tool, "--sym", symdir, path])
    base_t, older = timed([base, "--sym", symdir, path])
    llvm_t = 0.0
    for guest, host in objects.items():
        t, _ = timed(["llvm-symbolizer", "--inlining", "--obj=" + host], llvm[guest])
        llvm_t += t
    same_as_older = ours.stdout == older.stdout
    _, js = timed([tool, "--json", "--sym", symdir, path])
    got = [f for t in json.loads(js.stdout.splitlines()[0])["threads"] for f in t["frames"]]
    differ, beyond_aliases, beyond_outer_name = 0, 0, 0
    for guest, host in objects.items():
        mine = [f for f in got if f["file"] == guest]
        want = oracle(host, [pc for g, pc in frames if g == guest])
        names_at = aliases(host)
        for frame, expected in zip(mine, want):
            if same_as_oracle(frame, expected) is None:
                continue
            differ += 1
            # Where the symbol table holds several names for the function (aliases, symbol
            # versions: name@@V1, name@V2), our pick for the outer name (libdwfl's, as before)
            # and llvm-symbolizer's may differ; the rest must not.
            pc = int(frame["pc"], 16)
            held = set()
            for start, size, names in names_at:
                if start <= pc < start + size:
                    held |= names
            # (Our tool leaves a name with a version mangled, as before; the oracle's c++filt
            # reads it.)
            ours_name = (frame["function"] or "").split("@")[0]
            llvm_name = expected[-1][0].split("@")[0]
            only_outer_name = same_as_oracle(dict(frame, function=expected[-1][0]), expected) is None
            beyond_outer_name += not only_outer_name
            if only_outer_name and ours_name in held and llvm_name in held:
                continue
            beyond_aliases += 1
            if beyond_aliases <= 3:
                print("  differs from llvm-symbolizer at %s: %s" % (frame["pc"], same_as_oracle(frame, expected)))
    n = len(frames)
    return (name, n, ours_t, base_t, llvm_t, same_as_older,
            "%d (%d beyond the pick among aliases, %d beyond the outer function's name)" %
            (differ, beyond_aliases, beyond_outer_name))


_aliases = {}


def aliases(path):
    """(start, size, names) of every function symbol with a size; the names as the table holds
    them and as c++filt shows them (as the oracle does), without symbol versions."""
    if path not in _aliases:
        out = subprocess.run(["nm", "-S", "--defined-only", path], capture_output=True, text=True).stdout
        rows = []
        for line in out.splitlines():
            parts = line.split(" ", 3)
            if len(parts) == 4 and parts[2] in "TtWwiu" and int(parts[1], 16) > 0:
                rows.append((int(parts[0], 16), int(parts[1], 16), parts[3]))
        shown = subprocess.run(["c++filt"], input="\n".join(r[2] for r in rows) + "\n", capture_output=True,
                               text=True).stdout.split("\n")
        by_range = {}
        for (start, size, raw), filtered in zip(rows, shown):
            by_range.setdefault((start, size), set()).update({raw.split("@")[0], filtered.split("@")[0]})
        _aliases[path] = [(start, size, names) for (start, size), names in by_range.items()]
    return _aliases[path]


_demangled = {}


def demangled(name):
    if name not in _demangled:
        _demangled[name] = subprocess.run(["c++filt", name], capture_output=True, text=True).stdout.strip()
    return _demangled[name]


def print_compare(title, rows):
    print("## " + title)
    print("| case | addresses | sovrek_symbolize (ms, us/address) | older (ms, us/address) | llvm-symbolizer (ms, us/address) "
          "| ours / llvm | same text as older | frames differing from llvm |")
    print("|---|---|---|---|---|---|---|---|")
    for name, n, o, b, l, same, differ in rows:
        print("| %s | %d | %.0f, %.1f | %.0f, %.1f | %.0f, %.1f | %.2f | %s | %s |" %
              (name, n, o * 1e3, o * 1e6 / n, b * 1e3, b * 1e6 / n, l * 1e3, l * 1e6 / n, o / l,
               "yes" if same else "NO", differ))
    print()


def part_units():
    gen = os.path.join(work, "units")
    os.makedirs(gen, exist_ok=True)
    rows = []
    for outer, label in ((1000, "24k"), (4000, "96k")):
        source = os.path.join(gen, "unit%s.c" % label)
        lib = os.path.join(gen, "libunit%s.so" % label)
        if not os.path.exists(lib):
            with open(source, "w") as f:
                f.write("volatile int sink;\n")
                for j in range(outer):
                    for k in range(24):
                        f.write("static inline __attribute__((always_inline)) void l%d_%d(int x) "
                                "{ sink = x * %d + %d; }\n" % (j, k, k + 3, j))
                    f.write("__attribute__((noinline)) void o%d(int x) {\n" % j)
                    f.write("".join("  l%d_%d(x + %d);\n" % (j, k, k) for k in range(24)))
                    f.write("}\n")
            subprocess.run(["aarch64-linux-gnu-gcc", "-O2", "-g", "-fPIC", "-shared", "-o", lib, source], check=True)
        symdir = os.path.join(gen, "sym" + label)
        os.makedirs(symdir, exist_ok=True)
        shutil.copy(lib, symdir)
        rows.append(compare("unit of %s inlined functions" % ("24,000" if label == "24k" else "96,000"),
                            {"/data/app/libunit%s.so" % label: lib}, 2000, symdir))
    print_compare("one compilation unit, new addresses", rows)


def part_debian():
    dbg = os.path.join(cache, "debian-dbg")
    tree = os.path.join(dbg, "tree")
    if not os.path.isdir(tree):
        os.makedirs(dbg, exist_ok=True)
        for package in ("libc6-dbg:arm64", "libstdc++6-12-dbg:arm64"):
            subprocess.run(["apt-get", "download", package], cwd=dbg, check=True, stdout=subprocess.DEVNULL)
        os.makedirs(tree + ".tmp", exist_ok=True)
        for deb in os.listdir(dbg):
            if deb.endswith(".deb"):
                subprocess.run(["dpkg-deb", "-x", os.path.join(dbg, deb), tree + ".tmp"], check=True)
        os.rename(tree + ".tmp", tree)
    debug_files = []
    for top, _, names in os.walk(tree):
        for n in names:
            p = os.path.join(top, n)
            if n.endswith(".debug") and not os.path.islink(p):
                with open(p, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        debug_files.append(p)

    def named(fragment):
        for p in sorted(debug_files, key=os.path.getsize, reverse=True):
            names = subprocess.run(["nm", "--defined-only", p], capture_output=True, text=True).stdout
            if fragment in names:
                return p
        raise SystemExit("no debug file with " + fragment)
    libc = named(" T __libc_start_main")
    # libstdc++6-12-dbg ships the whole library with its DWARF rather than a split file.
    libstdcxx = os.path.join(tree, "usr/lib/aarch64-linux-gnu/debug/libstdc++.so.6.0.30")
    rows = []
    for label, path, guest in (("libc6-dbg: libc.so.6", libc, "/apex/com.android.runtime/lib64/bionic/libc.so"),
                               ("libstdc++6-12-dbg: libstdc++.so.6", libstdcxx, "/system/lib64/libstdc++.so")):
        symdir = os.path.join(work, "debian-" + os.path.basename(guest))
        shutil.rmtree(symdir, ignore_errors=True)
        os.makedirs(symdir)
        os.symlink(path, os.path.join(symdir, os.path.basename(path)))
        rows.append(compare(label, {guest: path}, 2000, symdir))
    print_compare("Debian's arm64 debug files (split DWARF), new addresses", rows)


def rss_fds(pid):
    with open("/proc/%d/status" % pid) as f:
        rss = [int(l.split()[1]) for l in f if l.startswith("VmRSS:")][0] / 1024
    return rss, len(os.listdir("/proc/%d/fd" % pid))


def part_long():
    symdir = os.path.join(work, "symdir10k")
    count = 10000
    made = distinct_copies(count, symdir, per_dir=100)
    alpha_fns = functions(os.path.join(fx, "libsymfix_alpha.so"))
    fns = {src: functions(src) for src in files.values()}
    total = 100000
    worker = subprocess.Popen([tool, "--batch", "--sym", symdir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env)
    errors = []
    threading.Thread(target=lambda: errors.append(worker.stderr.read()), daemon=True).start()
    samples = []
    statuses = {}
    t0 = time.perf_counter()
    for n in range(1, total + 1):
        picked = [rng.choice(made) for _ in range(3)]
        frames, ids = [], []
        for i, (path, bid, src) in enumerate(picked):
            start, size = rng.choice(fns[src])
            guest = "/data/app/lib%d.so" % i
            frames.append((start + 4 * rng.randrange(size // 4), guest, None))
            ids.append((guest, bid))
        data = tombstone(frames, ids).encode()
        worker.stdin.write(b"%d\n" % len(data) + data)
        worker.stdin.flush()
        reply = json.loads(worker.stdout.readline())
        ok = all(f["match"] == "build_id" and f["function"] for c in reply["crashes"]
                 for t in c["threads"] for f in t["frames"])
        statuses[(reply["status"], ok)] = statuses.get((reply["status"], ok), 0) + 1
        if n in (1, 100, 1000, 3000, 10000, 30000, 60000, 100000):
            samples.append((n, time.perf_counter() - t0) + rss_fds(worker.pid))
    worker.stdin.close()
    worker.wait()
    print("## 100,000 tombstones (3 frames each, in 3 random files of %d) through one --batch worker" % count)
    print("| tombstones | s | RSS (MiB) | open descriptors |\n|---|---|---|---|")
    for n, s, rss, fds in samples:
        print("| %d | %.0f | %.1f | %d |" % (n, s, rss, fds))
    print("replies (status, every frame symbolized by build id): %s; exit status %d; stderr lines %d\n" %
          (statuses, worker.returncode, len(errors[0].splitlines()) if errors else -1))
    # The older tool cannot take a stream; 3,000 tombstones as arguments show what the run held.
    many = os.path.join(work, "many")
    shutil.rmtree(many, ignore_errors=True)
    os.makedirs(many)
    paths = []
    for n in range(3000):
        picked = [rng.choice(made) for _ in range(3)]
        frames = [(functions_pick(fns[src]), "/data/app/lib%d.so" % i, None) for i, (_, _, src) in enumerate(picked)]
        p = os.path.join(many, "t%04d.txt" % n)
        with open(p, "w") as f:
            f.write(tombstone(frames, [("/data/app/lib%d.so" % i, bid) for i, (_, bid, _) in enumerate(picked)]))
        paths.append(p)
    print("## 3,000 tombstones in one run (3 frames each over the %d-file directory), as arguments" % count)
    print("| tool | limit on descriptors | s | peak RSS (MiB) | exit status | frames not symbolized | stderr lines |")
    print("|---|---|---|---|---|---|---|")
    for name, t in (("older sovrek_symbolize", base), ("sovrek_symbolize", tool)):
        for limit in (None, 256):
            def pre(limit=limit):
                if limit:
                    import resource
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            took, rss, rc, out, err = resources([t, "--json", "--sym", symdir] + paths, preexec=pre)
            # Inputs that could not be read give no document: their frames count as not symbolized.
            missing = 9000 - sum(1 for line in out.splitlines() for th in json.loads(line)["threads"]
                                 for f in th["frames"] if f["function"])
            print("| %s | %s | %.1f | %.0f | %d | %d of 9000 | %d |" %
                  (name, limit or "none (%d)" % os.sysconf("SC_OPEN_MAX"), took, rss, rc, missing, len(err.splitlines())))
    print()


def functions_pick(fns):
    start, size = rng.choice(fns)
    return start + 4 * rng.randrange(size // 4)


if "table" in parts:
    import table  # noqa: E402  (beside this file)
for part in parts:
    if part == "table":
        table.run(tool, base, work, env)
    else:
        globals()["part_" + part]()
