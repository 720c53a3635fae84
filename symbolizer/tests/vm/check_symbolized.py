#!/usr/bin/env python3
"""check_symbolized.py --tool SYMBOLIZE --oracle-dir DIR... --sym DIR... [expectations]

Runs the host tree's sovrek_symbolize on a real tombstone of the test bed and compares every frame
that lies in one of our own binaries (the files under the --oracle-dir directories, matched by
build id) with llvm-symbolizer --inlining on the same address of the same file: function, file,
line and column of every source frame, inlined ones included.

  --expect-split NAME       NAME's frames resolve through a .build-id/xx/rest.debug file
  --expect-refused NAME     NAME's symbol file is of another build: refused, with its line
  --expect-archive NAME     NAME is a library inside an APK (path!NAME), resolved by build id
  --expect-inlined          at least one frame has inlined frames
  --same-signature-as CASE  the crash signature equals CASE's (same place, other addresses)
  --different-signature-from CASE
"""
import argparse
import json
import os
import re
import subprocess
import sys

import tbcheck

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from symtest import oracle, same_as_oracle, build_id  # noqa: E402


def elf_files(dirs):
    """build id -> the file with DWARF (else any) among our binaries."""
    found = {}
    for d in dirs:
        for root, _, names in os.walk(d):
            for name in names:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    if f.read(4) != b"\x7fELF":
                        continue
                try:
                    bid = build_id(path)
                except (subprocess.CalledProcessError, AttributeError):
                    continue
                sections = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True).stdout
                has_dwarf = " .debug_info " in sections
                if bid not in found or (has_dwarf and not found[bid][1]):
                    found[bid] = (path, has_dwarf)
    return {bid: path for bid, (path, _) in found.items()}


def run_tool(args, tombstone_path, *extra):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    env.pop("DEBUGINFOD_URLS", None)
    return subprocess.run([args.tool] + list(extra) + args.sym + [tombstone_path], capture_output=True,
                          text=True, env=env, timeout=120)


def signature_of(args, case_dir):
    p = run_tool(args, os.path.join(case_dir, "tombstone.txt"), "--signature")
    return p.stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--oracle-dir", action="append", default=[])
    parser.add_argument("--sym", action="append", default=[], type=lambda d: "--sym=" + d)
    parser.add_argument("--expect-split", action="append", default=[])
    parser.add_argument("--expect-refused", action="append", default=[])
    parser.add_argument("--expect-archive", action="append", default=[])
    parser.add_argument("--expect-inlined", action="store_true")
    parser.add_argument("--same-signature-as")
    parser.add_argument("--different-signature-from")
    args = parser.parse_args()

    with tbcheck.load() as case:
        path = os.path.join(case.dir, "tombstone.txt")
        if not case.check(os.path.exists(args.tool), "host tool %s (build the host tree first)" % args.tool):
            return
        if not case.check(os.path.exists(path) and "backtrace:" in open(path, errors="replace").read(),
                          "a tombstone with a backtrace"):
            return
        text = open(path, errors="surrogateescape").read()
        p = run_tool(args, path)
        case.expect_eq(p.returncode, 0, "sovrek_symbolize exit status (stderr: %s)" % p.stderr)
        # The input comes out unchanged, with our lines (8 blanks, then no '#') after frame lines.
        kept, after_frame = [], False
        for line in p.stdout.split("\n"):
            if after_frame and re.match(r"^        [^ #]", line):
                continue
            kept.append(line)
            after_frame = re.match(r"^ +#\d+ pc [0-9a-f]+  ", line) is not None
        case.expect_eq("\n".join(kept), text, "tombstone text around the added lines")

        p = run_tool(args, path, "--json")
        case.expect_eq(p.returncode, 0, "sovrek_symbolize --json exit status (stderr: %s)" % p.stderr)
        doc = json.loads(p.stdout.splitlines()[0])
        files = elf_files(args.oracle_dir)
        names, ours = {}, {}
        for thread in doc["threads"]:
            for frame in thread["frames"]:
                name = frame["soname"] or os.path.basename(frame["file"])
                names.setdefault(name, []).append(frame)
                where = "tid %s frame #%02d %s pc %s" % (thread["tid"], frame["number"], frame["location"], frame["pc"])
                if name in args.expect_refused:
                    case.expect_eq(frame["match"], "mismatch_refused", where + ": match")
                elif frame["build_id"] in files:
                    case.expect_eq(frame["match"], "build_id", where + ": match")
                    ours.setdefault(files[frame["build_id"]], []).append((where, frame))
        # One llvm-symbolizer run per file.
        compared = inlined = 0
        for elf, frames in ours.items():
            for (where, frame), want in zip(frames, oracle(elf, [int(f["pc"], 16) for _, f in frames])):
                diff = same_as_oracle(frame, want)
                case.check(diff is None, "%s: %s" % (where, diff))
                compared += 1
                inlined += bool(frame["inlined"])
        case.check(compared > 0, "some frame in our own binaries was compared (frames: %s)" % sorted(names))
        if args.expect_inlined:
            case.check(inlined > 0, "a frame with inlined functions")
        for name in args.expect_split:
            for frame in names.get(name, [None]):
                case.check(frame is not None and re.search(r"/\.build-id/[0-9a-f]{2}/[0-9a-f]+\.debug$",
                                                           frame["symbol_file"] or ""),
                           "%s resolved through its split debug file: %s" % (name, frame and frame["symbol_file"]))
        for name in args.expect_refused:
            frames = names.get(name, [])
            case.check(frames, "frames in %s" % name)
            refusals = re.findall(r"^        \(not symbolized: \S+/%s has build id [0-9a-f]+, the tombstone says "
                                  r"[0-9a-f]+; --allow-mismatch uses it\)$" % re.escape(name),
                                  run_tool(args, path).stdout, re.M)
            case.expect_eq(len(refusals), len(frames), "refusal lines for %s" % name)
        for name in args.expect_archive:
            for frame in names.get(name, [None]):
                case.check(frame is not None and frame["file"].endswith(".apk") and frame["match"] == "build_id",
                           "%s inside the APK, found by build id: %s" % (name, frame))

        signature = signature_of(args, case.dir)
        case.check(re.match(r"^[0-9a-f]{16} \S", signature), "signature line: %r" % signature)
        for other, same in ((args.same_signature_as, True), (args.different_signature_from, False)):
            if not other:
                continue
            other_dir = os.path.join(os.path.dirname(case.dir), other)
            other_signature = signature_of(args, other_dir)
            if same:
                case.expect_eq(signature, other_signature, "signature of the same crash in " + other)
                maps = [open(os.path.join(d, "tombstone.txt")).read().split("memory map:")[1][:400]
                        for d in (case.dir, other_dir)]
                case.check(maps[0] != maps[1], "the two runs had other address-space layouts")
            else:
                case.check(signature != other_signature, "signature differs from %s's" % other)


if __name__ == "__main__":
    main()
