"""What the tombstone's memory map, open files, memory info and other-threads sections must hold,
computed from independent readings of the crashed process (/proc copies taken by the before-dump
hook, the demo's own thread list). Written from the format description alone, without looking at
the dumper's code, so that a shared misreading cannot make both sides agree.

Python 3 standard library only.
"""
import re
import struct

C_SPACE = " \t\n\v\f\r"  # isspace() in the C locale


def c_trim(text):
    return text.strip(C_SPACE)


# --- memory map -----------------------------------------------------------------------------------

MAPS_LINE = re.compile(r"^\s*([0-9a-fA-F]+)-([0-9a-fA-F]+)\s+(\S{1,4})\S*\s+([0-9a-fA-F]+)\s+"
                       r"[0-9a-fA-F]+:[0-9a-fA-F]+\s+\d+(.*)$", re.S)


def parse_maps(text):
    """/proc/PID/maps lines as dicts: start, end, perms (r/w/x), offset, name (None when empty)."""
    out = []
    for line in text.split("\n"):
        m = MAPS_LINE.match(line)
        if not m:
            continue
        perms = m.group(3)
        name = c_trim(m.group(5))
        out.append({
            "start": int(m.group(1), 16), "end": int(m.group(2), 16), "offset": int(m.group(4), 16),
            "perms": "".join(c if len(perms) > i and perms[i] == c else "-" for i, c in enumerate("rwx")),
            "name": name or None,
        })
    return out


def elf_load_bias(head):
    """p_vaddr - p_offset of the first executable PT_LOAD when p_vaddr is the greater, else 0;
    None when the bytes are no 64-bit little-endian ELF with its program headers inside them."""
    if len(head) < 64 or head[:4] != b"\x7fELF" or head[4] != 2 or head[5] != 1:
        return None
    phoff, = struct.unpack_from("<Q", head, 32)
    phentsize, phnum = struct.unpack_from("<HH", head, 54)
    if phentsize < 56 or phoff + phnum * phentsize > len(head):
        return None
    for i in range(phnum):
        p_type, p_flags, p_offset, p_vaddr = struct.unpack_from("<IIQQ", head, phoff + i * phentsize)
        if p_type == 1 and p_flags & 1:
            return p_vaddr - p_offset if p_vaddr > p_offset else 0
    return 0


def hex_digits(value):
    return max(1, len("%x" % value))


BIAS = re.compile(r" \(load bias 0x([0-9a-f]+)\)$")


