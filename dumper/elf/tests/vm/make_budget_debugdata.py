#!/usr/bin/env python3
"""make_budget_debugdata.py OBJCOPY STRIP IN OUT: OUT = IN stripped of its symbol tables, with a
.gnu_debugdata section whose XZ stream decodes to exactly 128 MiB (the dumper's ceiling): IN's
symbols (an --only-keep-debug copy) followed by zeros, which compress to about 20 KB."""
import lzma
import os
import subprocess
import sys
import tempfile

DECODED = 128 << 20
CHUNK = 1 << 20


def main():
    objcopy, strip, source, out = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as work:
        symbols = os.path.join(work, "symbols")
        subprocess.run([objcopy, "--only-keep-debug", source, symbols], check=True)
        with open(symbols, "rb") as f:
            image = f.read()
        assert len(image) < DECODED
        packer = lzma.LZMACompressor(format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, preset=6)
        packed = [packer.compress(image)]
        left = DECODED - len(image)
        zeros = bytes(CHUNK)
        while left > 0:
            n = min(left, CHUNK)
            packed.append(packer.compress(zeros[:n]))
            left -= n
        packed.append(packer.flush())
        debugdata = os.path.join(work, "debugdata.xz")
        with open(debugdata, "wb") as f:
            f.write(b"".join(packed))
        stripped = os.path.join(work, "stripped")
        subprocess.run([strip, "--strip-all", "-o", stripped, source], check=True)
        subprocess.run([objcopy, "--add-section", ".gnu_debugdata=" + debugdata, stripped, out + ".tmp"],
                       check=True)
        os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
