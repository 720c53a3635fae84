#!/usr/bin/env python3
"""check_needed.py READELF BINARY [--on-demand NAME]

Fails unless BINARY loads nothing at run time but the platform's own libraries: libc, libdl, libm and
liblog (any version suffix), and the dynamic loader that the binary names as its interpreter, which
is loaded anyway (on arm64 glibc keeps the stack protector's guard there, and code built with the
protector, such as Debian's liblzma.a, refers to it). libc must be among them: the dumper dlopens the
optional unwinder, which a static C library cannot do. With --on-demand NAME, libNAME is one the binary
opens itself when it needs it, so it must not be loaded with it. Prints one line per library that is
not allowed."""
import os
import re
import subprocess
import sys

PLATFORM = re.compile(r"^lib(c|dl|m|log)\.so(\.[0-9]+)*$")
# Named when they show up: each was linked dynamically once and must stay static.
CARRIED = re.compile(r"^lib(lzma|stdc\+\+|c\+\+|c\+\+_shared|gcc_s|unwind)\.so")


def readelf(tool, option, path):
    run = subprocess.run([tool, option, "-W", path], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{tool} {option} {path} failed ({run.returncode}): {run.stderr.strip()}")
    return run.stdout


def main():
    args = sys.argv[1:]
    on_demand = None
    if len(args) == 4 and args[2] == "--on-demand":
        on_demand = re.compile(rf"^lib{re.escape(args[3])}\.so(\.[0-9]+)*$")
        args = args[:2]
    if len(args) != 2:
        sys.exit(__doc__)
    tool, path = args
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf(tool, "-d", path))
    interp = re.search(r"\[Requesting program interpreter: ([^\]]+)\]", readelf(tool, "-l", path))
    loader = os.path.basename(interp.group(1)) if interp else None
    print(f"{path}: NEEDED {' '.join(needed) or '(none)'}; interpreter {loader or '(none)'}")
    bad = 0
    for name in needed:
        if on_demand and on_demand.match(name):
            print(f"NEEDED {name}: is opened when it is first needed, must not be loaded at start")
            bad += 1
            continue
        if PLATFORM.match(name) or name == loader:
            continue
        why = "must be linked statically" if CARRIED.match(name) else "is not a platform library"
        print(f"NEEDED {name}: {why}")
        bad += 1
    if not any(re.match(r"^libc\.so", n) for n in needed):
        print("NEEDED has no libc: the dumper needs a dynamic C library to load the optional unwinder")
        bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