def memory_map_lines(maps, biases=None):
    """The section's lines after its heading, up to and including the empty line after the total.

    biases: index -> bias text (" (load bias 0x...)") for the maps the dumper had bound; which maps
    get bound depends on the unwinding, so the caller takes that from the tombstone and checks it
    separately. Everything else here follows from the maps alone."""
    biases = biases or {}
    ow = hex_digits(max([m["offset"] for m in maps] or [0]))
    sw = hex_digits(max([m["end"] - m["start"] for m in maps] or [0]))
    lines, total, prev = [], 0, None
    for i, m in enumerate(maps):
        bias = biases.get(i, "")
        if m["name"] is None:
            name = ""
        elif prev is not None and prev["name"] == m["name"] and not bias:
            name = ">"
        else:
            name = m["name"]
        size = m["end"] - m["start"]
        lines.append("    %016x-%016x %s %*x %*x %s%s" % (m["start"], m["end"], m["perms"], ow, m["offset"],
                                                        sw, size, name, bias))
        total += size
        prev = m
    lines.append("    TOTAL SIZE: 0x%xK (%dK)" % (total // 1024, total // 1024))
    lines.append("")
    return lines


# --- open files -----------------------------------------------------------------------------------

def open_files_lines(fds):
    """fds: [(number, link text)] in directory order. Lines after the heading, empty line included."""
    lines = []
    for i, (n, target) in enumerate(fds):
        if i < 1024:
            lines.append("    fd %d: %s" % (n, target if target else "???"))
    if len(fds) > 1024:
        lines.append("    ......")
    lines.append("    (number of FDs: %d)" % len(fds))
    lines.append("")
    return lines


# --- memory info: smaps classification and sums ----------------------------------------------------

CATEGORY_NAMES = [
    "Native Heap", "Dalvik Heap", "Dalvik Other", "Stack", "Cursor", "Ashmem", "Gfx dev", "Other dev",
    ".so mmap", ".jar mmap", ".apk mmap", ".ttf mmap", ".dex mmap", ".oat mmap", ".art mmap",
    "Other mmap", "Unknown", ".Heap", ".LOS", ".Zygote", ".NonMoving", ".LinearAlloc", ".GC",
    ".JITCache", ".CompilerMetadata", ".IndirectRef", ".Boot vdex", ".App dex", ".App vdex",
    ".App art", ".Boot art",
]
UNKNOWN = 16
SO_MMAP = 8

# Ashmem names, tried in order after "/dev/kgsl-3d0" and the non-ashmem devices.
ASHMEM_TABLE = [
    ("/dev/ashmem/dalvik-LinearAlloc", 2, 21),
    ("/dev/ashmem/dalvik-alloc space", 1, 17),
    ("/dev/ashmem/dalvik-main space", 1, 17),
    ("/dev/ashmem/dalvik-large object space", 1, 18),
    ("/dev/ashmem/dalvik-free list large object space", 1, 18),
    ("/dev/ashmem/dalvik-non moving space", 1, 20),
    ("/dev/ashmem/dalvik-zygote space", 1, 19),
    ("/dev/ashmem/dalvik-indirect ref", 2, 25),
    ("/dev/ashmem/dalvik-jit-code-cache", 2, 23),
    ("/dev/ashmem/dalvik-data-code-cache", 2, 23),
    ("/dev/ashmem/dalvik-CompilerMetadata", 2, 24),
    ("/dev/ashmem/dalvik-", 2, 22),
    ("/dev/ashmem/CursorWindow", 4, None),
    ("/dev/ashmem/libc malloc", 0, None),
    ("/dev/ashmem", 5, None),
]


def classify(name, start, prev_end, prev_main):
    """(main category, sub-category or None, swappable) of a mapping by its name (already without
    " (deleted)"), following the rule table in its order."""
    n = len(name)
    boot = "@boot" in name or "/boot" in name
    if name.startswith("[heap]") or name.startswith("[anon:libc_malloc]"):
        return 0, None, False
    if name.startswith("[stack"):
        return 3, None, False
    if n >= 4 and name.endswith(".so"):
        return 8, None, True
    if n >= 5 and name.endswith(".jar"):
        return 9, None, True
    if n >= 5 and name.endswith(".apk"):
        return 10, None, True
    if n >= 5 and name.endswith(".ttf"):
        return 11, None, True
    if n >= 5 and ".dex" in name:
        return 12, 27, True
    if n >= 6 and name.endswith(".odex"):
        return 12, 27, True
    if n >= 6 and name.endswith(".vdex"):
        return 12, 26 if boot else 28, True
    if n >= 5 and name.endswith(".oat"):
        return 13, None, True
    if n >= 5 and name.endswith(".art"):
        return 14, 30 if boot else 29, True
    if name.startswith("/dev/"):
        if name.startswith("/dev/kgsl-3d0"):
            return 6, None, False
        if not name.startswith("/dev/ashmem"):
            return 7, None, False
        for prefix, main, sub in ASHMEM_TABLE:
            if name.startswith(prefix):
                return main, sub, False
    if name.startswith("[anon:"):
        return UNKNOWN, None, False
    if name:
        return 15, None, False
    if start == prev_end and prev_main == SO_MMAP:
        return SO_MMAP, None, False
    return UNKNOWN, None, False


# start, end, then the permissions, offset, device and inode, with the offset after the inode.
SMAPS_HEADER = re.compile(r"\s*[+-]?(?:0[xX])?([0-9a-fA-F]+)-\s*[+-]?(?:0[xX])?([0-9a-fA-F]+)"
                          r"\s*\S+\s*[+-]?(?:0[xX])?[0-9a-fA-F]+\s*[+-]?(?:0[xX])?[0-9a-fA-F]+:"
                          r"\s*[+-]?(?:0[xX])?[0-9a-fA-F]+\s*[+-]?\d+")
SMAPS_RANGE = re.compile(r"\s*[+-]?(?:0[xX])?[0-9a-fA-F]+-\s*[+-]?(?:0[xX])?[0-9a-fA-F]+")
# Counter lines in the order they are tried, with the first letter that allows each.
COUNTERS = [("Pss", "P"), ("Shared_Clean", "S"), ("Shared_Dirty", "S"), ("Private_Clean", "P"),
            ("Private_Dirty", "P"), ("Swap", "S"), ("SwapPss", "S")]
COUNTER_RES = [(key, first, re.compile(re.escape(key) + r":\s*(\d+)")) for key, first in COUNTERS]
U64 = (1 << 64) - 1


def f32(x):
    return struct.unpack("<f", struct.pack("<f", float(x)))[0]


def swappable_pss(c, swappable):
    if not swappable or c["Pss"] == 0:
        return 0
    shared = c["Shared_Clean"] + c["Shared_Dirty"]
    if shared == 0:
        ratio = 0.0
    else:
        ratio = f32(((c["Pss"] - c["Private_Dirty"] - c["Private_Clean"]) & U64) // shared)
    value = f32(f32(ratio * f32(c["Shared_Clean"])) + f32(c["Private_Clean"]))
    return int(value) & U64


FIELDS = ("Pss", "swappable", "Private_Dirty", "Shared_Dirty", "Private_Clean", "Shared_Clean", "Swap",
          "SwapPss")


def smaps_sums(text):
    """Parses smaps text into per-category sums: (list of 31 dicts of FIELDS, swap_pss_seen,
    list of (name, main, sub) per mapping for diagnostics)."""
    cats = [dict.fromkeys(FIELDS, 0) for _ in CATEGORY_NAMES]
    seen = False
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    mappings = []
    prev_end, prev_main = 0, None
    i = 0
    header = lines[0] if lines else None
    while header is not None:
        if header == "":
            break
        m = SMAPS_HEADER.match(header)
        if m:
            start, end = int(m.group(1), 16), int(m.group(2), 16)
            name = header[m.end():].lstrip(C_SPACE)
            if len(name) > 10 and name.endswith(" (deleted)"):
                name = name[:-len(" (deleted)")]
            main, sub, swappable = classify(name, start, prev_end, prev_main)
            skip = False
        else:
            start, end, name, main, sub, swappable, skip = None, None, header, UNKNOWN, UNKNOWN, False, True
        counters = dict.fromkeys(FIELDS, 0)
        header = None
        i += 1
        while i < len(lines):
            line = lines[i]
            i += 1
            hit = False
            for key, first, rx in COUNTER_RES:
                if line.startswith(first):
                    mc = rx.match(line)
                    if mc:
                        counters[key] = int(mc.group(1))
                        if key == "SwapPss":
                            seen = True
                        hit = True
                        break
            if not hit and SMAPS_RANGE.match(line):
                header = line
                break
        if not skip:
            counters["swappable"] = swappable_pss(counters, swappable)
            for k in FIELDS:
                cats[main][k] += counters[k]
                if main in (1, 2, 12, 14):
                    cats[sub][k] += counters[k]
        mappings.append((name, main, sub))
        prev_end = end if end is not None else prev_end
        prev_main = main
    for c in cats:
        for k in c:
            c[k] &= U64
    return cats, seen, mappings


ROW = "%13s %8d %8d %8d %8d %8d %8d %8d"
HEAD = "%13s %8s %8s %8s %8s %8s %8s %8s"
SUMMARY = "%21s %8d"
SUMMARY_LABELS = ["Java Heap:", "Native Heap:", "Code:", "Stack:", "Private Other:", "System:"]
ALWAYS_ROWS = ("Native Heap", "Dalvik Heap", "Unknown")


def smaps_table(text):
    """The numbers of the smaps tables: {"last": "SwapPss" or "Swap", "main": {row name: 7 values}
    (printed rows only, in order), "total": 7 values, "sub": {...}, "summary": {label: value},
    "grand": (total pss, total swap or swap pss)}."""
    cats, seen, _ = smaps_sums(text)
    last = "SwapPss" if seen else "Swap"

    def values(c):
        return [c["Pss"], c["swappable"], c["Shared_Dirty"], c["Private_Dirty"], c["Shared_Clean"],
                c["Private_Clean"], c[last]]

    main = cats[:17]
    t = {"last": last, "main": {}, "sub": {}}
    for idx in range(17):
        v = values(cats[idx])
        if CATEGORY_NAMES[idx] in ALWAYS_ROWS or any(v):
            t["main"][CATEGORY_NAMES[idx]] = v
    total_pss = sum(c["Pss"] + c["SwapPss"] for c in main) & U64

    def total(key):
        return sum(c[key] for c in main) & U64

    t["total"] = [total_pss, total("swappable"), total("Shared_Dirty"), total("Private_Dirty"),
                  total("Shared_Clean"), total("Private_Clean"), total(last)]
    for idx in range(17, 31):
        v = values(cats[idx])
        if any(v):
            t["sub"][CATEGORY_NAMES[idx]] = v

    def pd_pc(idxs):
        return sum(cats[i]["Private_Dirty"] + cats[i]["Private_Clean"] for i in idxs)

    t["summary"] = dict(zip(SUMMARY_LABELS, [
        cats[1]["Private_Dirty"] + cats[14]["Private_Dirty"] + cats[14]["Private_Clean"],
        cats[0]["Private_Dirty"],
        pd_pc(range(8, 14)),
        cats[3]["Private_Dirty"],
        pd_pc((2, 4, 5, 6, 7, 15, 16)),
        (total_pss - total("Private_Dirty") - total("Private_Clean")) & U64,
    ]))
    t["grand"] = (total_pss, total(last))
    return t


def table_lines(t):
    """The lines of the smaps tables: from " Process Details (From: /proc/PID/smaps)" to the
    closing "-" and empty line."""
    last = t["last"]
    out = [" Process Details (From: /proc/PID/smaps)",
           HEAD % ("", "Pss", "Pss", "Shared", "Private", "Shared", "Private", last),
           HEAD % ("", "Total", "Clean", "Dirty", "Dirty", "Clean", "Clean", "Dirty"),
           HEAD % (("",) + ("------",) * 7)]
    out += [ROW % tuple([name] + v) for name, v in t["main"].items()]
    out.append(ROW % tuple(["TOTAL"] + t["total"]))
    out += ["-", " Process Dalvik Details (From: /proc/PID/smaps)"]
    out += [ROW % tuple([name] + v) for name, v in t["sub"].items()]
    out += ["-", " Process Summary (From: /proc/PID/smaps)", "%21s %8s" % ("", "Pss(KB)"),
            "%21s %8s" % ("", "------")]
    out += [SUMMARY % (label, t["summary"][label]) for label in SUMMARY_LABELS]
    out.append("%21s %8d %21s %8d" % ("TOTAL:", t["grand"][0],
                                      "TOTAL SWAP PSS:" if last == "SwapPss" else "TOTAL SWAP:", t["grand"][1]))
    out += ["-", ""]
    return out


def smaps_table_lines(text):
    return table_lines(smaps_table(text))


def parse_table(lines):
    """The inverse of table_lines for a tombstone's text: (table, None) or (None, what is wrong).
    Lines after the table are ignored; table["length"] is the number of lines it took."""
    try:
        i = 0
        t = {"main": {}, "sub": {}, "summary": {}}

        def expect(text):
            nonlocal i
            if lines[i] != text:
                raise ValueError("line %d: expected %r, got %r" % (i + 1, text, lines[i]))
            i += 1

        def row(line):
            parts = line[13:].split()
            if len(line) < 14 or line[13] != " " or len(parts) != 7:
                raise ValueError("line %d: not a table row: %r" % (i + 1, line))
            return line[:13].strip(), [int(x) for x in parts]

        expect(" Process Details (From: /proc/PID/smaps)")
        t["last"] = lines[i].split()[-1] if lines[i].split() else "?"
        for head in table_lines({"last": t["last"], "main": {}, "total": [0] * 7, "sub": {},
                                 "summary": dict.fromkeys(SUMMARY_LABELS, 0), "grand": (0, 0)})[1:4]:
            expect(head)
        while True:
            name, v = row(lines[i])
            i += 1
            if name == "TOTAL":
                t["total"] = v
                break
            t["main"][name] = v
        expect("-")
        expect(" Process Dalvik Details (From: /proc/PID/smaps)")
        while lines[i] != "-":
            name, v = row(lines[i])
            t["sub"][name] = v
            i += 1
        expect("-")
        expect(" Process Summary (From: /proc/PID/smaps)")
        expect("%21s %8s" % ("", "Pss(KB)"))
        expect("%21s %8s" % ("", "------"))
        for label in SUMMARY_LABELS:
            line = lines[i]
            if line[:21].strip() != label or len(line[21:].split()) != 1:
                raise ValueError("line %d: expected the summary row %r, got %r" % (i + 1, label, line))
            t["summary"][label] = int(line[21:])
            i += 1
        m = re.match(r"^ {15}TOTAL: +(\d+) +(TOTAL SWAP PSS:|TOTAL SWAP:) +(\d+)$", lines[i])
        if not m:
            raise ValueError("line %d: not the total line: %r" % (i + 1, lines[i]))
        t["grand"] = (int(m.group(1)), int(m.group(3)))
        t["grand_label"] = m.group(2)
        i += 1
        expect("-")
        expect("")
        t["length"] = i
        return t, None
    except IndexError:
        return None, "the tables end early (%d lines)" % len(lines)
    except ValueError as e:
        return None, str(e)


def table_arithmetic(t):
    """What the tables' derived numbers must be, computed from their own category rows:
    [(what, printed, expected)]."""
    rows = {name: v for name, v in t["main"].items()}
    z = [0] * 7

    def col(name, k):
        return rows.get(name, z)[k]

    names = CATEGORY_NAMES[:17]
    out = []
    for k in range(1, 7):
        out.append(("TOTAL column %d" % (k + 1), t["total"][k], sum(col(n, k) for n in names) & U64))
    swap_pss = sum(col(n, 6) for n in names) if t["last"] == "SwapPss" else 0
    out.append(("TOTAL Pss (Pss + SwapPss)", t["total"][0], (sum(col(n, 0) for n in names) + swap_pss) & U64))
    PD, PC = 3, 5

    def pd_pc(idxs):
        return sum(col(CATEGORY_NAMES[i], PD) + col(CATEGORY_NAMES[i], PC) for i in idxs)

    expect = [col("Dalvik Heap", PD) + col(".art mmap", PD) + col(".art mmap", PC), col("Native Heap", PD),
              pd_pc(range(8, 14)), col("Stack", PD), pd_pc((2, 4, 5, 6, 7, 15, 16)),
              (t["total"][0] - t["total"][PD] - t["total"][PC]) & U64]
    for label, e in zip(SUMMARY_LABELS, expect):
        out.append((label, t["summary"][label], e))
    out.append(("TOTAL:", t["grand"][0], t["total"][0]))
    out.append((t.get("grand_label", "TOTAL SWAP"), t["grand"][1], t["total"][6]))
    return out


def copied_lines(text):
    """A /proc file as the memory info section copies it: each line trimmed, empty ones left out,
    indented by two blanks (lines of up to 511 characters; /proc lines are far shorter)."""
    return ["  " + c_trim(l) for l in text.split("\n") if c_trim(l)]


# --- other threads --------------------------------------------------------------------------------

B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def base64_decode(token):
    """The decoded text up to its first zero byte, or None."""
    chars = [c for c in token if c in B64 or c == "="]
    if not chars or len(chars) % 4:
        return None
    out = bytearray()
    for g in range(0, len(chars), 4):
        group = chars[g:g + 4]
        pads = group.count("=")
        n = 0
        for c in group:
            n = (n << 6) | (0 if c == "=" else B64.index(c))
        three = [(n >> 16) & 255, (n >> 8) & 255, n & 255]
        if pads == 0:
            out += bytes(three)
            continue
        if pads == 1:
            out += bytes(three[:2])
        elif pads == 2:
            out += bytes(three[:1])
        else:
            return None
        break
    return bytes(out).split(b"\0", 1)[0].decode("latin-1")


def has_empty_branch(pattern):
    """True when an alternative of the pattern (top level or inside a group) is empty, which the
    Android C library's regcomp rejects (glibc accepts it and would match everything)."""
    if pattern == "":
        return True
    prev = None  # None: start of a branch
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == "\\":
            prev, i = "x", i + 2
            continue
        if c == "[":
            j = i + 1
            if j < len(pattern) and pattern[j] == "^":
                j += 1
            if j < len(pattern) and pattern[j] == "]":
                j += 1
            while j < len(pattern) and pattern[j] != "]":
                j += 2 if pattern[j] == "[" and j + 1 < len(pattern) and pattern[j + 1] in ":.=" else 1
            prev, i = "x", j + 1
            continue
        if c == "|":
            if prev is None:
                return True
            prev = None
        elif c == "(":
            prev = "(" if i + 1 < len(pattern) and pattern[i + 1] == ")" else None
        elif c == ")":
            if prev is None:
                return True
            prev = "x"
        else:
            prev = "x"
        i += 1
    return prev is None


def compile_whitelist(text):
    """The usable patterns of a whitelist text, in slot order, as compiled Python expressions
    (extended POSIX syntax coincides with Python's for the patterns the cases use), plus a note per
    token for diagnostics."""
    patterns, notes = [], []
    if not text:
        return patterns, notes
    for token in [t for t in text.split("|") if t]:
        decoded = base64_decode(token)
        if decoded is None:
            notes.append("%r: not base64" % token)
            continue
        if has_empty_branch(decoded):
            notes.append("%r -> %r: empty pattern or alternative" % (token, decoded))
            continue
        try:
            patterns.append(re.compile(decoded))
            notes.append("%r -> %r" % (token, decoded))
        except re.error as e:
            notes.append("%r -> %r: does not compile (%s)" % (token, decoded, e))
    return patterns, notes


SEPARATOR = "--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---"
SUMMARY_END = "+++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++"


def to_int32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def other_threads_lines(threads, crashed_tid, pid, process_name, whitelist, limit):
    """threads: [(tid, name)] in the snapshot's order (crashed one included). Returns (lines,
    facts) where lines is the whole section and facts the counters, for messages."""
    patterns, _ = compile_whitelist(whitelist)
    active = bool(patterns)
    limit = to_int32(limit)
    matched = ignored = dumped = 0
    lines = []
    for tid, name in threads:
        if tid == crashed_tid:
            continue
        if active and not any(p.search(name) for p in patterns):
            continue
        matched += 1
        if ((limit - 1) & 0xFFFFFFFF) >= dumped:
            lines.append(SEPARATOR)
            lines.append("pid: %d, tid: %d, name: %s  >>> %s <<<" % (pid, tid, name, process_name))
            dumped += 1
        else:
            ignored += 1
    if len(threads) >= 2:
        if dumped == 0:
            lines.append(SEPARATOR)
        lines.append("total threads (exclude the crashed thread): %d" % (len(threads) - 1))
        if active:
            lines.append("threads matched whitelist: %d" % matched)
        if limit != 0:
            lines.append("threads ignored by max count limit: %d" % ignored)
        lines.append("dumped threads: %d" % dumped)
        lines.append(SUMMARY_END)
    return lines, {"matched": matched, "ignored": ignored, "dumped": dumped, "active": active}
