#!/usr/bin/env python3
"""Packs the test-bed initramfs, boots it under qemu-system-aarch64 and unpacks the results.

    tb.py boot --manifest M --results DIR [--group G] [--cache DIR] [--work DIR]

One boot runs every case of one group. The manifest (written by testbed/CMakeLists.txt) lists the
files to pack and the cases; each line is TAB-separated:

    payload  HOSTFILE  GUESTPATH
    glob     HOSTPATTERN  GUESTDIR   (expanded when packing; every match goes into GUESTDIR)
    case     NAME  GROUP  TIMEOUT
    arg      VALUE               (argv of the case, in order; the first one is the program)
    env      NAME=VALUE
    install  HOSTFILE  GUESTPATH
    end

The first entry for a guest path wins.

SOVREK_VM_CASES (names or shell patterns, separated by commas or spaces) limits a boot to some cases.
SOVREK_VM_WATCHDOG (seconds) replaces the host-side limit for the whole boot (default: the sum of
the case timeouts plus 5 s each plus 90 s).
Results: DIR/<case>/{stdout,stderr,status,elapsed[,timed_out],...} plus whatever the case wrote into
$CASE_OUT, and DIR/_boot-<group>/{serial.log,summary}.
"""
import argparse
import fnmatch
import glob
import gzip
import hashlib
import io
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tarfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CROSS_LIB = "/usr/aarch64-linux-gnu/lib"
READELF = "aarch64-linux-gnu-readelf"
# Sanitizer runtimes are large and no guest binary uses them.
SKIP_CROSS = ("libasan", "libtsan", "libhwasan", "liblsan", "libubsan")
# Bumped whenever the base archive's layout changes.
BASE_LAYOUT = "2"
IMAGE_BYTES = 1 << 30


def die(msg):
    print("tb: " + msg, file=sys.stderr)
    sys.exit(1)


def norm(path):
    """Guest paths under the merged-/usr links are stored under /usr, so that an archive never
    replaces one of those links by a directory."""
    parts = path.strip("/").split("/")
    if parts[0] in ("bin", "sbin", "lib", "lib64") and len(parts) > 1:
        parts = ["usr", "lib" if parts[0] == "lib64" else parts[0]] + parts[1:]
    return "/".join(parts)


class Cpio:
    """A newc archive of the kind the kernel unpacks into its rootfs (parent directories first)."""

    def __init__(self):
        self.buf = io.BytesIO()
        self.names = set()
        self.ino = 1

    def _entry(self, name, mode, data=b"", mtime=0):
        name = name.lstrip("/")
        if name in self.names:
            return
        self.names.add(name)
        nb = name.encode() + b"\0"
        hdr = "070701" + "".join("%08X" % v for v in (
            self.ino, mode, 0, 0, 2 if stat.S_ISDIR(mode) else 1, mtime, len(data), 0, 0, 0, 0, len(nb), 0))
        self.ino += 1
        self.buf.write(hdr.encode() + nb)
        self.buf.write(b"\0" * (-(110 + len(nb)) % 4))
        self.buf.write(data)
        self.buf.write(b"\0" * (-len(data) % 4))

    def dirs(self, path):
        parts = path.strip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            self._entry("/".join(parts[:i]), stat.S_IFDIR | 0o755)

    def mkdir(self, path, mode=0o755):
        path = norm(path)
        self.dirs(path)
        self._entry(path, stat.S_IFDIR | mode)

    def symlink(self, path, target):
        self.dirs(path)
        self._entry(path, stat.S_IFLNK | 0o777, target.encode())

    def file(self, path, host, mode=None):
        path = norm(path)
        self.dirs(path)
        with open(host, "rb") as f:
            data = f.read()
        st = os.stat(host)
        if mode is None:
            mode = 0o755 if st.st_mode & 0o111 else 0o644
        # The host file's time, so that a check can compare what the dumper reports with it.
        self._entry(path, stat.S_IFREG | mode, data, int(st.st_mtime))

    def data(self, path, data, mode=0o644):
        path = norm(path)
        self.dirs(path)
        self._entry(path, stat.S_IFREG | mode, data)

    def gz(self):
        self._entry("TRAILER!!!", 0)
        return gzip.compress(self.buf.getvalue(), compresslevel=1)


