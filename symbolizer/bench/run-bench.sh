#!/usr/bin/env bash
# run-bench.sh [WORKDIR]: sovrek_symbolize against llvm-symbolizer, side by side in one run.
#   1. a tombstone with 256 frames in the crashed thread and 8 other threads of 64 frames each,
#      over the three DWARF 5 fixtures: our wall time against llvm-symbolizer --inlining's for the
#      same addresses of the same files (one process for all), median of 15 alternating runs;
#   2. the time to index a symbol directory of 1,000 ELF files (distinct build ids), once per run.
# Builds its own Release tree without sanitizers (benchmark figures never come from the test tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-${TMPDIR:-/tmp}/sovrek-symbolize-bench}
mkdir -p "$work"
cmake -S "$root" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOVREK_BUILD_TESTS=OFF \
  -DSOVREK_BUILD_DUMPER=OFF -DSOVREK_BUILD_ZELKLOG=OFF >/dev/null
cmake --build "$work/build" --target sovrek_symbolize >/dev/null
sh "$root/symbolizer/tests/fixtures/build-fixtures.sh" "$root/symbolizer/tests/fixtures" "$work/fixtures"
exec python3 - "$work/build/symbolizer/sovrek_symbolize" "$work" <<'PY'
import os, random, re, shutil, statistics, subprocess, sys, time
tool, work = sys.argv[1], sys.argv[2]
fx = os.path.join(work, "fixtures", "dwarf5")
files = {"/opt/fx/bin/sovrek_symfix": os.path.join(fx, "sovrek_symfix"),
         "/opt/fx/lib/libsymfix_alpha.so": os.path.join(fx, "libsymfix_alpha.so"),
         "/opt/fx/lib/libsymfix_beta.so": os.path.join(fx, "libsymfix_beta.so")}
rng = random.Random(13)

def functions(path):
    out = subprocess.run(["nm", "-S", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    return [(int(p[0], 16), int(p[1], 16)) for p in (l.split() for l in out.splitlines())
            if len(p) == 4 and p[2] in "Tt" and int(p[1], 16) >= 8]

def build_id(path):
    return re.search(r"Build ID: (\w+)", subprocess.run(["readelf", "-n", path], capture_output=True, text=True).stdout).group(1)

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
lines = ["*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***",
         "pid: 1, tid: 1, name: bench  >>> bench <<<", "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0", "", "backtrace:"]
lines += ["    #%02d pc %016x  %s" % (i, pc, g) for i, (g, pc) in enumerate(crashed)]
lines += ["", "build id:"] + ["    %s (BuildId: %s. FileSize: 1. LastModified: x)" % (g, build_id(h)) for g, h in files.items()]
lines += [""]
for t, fr in enumerate(others):
    lines += ["--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---",
              "pid: 1, tid: %d, name: t%d  >>> bench <<<" % (t + 2, t), "backtrace:"]
    lines += ["    #%02d pc %016x  %s" % (i, pc, g) for i, (g, pc) in enumerate(fr)]
tombstone = os.path.join(work, "bench-tombstone.txt")
with open(tombstone, "w") as f:
    f.write("\n".join(lines) + "\n")
all_frames = crashed + [f for fr in others for f in fr]
llvm_input = "".join("%s 0x%x\n" % (files[g], pc) for g, pc in all_frames)
env = dict(os.environ)
env.pop("DEBUGINFOD_URLS", None)

def timed(cmd, stdin=None):
    t0 = time.perf_counter()
    p = subprocess.run(cmd, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    if p.returncode != 0:
        sys.exit("failed: %s: %s" % (cmd[0], p.stderr))
    return time.perf_counter() - t0

ours_cmd = [tool, "--sym", fx, tombstone]
llvm_cmd = ["llvm-symbolizer", "--inlining"]
ours, llvm = [], []
timed(ours_cmd); timed(llvm_cmd, llvm_input)  # warm the page cache
for _ in range(15):
    ours.append(timed(ours_cmd))
    llvm.append(timed(llvm_cmd, llvm_input))
o, l = statistics.median(ours), statistics.median(llvm)
print("frames: %d (256 crashed + %d in 8 other threads) over %d files" % (len(all_frames), len(all_frames) - 256, len(files)))
print("| tool | median wall (ms) | min (ms) |")
print("|---|---|---|")
print("| sovrek_symbolize | %.1f | %.1f |" % (o * 1e3, min(ours) * 1e3))
print("| llvm-symbolizer --inlining | %.1f | %.1f |" % (l * 1e3, min(llvm) * 1e3))
print("ratio sovrek_symbolize / llvm-symbolizer: %.2f" % (o / l))

# 1,000 ELF files with distinct build ids, in nested directories.
symdir = os.path.join(work, "symdir")
shutil.rmtree(symdir, ignore_errors=True)
sources = [open(h, "rb").read() for h in files.values()]
total = 0
for i in range(1000):
    data = bytearray(sources[i % 3])
    at = data.find(b"GNU\0" + bytes.fromhex(build_id(list(files.values())[i % 3])))
    data[at + 4:at + 24] = rng.randbytes(20)
    d = os.path.join(symdir, "d%02d" % (i // 50))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "lib%04d.so" % i), "wb") as f:
        f.write(data)
    total += len(data)
empty = os.path.join(work, "empty")
os.makedirs(empty, exist_ok=True)
small = os.path.join(work, "small.txt")
with open(small, "w") as f:
    f.write("backtrace:\n    #00 pc 0000000000000010  /x.so\n")
with_dir, without = [], []
for _ in range(7):
    with_dir.append(timed([tool, "--sym", symdir, small]))
    without.append(timed([tool, "--sym", empty, small]))
print("index: 1000 ELF files (%.1f MB) in 20 directories: %.1f ms (median of 7; the run without them: %.1f ms)"
      % (total / 1e6, (statistics.median(with_dir) - statistics.median(without)) * 1e3, statistics.median(without) * 1e3))
PY
