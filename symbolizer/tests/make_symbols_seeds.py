#!/usr/bin/env python3
"""make_symbols_seeds.py OUT FILE|DIR... : seeds of symbolizer_symbols_fuzzer, one per symbol file: its
length, the file, a small tombstone that names it, then eight pcs inside its functions."""
import os
import struct
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
paths = []
for arg in sys.argv[2:]:
    if os.path.isdir(arg):
        paths += sorted(os.path.join(root, n) for root, _, names in os.walk(arg) for n in names)
    else:
        paths.append(arg)
for path in paths:
    with open(path, "rb") as f:
        elf = f.read()
    symbols = subprocess.run(["nm", "-S", "--defined-only", path], capture_output=True, text=True).stdout
    pcs = [int(p[0], 16) + 4 for p in (l.split() for l in symbols.splitlines()) if len(p) == 4 and p[2] in "Tt"][:8]
    pcs += [0] * (8 - len(pcs))
    text = ("*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\nABI: 'arm64'\n"
            "pid: 1, tid: 1, name: f  >>> f <<<\nsignal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0\n"
            "backtrace:\n    #00 pc %016x  /data/app/libfuzz.so\n\nbuild id:\n"
            "    /data/app/libfuzz.so (BuildId: unknown. FileSize: 1. LastModified: x)\n" % pcs[0])
    seed = struct.pack("<I", len(elf)) + elf + text.encode() + b"".join(struct.pack("<Q", pc) for pc in reversed(pcs))
    with open(os.path.join(out, os.path.basename(os.path.dirname(path)) + "-" + os.path.basename(path)), "wb") as f:
        f.write(seed)