def needed(path):
    """DT_NEEDED of an ELF file; [] for static binaries and scripts."""
    with open(path, "rb") as f:
        if f.read(4) != b"\x7fELF":
            return []
    out = subprocess.run([READELF, "-d", path], capture_output=True, text=True).stdout
    return [l.split("[", 1)[1].rstrip("]") for l in out.splitlines() if "(NEEDED)" in l]


def build_base(cache, out):
    """Everything that does not change between builds: busybox, C runtime, reference tools, kernel
    modules. Cached next to the boot results and rebuilt when the cache or this script changes."""
    rootfs = os.path.join(cache, "rootfs")
    c = Cpio()
    for d in ("usr/bin", "usr/sbin", "usr/lib/aarch64-linux-gnu", "proc", "sys", "dev", "tmp", "out",
              "root", "etc", "opt/sovrek/bin", "opt/sovrek/lib", "opt/sovrek/unwind", "system/lib64"):
        c.mkdir(d)
    # Merged /usr, as on a current Debian; the aarch64 loader is found at /lib/ld-linux-aarch64.so.1.
    for l in ("bin", "sbin", "lib"):
        c.symlink(l, "usr/" + l)
    c.symlink("lib64", "usr/lib")
    c.file("usr/bin/busybox", os.path.join(rootfs, "bin/busybox"))
    c.data("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
    c.data("etc/group", b"root:x:0:\n")

    libdir = "usr/lib/aarch64-linux-gnu"
    have = {}
    for n in sorted(os.listdir(CROSS_LIB)):
        p = os.path.join(CROSS_LIB, n)
        if (".so." in n or n.startswith("ld-linux")) and not n.startswith(SKIP_CROSS) and os.path.isfile(p):
            c.file(libdir + "/" + n, p)
            have[n] = p
    c.symlink("usr/lib/ld-linux-aarch64.so.1", "aarch64-linux-gnu/ld-linux-aarch64.so.1")

    search = [os.path.join(rootfs, d) for d in ("usr/lib/aarch64-linux-gnu", "lib/aarch64-linux-gnu",
                                                 "usr/lib/aarch64-linux-gnu/android")]
    android = "usr/lib/aarch64-linux-gnu/android"
    # Our binaries carry a RUNPATH to Debian's android directory, where liblog lives.
    seeds = [(os.path.join(rootfs, "usr/bin/gdb"), "usr/bin/gdb"),
             (os.path.join(rootfs, "usr/bin/eu-stack"), "usr/bin/eu-stack"),
             (os.path.join(rootfs, android, "libunwind.so.0"), android + "/libunwind.so.0"),
             ("/usr/lib/aarch64-linux-gnu/android/liblog.so.0", android + "/liblog.so.0")]
    for lib in ("liblzma.so.5",):
        seeds.append((next(os.path.join(d, lib) for d in search if os.path.exists(os.path.join(d, lib))),
                      libdir + "/" + lib))
    todo = list(seeds)
    while todo:
        host, guest = todo.pop()
        if guest in c.names:
            continue
        c.file(guest, host)
        for n in needed(host):
            if n in have or (libdir + "/" + n) in c.names:
                continue
            cand = [os.path.join(d, n) for d in search if os.path.exists(os.path.join(d, n))]
            if not cand:
                die("library %s needed by %s not found in the cache; run testbed/setup.sh" % (n, host))
            todo.append((cand[0], libdir + "/" + n))
    # dlopen("libunwind.so") finds it only through this directory, which is on the default
    # LD_LIBRARY_PATH of every case; a case hides it by leaving the directory off.
    c.symlink("opt/sovrek/unwind/libunwind.so", "/" + android + "/libunwind.so.0")

    mods = os.path.join(cache, "kernel/modules")
    for n in os.listdir(mods):
        c.file("lib/modules/" + n, os.path.join(mods, n), 0o644)
    # Groups boot in parallel and may build the same base at once: each writes its own file.
    tmp = "%s.%d.tmp" % (out, os.getpid())
    with open(tmp, "wb") as f:
        f.write(c.gz())
    os.replace(tmp, out)


def parse_manifest(path):
    payload, cases, cur = [], [], None
    with open(path) as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            kind, *rest = line.split("\t")
            if kind == "payload":
                payload.append((rest[0], rest[1]))
            elif kind == "glob":
                for h in sorted(glob.glob(rest[0])):
                    if os.path.isfile(h):
                        payload.append((h, rest[1].rstrip("/") + "/" + os.path.basename(h)))
            elif kind == "case":
                cur = {"name": rest[0], "group": rest[1], "timeout": int(rest[2]), "argv": [],
                       "env": [], "install": []}
            elif kind == "arg":
                cur["argv"].append(rest[0] if rest else "")
            elif kind == "env":
                cur["env"].append(rest[0])
            elif kind == "install":
                cur["install"].append((rest[0], rest[1]))
            elif kind == "end":
                cases.append(cur)
                cur = None
            else:
                die("%s:%d: unknown line %r" % (path, lineno, kind))
    return payload, cases


def select(cases, group):
    pats = [p for p in os.environ.get("SOVREK_VM_CASES", "").replace(",", " ").split() if p]
    out = [c for c in cases if group is None or c["group"] == group]
    if pats:
        out = [c for c in out if any(fnmatch.fnmatchcase(c["name"], p) for p in pats)]
    return out


def build_payload(payload, cases):
    c = Cpio()
    guest_dir = os.path.join(HERE, "guest")
    c.file("init", os.path.join(guest_dir, "init"), 0o755)
    for n in sorted(os.listdir(guest_dir)):
        if n != "init":
            c.file("opt/sovrek/testbed/" + n, os.path.join(guest_dir, n))
    files = list(payload) + [i for k in cases for i in k["install"]]
    missing = [h for h, _ in files if not os.path.isfile(h)]
    if missing:
        die("not built (build the tree first): " + ", ".join(missing))
    for host, guest in files:
        c.file(guest, host)
    script = ["# generated by tb.py: one line per case"]
    for k in cases:
        script.append(" ".join(shlex.quote(x) for x in
                               ["run_case", k["name"], str(k["timeout"])] +
                               (["env"] + k["env"] if k["env"] else []) + k["argv"]))
    c.data("etc/sovrek/cases", ("\n".join(script) + "\n").encode())
    return c.gz()


def extract(image, results, names):
    with open(image, "rb") as f:
        if f.read(512) == b"\0" * 512:
            return False
    ok = False
    with tarfile.open(image, "r:") as t:
        for m in t:
            name = os.path.normpath(m.name)
            if name.startswith("..") or os.path.isabs(name) or not (m.isfile() or m.isdir()):
                continue
            top = name.split("/")[0]
            if top not in names and top != ".tb":
                continue
            dest = os.path.join(results, name)
            if m.isdir():
                os.makedirs(dest, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            with t.extractfile(m) as src, open(dest, "wb") as dst:
                shutil.copyfileobj(src, dst)
            if name == ".tb/done":
                ok = True
    return ok


def boot(args):
    cache = args.cache or os.path.join(os.environ.get("SOVREK_CACHE") or
                                       os.path.expanduser("~/.cache/sovrek"), "testbed")
    if not os.path.exists(os.path.join(cache, "complete")):
        die("test-bed cache %s is missing; run testbed/setup.sh" % cache)
    payload, cases = parse_manifest(args.manifest)
    cases = select(cases, args.group)
    group = args.group or "all"
    work = args.work or os.path.join(args.results, "_boot-" + group)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for k in cases:
        shutil.rmtree(os.path.join(args.results, k["name"]), ignore_errors=True)
    if not cases and not args.shell:
        print("tb: no case selected for group %s" % group)
        return 0

    t0 = time.monotonic()
    key = hashlib.sha256()
    with open(os.path.join(cache, "complete"), "rb") as f:
        key.update(f.read())
    with open(__file__, "rb") as f:
        key.update(f.read())
    key.update(BASE_LAYOUT.encode())
    base = os.path.join(args.results, "_base-%s.cpio.gz" % key.hexdigest()[:16])
    if not os.path.exists(base):
        for old in os.listdir(args.results):
            if old.startswith("_base-") and old.endswith(".cpio.gz") and old != os.path.basename(base):
                try:
                    os.unlink(os.path.join(args.results, old))
                except OSError:
                    pass
        build_base(cache, base)
    initrd = os.path.join(work, "initrd.cpio.gz")
    with open(initrd, "wb") as f, open(base, "rb") as b:
        shutil.copyfileobj(b, f)
        f.write(build_payload(payload, cases))
    image = os.path.join(work, "out.img")
    with open(image, "wb") as f:
        f.truncate(IMAGE_BYTES)
    t_pack = time.monotonic() - t0

    limit = int(os.environ.get("SOVREK_VM_WATCHDOG") or sum(k["timeout"] + 5 for k in cases) + 90)
    cmd = ["qemu-system-aarch64", "-machine", "virt", "-cpu", "cortex-a72", "-smp", "2", "-m", "1G",
           "-nographic", "-no-reboot", "-nodefaults", "-serial", "stdio",
           "-kernel", os.path.join(cache, "kernel/vmlinuz"), "-initrd", initrd,
           "-append", "console=ttyAMA0 panic=-1 quiet loglevel=3" + (" sovrek.shell" if args.shell else ""),
           "-drive", "file=%s,format=raw,if=none,id=d0" % image, "-device", "virtio-blk-pci,drive=d0"]
    if args.shell:
        # Interactive: the serial console is this terminal; results are unpacked after "exit".
        print("tb: the guest runs the selected cases, then gives you a shell; exit it to power off")
        rc = subprocess.call(cmd)
        extract(image, args.results, {k["name"] for k in cases})
        return rc
    serial = os.path.join(work, "serial.log")
    t1 = time.monotonic()
    timed_out = False
    with open(serial, "wb") as log:
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            rc = p.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            p.kill()
            rc = p.wait()
            timed_out = True
    t_boot = time.monotonic() - t1
    ok = extract(image, args.results, {k["name"] for k in cases})
    tbdir = os.path.join(args.results, ".tb")
    if os.path.isdir(tbdir):
        shutil.rmtree(os.path.join(work, "guest"), ignore_errors=True)
        shutil.move(tbdir, os.path.join(work, "guest"))
    if not args.keep:
        os.unlink(image)
        os.unlink(initrd)

    lines = ["group %s: %d cases, pack %.1f s, qemu %.1f s (exit %d)" % (group, len(cases), t_pack, t_boot, rc)]
    up = os.path.join(work, "guest", "uptime")
    if os.path.exists(up):
        with open(up) as f:
            t = f.read().split()
        if len(t) == 2:
            lines.append("guest: /init started at %s s after power-on, cases done at %s s" % tuple(t))
    for k in cases:
        d = os.path.join(args.results, k["name"])
        st = _read(os.path.join(d, "status")) or "missing"
        el = _read(os.path.join(d, "elapsed")) or "?"
        to = " TIMED OUT" if os.path.exists(os.path.join(d, "timed_out")) else ""
        lines.append("  %-40s status %-4s %6s s%s" % (k["name"], st, el, to))
    with open(os.path.join(work, "summary"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    if timed_out or not ok:
        print("tb: %s; serial log %s, last lines:" %
              ("watchdog killed qemu after %d s" % limit if timed_out else "guest did not finish", serial))
        with open(serial, "rb") as f:
            sys.stdout.write(b"\n".join(f.read().splitlines()[-30:]).decode(errors="replace") + "\n")
        return 1
    return 0


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("boot")
    b.add_argument("--manifest", required=True)
    b.add_argument("--results", required=True)
    b.add_argument("--group")
    b.add_argument("--cache")
    b.add_argument("--work")
    b.add_argument("--keep", action="store_true", help="keep the initrd and the result disk")
    b.add_argument("--shell", action="store_true",
                   help="interactive: a shell on the console after the cases (set SOVREK_VM_CASES=none for none)")
    a = ap.parse_args()
    os.makedirs(a.results, exist_ok=True)
    sys.exit(boot(a))


if __name__ == "__main__":
    main()
