#!/usr/bin/env python3
"""Seed corpora for the CFI fuzzers, cut out of real AArch64 libraries.

make_cfi_seeds.py READELF SECTION_DIR PROGRAM_DIR FIXTURE...

Section seeds: the .eh_frame_hdr (with the .eh_frame after it), .eh_frame and .debug_frame of each
fixture behind the section fuzzer's header, looking up pcs of a few functions. Program seeds: the
CIE and FDE instructions of the fixtures' .eh_frame entries behind the program fuzzer's header,
hand-made programs, and programs repeated to and past the number of instructions a step may run.
"""
import os
import struct
import subprocess
import sys


def sections(readelf, path):
    out = {}
    text = subprocess.run([readelf, "-SW", path], capture_output=True, text=True).stdout
    for line in text.splitlines():
        if "[" not in line or "]" not in line:
            continue
        w = line[line.index("]") + 1:].split()
        if len(w) >= 5 and w[0].startswith("."):
            try:
                out[w[0]] = (int(w[2], 16), int(w[3], 16), int(w[4], 16))
            except ValueError:
                pass
    return out


def functions(readelf, path):
    text = subprocess.run([readelf, "-sW", path], capture_output=True, text=True).stdout
    pcs = []
    for line in text.splitlines():
        w = line.split()
        if len(w) >= 8 and w[3] == "FUNC" and w[6] not in ("UND", "ABS"):
            size = int(w[2], 0)
            if size > 4:
                pcs.append(int(w[1], 16) + 4)
    return sorted(set(pcs))[:4]


def uleb(buf, at):
    value = shift = 0
    while at < len(buf):
        b = buf[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return value, at


def program_seeds(eh):
    """(cie instructions, fde instructions, range) of each FDE of a zR/0x1b .eh_frame."""
    cies = {}
    at = 0
    while at + 8 <= len(eh):
        (length,) = struct.unpack_from("<I", eh, at)
        if length == 0 or length == 0xFFFFFFFF:
            break
        end = at + 4 + length
        (cid,) = struct.unpack_from("<I", eh, at + 4)
        body = at + 8
        if cid == 0:
            p = body + 1
            aug_end = eh.index(b"\0", p)
            aug = eh[p:aug_end]
            p = aug_end + 1
            _, p = uleb(eh, p)
            _, p = uleb(eh, p)
            p += 1 if eh[body] == 1 else 0
            if eh[body] != 1:
                _, p = uleb(eh, p)
            if aug.startswith(b"z"):
                n, p = uleb(eh, p)
                p += n
            cies[at] = bytes(eh[p:end])
        else:
            cie = (at + 4) - cid
            if cie in cies:
                p = body + 8
                (rng,) = struct.unpack_from("<I", eh, body + 4)
                n, p = uleb(eh, p)
                yield cies[cie], bytes(eh[p + n:end]), rng
        at = end


def main():
    readelf, section_dir, program_dir = sys.argv[1:4]
    os.makedirs(section_dir, exist_ok=True)
    os.makedirs(program_dir, exist_ok=True)
    count = 0
    for path in sys.argv[4:]:
        if not os.path.exists(path):
            continue
        name = os.path.basename(path)
        data = open(path, "rb").read()
        secs = sections(readelf, path)
        pcs = functions(readelf, path) or [0]
        cuts = []
        if ".eh_frame_hdr" in secs and ".eh_frame" in secs:
            ha, ho, hs = secs[".eh_frame_hdr"]
            ea, eo, es = secs[".eh_frame"]
            if eo >= ho:
                cuts.append(("hdr", 2, hs, ha, data[ho:eo + es]))
        if ".eh_frame" in secs:
            ea, eo, es = secs[".eh_frame"]
            cuts.append(("eh", 1, es, ea, data[eo:eo + es]))
            for i, (cie, fde, rng) in enumerate(program_seeds(data[eo:eo + es])):
                if len(cie) > 255 or i >= 12:
                    continue
                seed = bytes([len(cie)]) + struct.pack("<H", max(rng - 4, 0) & 0x0FFF) + cie + fde
                open(os.path.join(program_dir, "%s-fde%d" % (name, i)), "wb").write(seed)
                count += 1
        if ".debug_frame" in secs:
            _, do, ds = secs[".debug_frame"]
            cuts.append(("debug", 0, ds, 0, data[do:do + ds]))
        for tag, kind, size, bias, payload in cuts:
            if len(payload) > 65536:
                continue  # a whole-section walk per lookup would slow every run of the fuzzer
            for pc in pcs:
                header = struct.pack("<BIQQ", kind, size, pc, bias)
                open(os.path.join(section_dir, "%s-%s-%x" % (name, tag, pc)), "wb").write(header + payload)
                count += 1
    # Hand-made programs: expressions, remember/restore, pointer authentication.
    hand = {
        "expr-cfa": bytes([3, 0, 0, 0x0C, 31, 0, 0x0F, 3, 0x8F, 0x10, 0x06]),
        "expr-loop": bytes([0, 0, 0, 0x33, 0x31, 0x1C, 0x12, 0x28, 0xFA, 0xFF]),
        "remember": bytes([3, 8, 0, 0x0C, 31, 0, 0x0A, 0x0E, 16, 0x0A, 0x2D, 0x0B, 0x0B, 0x42, 0x9E, 1]),
        "val-expr": bytes([3, 0, 0, 0x0C, 31, 0, 0x16, 19, 4, 0x8F, 0x08, 0x94, 4, 0x10, 30, 2, 0x23, 8]),
    }
    # One-byte instructions repeated to the number a step may run (it completes) and one past it
    # (refused): no-ops, zero advances, restores with nothing remembered.
    for tag, op in (("nop", 0x00), ("advance0", 0x40), ("restore", 0x0B)):
        for repeat, end in ((0xE0, "at"), (0xF0, "over")):
            hand["ops-%s-%s" % (tag, end)] = bytes([0, 0, repeat, op])
    for name, seed in hand.items():
        open(os.path.join(program_dir, name), "wb").write(seed)
        count += 1
    print("cfi seeds: %d" % count)


if __name__ == "__main__":
    main()
