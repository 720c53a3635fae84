#!/usr/bin/env python3
"""Checks the include graph between the folders of dumper/.

Every folder under dumper/ is one library. Their order, from the bottom up, is the list
SOVREK_DUMPER_FOLDERS in dumper/CMakeLists.txt. A source file (tests included) may include
headers of its own folder and of the folders before it; code outside tests/ may not include
anything under a tests/ folder. The check fails on an include it cannot resolve, on an arrow
that points up the order, on a cycle, and on a folder that the order does not name.

    scripts/check-includes.py            check the tree this script belongs to
    scripts/check-includes.py --graph    also print each folder's arrows
    scripts/check-includes.py --self-test

An include "x.h" resolves as the compiler's quote search does for these files: next to the
including file first, then from dumper/. Anything else (a path that only an extra -I of some
target would find) is reported, so that every arrow is visible in the text.
"""
import argparse
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".c", ".cc", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ORDER = re.compile(r"set\(\s*SOVREK_DUMPER_FOLDERS\s+([^)]*)\)")


def declared_order(dumper):
    with open(os.path.join(dumper, "CMakeLists.txt")) as f:
        match = ORDER.search(f.read())
    if match is None:
        raise SystemExit("check-includes: no set(SOVREK_DUMPER_FOLDERS ...) in dumper/CMakeLists.txt")
    return match.group(1).split()


def sources(dumper):
    for top, dirs, files in os.walk(dumper):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(top, name)


def folder_of(dumper, path):
    parts = os.path.relpath(path, dumper).split(os.sep)
    return parts[0] if len(parts) > 1 else None


def is_test(dumper, path):
    return "tests" in os.path.relpath(path, dumper).split(os.sep)[:-1]


def resolve(dumper, including, name):
    for base in (os.path.dirname(including), dumper):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return candidate
    return None


def find_cycle(edges):
    """One cycle of the folder graph as a list of folders, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(root, order=None, graph=False, out=sys.stdout):
    """Returns the list of problems found in root/dumper; prints the graph when asked."""
    dumper = os.path.join(root, "dumper")
    order = order if order is not None else declared_order(dumper)
    rank = {folder: i for i, folder in enumerate(order)}
    problems = []
    edges = {}
    first_seen = {}
    for path in sources(dumper):
        rel = os.path.relpath(path, root)
        src = folder_of(dumper, path)
        if src is None:
            problems.append("%s: a source directly in dumper/, outside every folder" % rel)
            continue
        if src not in rank:
            problems.append("%s: folder %s/ is not in SOVREK_DUMPER_FOLDERS" % (rel, src))
            continue
        with open(path, errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if match is None:
                continue
            where = "%s:%d" % (rel, number)
            target = resolve(dumper, path, match.group(1))
            if target is None:
                problems.append('%s: "%s" is neither next to the file nor under dumper/' %
                                (where, match.group(1)))
                continue
            dst = folder_of(dumper, target)
            if dst is None or os.path.relpath(target, dumper).startswith(".."):
                problems.append('%s: "%s" lies outside the folders of dumper/' % (where, match.group(1)))
                continue
            if is_test(dumper, target) and not is_test(dumper, path):
                problems.append('%s: code includes the test header "%s"' % (where, match.group(1)))
            if dst == src:
                continue
            if dst not in rank:
                problems.append('%s: "%s" is in folder %s/, which SOVREK_DUMPER_FOLDERS does not name' %
                                (where, match.group(1), dst))
                continue
            edges.setdefault(src, set()).add(dst)
            first_seen.setdefault((src, dst), where)
            if rank[dst] > rank[src]:
                problems.append("%s: %s/ includes %s/, which comes after it in the order (%s)" %
                                (where, src, dst, match.group(1)))
    cycle = find_cycle(edges)
    if cycle:
        problems.append("cycle: %s (first arrow at %s)" %
                        (" -> ".join(cycle), first_seen[(cycle[0], cycle[1])]))
    if graph:
        for folder in order:
            targets = sorted(edges.get(folder, ()), key=lambda f: rank.get(f, -1))
            print("%-9s -> %s" % (folder, " ".join(targets) if targets else "(nothing)"), file=out)
    return problems, order, edges


def self_test():
    """The checker against small trees with known faults."""
    def tree(root, files, order):
        os.makedirs(os.path.join(root, "dumper"))
        with open(os.path.join(root, "dumper", "CMakeLists.txt"), "w") as f:
            f.write("set(SOVREK_DUMPER_FOLDERS %s)\n" % order)
        for name, text in files.items():
            path = os.path.join(root, "dumper", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return root

    good = {
        "common/status.h": "#pragma once\n",
        "memory/memory.h": '#include "common/status.h"\n',
        "memory/tests/util.h": '#include "memory/memory.h"\n',
        "memory/tests/memory_test.cc": '#include "util.h"\n#include <stdio.h>\n',
        "elf/elf.h": '#include "memory/memory.h"\n',
        "elf/tests/elf_test.cc": '#include "memory/tests/util.h"\n#include "elf/elf.h"\n',
    }
    cases = [
        ("clean tree", good, "common memory elf", []),
        ("upward arrow", dict(good, **{"memory/memory.cc": '#include "elf/elf.h"\n'}), "common memory elf",
         ["dumper/memory/memory.cc:1: memory/ includes elf/", "cycle: elf -> memory -> elf"]),
        ("test including a folder above", dict(good, **{"memory/tests/x.cc": '#include "elf/elf.h"\n'}),
         "common memory elf", ["dumper/memory/tests/x.cc:1: memory/ includes elf/"]),
        ("bare include of another folder's header", dict(good, **{"elf/x.cc": '#include "memory.h"\n'}),
         "common memory elf", ['dumper/elf/x.cc:1: "memory.h" is neither']),
        ("code including a test header", dict(good, **{"elf/x.cc": '#include "memory/tests/util.h"\n'}),
         "common memory elf", ["dumper/elf/x.cc:1: code includes the test header"]),
        ("undeclared folder", dict(good, **{"extra/x.h": '#include "common/status.h"\n'}), "common memory elf",
         ["dumper/extra/x.h: folder extra/ is not in SOVREK_DUMPER_FOLDERS"]),
        ("order that the tree contradicts", good, "common elf memory",
         ["dumper/elf/elf.h:1: elf/ includes memory/", "dumper/elf/tests/elf_test.cc:1: elf/ includes memory/"]),
    ]
    failures = 0
    for name, files, order, expected in cases:
        with tempfile.TemporaryDirectory(prefix="check-includes-") as root:
            problems, _, _ = check(tree(root, files, order))
        missing = [e for e in expected if not any(p.startswith(e) or e in p for p in problems)]
        unexpected = problems if not expected else []
        if missing or unexpected or (expected and not problems):
            failures += 1
            print("FAIL %s: missing %s, got %s" % (name, missing, problems))
        else:
            print("ok   %s" % name)
    return failures == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the repository (default: the one holding this script)")
    parser.add_argument("--graph", action="store_true", help="print each folder's arrows")
    parser.add_argument("--self-test", action="store_true", help="run the checker's own cases")
    args = parser.parse_args()
    if args.self_test:
        return 0 if self_test() else 1
    problems, order, edges = check(args.root, graph=args.graph)
    for p in problems:
        print(p)
    if problems:
        print("check-includes: %d problem(s); the order is %s" % (len(problems), " < ".join(order)))
        return 1
    print("check-includes: %d folders, %d arrows, all pointing down %s" %
          (len(order), sum(len(t) for t in edges.values()), " < ".join(order)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
