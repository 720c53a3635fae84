#!/usr/bin/env python3
"""make_hostile_images.py OUTDIR: ELF64 AArch64 images that a crashed process may map to make its
dump slow. Each one has a single PT_LOAD (read + execute) over the whole file, loaded at 0, and
code bytes at 0x100..0x1100 that no symbol covers.

  libsymtabs_same.so      65,531 SHT_SYMTAB headers, all the same table with a size of 2^62
  libsymtabs_distinct.so  65,531 SHT_SYMTAB headers, each starting one entry later, size 2^62
  libsymtab_big.so        one symbol table of 1,000,000 entries, just within a lookup's budget, so
                          that a few dozen lookups spend the image's budget
  libcfa_restores.so      an .eh_frame whose FDE covers the code with a program of 1,000,000
                          DW_CFA_restore_state and nothing remembered
"""
import os
import struct
import sys

SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB = 1, 2, 3
CODE, CODE_SIZE = 0x100, 0x1000
SYM = 24
MAX_SECTIONS = 65535


def names_table(names):
    table, offsets = b"\0", {}
    for n in names:
        offsets[n] = len(table)
        table += n.encode() + b"\0"
    return table, offsets


def elf(body, sections, shstrndx):
    """body: bytes placed from offset 0 (the header area is overwritten); sections: list of
    (name_offset, type, addr, offset, size, link, entsize) after the null one."""
    shoff = (len(body) + 63) & ~63
    out = bytearray(body.ljust(shoff, b"\0"))
    out += b"\0" * 64
    for name, stype, addr, off, size, link, entsize in sections:
        out += struct.pack("<IIQQQQIIQQ", name, stype, 0, addr, off, size, link, 0, 8, entsize)
    shnum = len(sections) + 1
    assert shnum <= MAX_SECTIONS
    ident = b"\x7fELF" + bytes([2, 1, 1]) + b"\0" * 9
    out[0:64] = ident + struct.pack("<HHIQQQIHHHHHH", 3, 183, 1, CODE, 64, shoff, 0, 64, 56, 1, 64,
                                    shnum, shstrndx)
    # PT_LOAD, R+X, the whole file at 0.
    out[64:120] = struct.pack("<IIQQQQQQ", 1, 5, 0, 0, 0, len(out), len(out), 0x1000)
    return bytes(out)


def big_symtab_image(entries=1000000):
    shstr, so = names_table([".text", ".strtab", ".shstrtab", ".symtab"])
    strtab = b"\0hostile_far\0"
    body = bytearray(0x1100) + strtab
    body = bytearray(body.ljust(0x1200, b"\0"))
    symtab_off = len(body)
    body += b"\0" * SYM + struct.pack("<IBBHQQ", 1, 0x12, 0, 1, 0x100000, 0x10)
    body += b"\0" * (SYM * (entries - 2))
    shstr_off = len(body)
    body += shstr
    sections = [
        (so[".text"], SHT_PROGBITS, CODE, CODE, CODE_SIZE, 0, 0),
        (so[".strtab"], SHT_STRTAB, 0, 0x1100, len(strtab), 0, 0),
        (so[".shstrtab"], SHT_STRTAB, 0, shstr_off, len(shstr), 0, 0),
        (so[".symtab"], SHT_SYMTAB, 0, symtab_off, SYM * entries, 2, SYM),
    ]
    return elf(bytes(body), sections, 3)


def symtab_image(distinct):
    shstr, so = names_table([".text", ".strtab", ".shstrtab", ".symtab"])
    strtab = b"\0hostile_far\0"
    body = bytearray(0x1100)
    strtab_off = len(body)
    body += strtab
    body = bytearray(body.ljust(0x1200, b"\0"))
    symtab_off = len(body)
    # Entry 0, then one function far from the code, so that every lookup of the code misses.
    body += b"\0" * SYM + struct.pack("<IBBHQQ", 1, 0x12, 0, 1, 0x100000, 0x10)
    shstr_off = len(body)
    body += shstr
    sections = [
        (so[".text"], SHT_PROGBITS, CODE, CODE, CODE_SIZE, 0, 0),
        (so[".strtab"], SHT_STRTAB, 0, strtab_off, len(strtab), 0, 0),
        (so[".shstrtab"], SHT_STRTAB, 0, shstr_off, len(shstr), 0, 0),
    ]
    for k in range(MAX_SECTIONS - 1 - len(sections)):
        start = symtab_off + (SYM * k if distinct else 0)
        sections.append((so[".symtab"], SHT_SYMTAB, 0, start, 1 << 62, 2, SYM))
    return elf(bytes(body), sections, 3)


def uleb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def cfa_image(restores=1000000):
    DW_CFA_def_cfa, DW_CFA_restore_state, DW_CFA_nop = 0x0C, 0x0B, 0x00
    DW_EH_PE_pcrel_sdata4 = 0x1B
    shstr, so = names_table([".text", ".eh_frame", ".shstrtab"])
    eh = 0x2000
    cie_body = struct.pack("<I", 0) + bytes([1]) + b"zR\0" + uleb(4) + bytes([0x78]) + uleb(30) + uleb(1)
    cie_body += bytes([DW_EH_PE_pcrel_sdata4, DW_CFA_def_cfa, 31, 16])
    cie_body = cie_body.ljust((len(cie_body) + 4 + 3) // 4 * 4 - 4, bytes([DW_CFA_nop]))
    cie = struct.pack("<I", len(cie_body)) + cie_body
    fde_at = eh + len(cie)
    pc_begin = CODE - (fde_at + 8)  # pc-relative to the field itself
    fde_body = struct.pack("<iiI", fde_at + 4 - eh, pc_begin, CODE_SIZE) + uleb(0)
    fde_body += bytes([DW_CFA_restore_state]) * restores
    fde_body = fde_body.ljust((len(fde_body) + 4 + 3) // 4 * 4 - 4, bytes([DW_CFA_nop]))
    fde = struct.pack("<I", len(fde_body)) + fde_body
    frame = cie + fde + b"\0" * 4
    body = bytearray(eh) + frame
    shstr_off = len(body)
    body += shstr
    sections = [
        (so[".text"], SHT_PROGBITS, CODE, CODE, CODE_SIZE, 0, 0),
        (so[".eh_frame"], SHT_PROGBITS, eh, eh, len(frame), 0, 0),
        (so[".shstrtab"], SHT_STRTAB, 0, shstr_off, len(shstr), 0, 0),
    ]
    return elf(bytes(body), sections, 3)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    images = {
        "libsymtabs_same.so": symtab_image(False),
        "libsymtabs_distinct.so": symtab_image(True),
        "libsymtab_big.so": big_symtab_image(),
        "libcfa_restores.so": cfa_image(),
    }
    for name, data in images.items():
        path = os.path.join(out, name)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main()
