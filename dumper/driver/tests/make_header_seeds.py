#!/usr/bin/env python3
"""Seeds of driver_header_fuzzer: make_header_seeds.py DIR

The layout is the one header_fuzzer.cc reads: start and crash time (us), the UTC offset (taken as
it is: flag bit 0), flags, API level, buffer size, a spare byte, then the nine strings split by NUL.
"""
import os
import struct
import sys

DEVICE = [b"com.acme.app", b"1.2.3", b"14", b"5.10.0-android #1 SMP PREEMPT", b"arm64-v8a,armeabi-v7a",
          b"Acme", b"AcmeBrd", b"Model X", b"acme/x/x:14/UP1A.231005.007/1:user/release-keys"]

SEEDS = {
    # (start us, crash us, offset, rooted, api, buffer size, strings)
    "typical": (1699999990000000, 1700000000123456, 28800, 0, 29, 1024, DEVICE),
    "epoch-west": (0, 0, -3600, 1, 21, 1024, DEVICE),
    "leap-day": (951782400000000, 1709164800999999, 19800, 0, 34, 1024, DEVICE),
    "half-hour-west": (1, 999, -1800, 0, 23, 1024, DEVICE),
    "far-future": (2**64 - 1, 2**63, 86400, 0, -1, 300, DEVICE),
    "long-strings": (1700000000000000, 1700000000000001, 0, 1, 30, 1024,
                     [b"com." + b"a" * 300, b"9" * 200] + DEVICE[2:8] + [b"f" * 400]),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (start, crash, offset, rooted, api, size, strings) in SEEDS.items():
        head = struct.pack("<QQqBiHB", start, crash, offset, 1 | (2 if rooted else 0), api, size, 0)
        with open(os.path.join(out, name), "wb") as f:
            f.write(head + b"\0".join(strings))


if __name__ == "__main__":
    main()
