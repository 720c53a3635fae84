// Hand-made images, each wrong in one way: the parser must fail cleanly or keep what it could read,
// and never read outside the source, stall or crash.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "elf_test_util.h"
#include "cfi/cfi.h"

// Builds small ELF64 images in memory, damages or varies chosen fields, and checks what the parser
// reports about them. The table-driven tests build a fresh image per case, so one case's damage
// cannot reach the next, then pass it through load() and query symbols, soname or recorded
// offsets. Byte patches go in after build(), because they rely on the layout and section offsets
// it produces. Outputs start from marker values (0xdead, 77), which lets a test tell a place left
// untouched from one reset to 0. This address links .dynstr to DT_STRTAB: the soname is found only
// while the two are equal.
static constexpr uint64_t DYNSTR_ADDR = 0x5000;

// A valid image: code at 0x100, a .dynstr with the soname, a .dynamic, and a .symtab whose covering
// entries include ones the lookup must ignore.
struct Tiny {
  TinyElf elf;
  // These are section header indexes, where 0 is the null section. The elf.sections vector has no
  // null entry, so section i is elf.sections[i - 1], while shdr() and section_offsets take the
  // index itself. The string table that add_symtab creates sits just before its symbol table, at
  // symtab - 1.
  size_t text, dynstr, dynamic, symtab;
  std::vector<uint8_t>& bytes() { return elf.bytes; }
  uint64_t shdr(size_t index) const { return elf.shdr(index); }
};

// An entry takes 16 bytes, an 8-byte tag followed by an 8-byte value, so entry i starts at 16 * i.
// No terminator is added here: the caller passes the closing {0, 0} itself.
static std::vector<uint8_t> dynamic_entries(const std::vector<std::pair<int64_t, uint64_t>>& tags) {
  std::vector<uint8_t> out(16 * tags.size(), 0);
  for (size_t i = 0; i < tags.size(); ++i) {
    put_le(out, 16 * i, (uint64_t)tags[i].first, 8);
    put_le(out, 16 * i + 8, tags[i].second, 8);
  }
  return out;
}

// The order of the symbols matters. The three that must be ignored come before tiny_func and share
// its start 0x100, so a lookup that wrongly accepted one of them would return it first.
static Tiny make_tiny(const std::vector<TinySymbol>& syms = {
                          {"tiny_object", 1, 1, 0x100, 0x40},  // STT_OBJECT covering the code
                          {"tiny_undef", 2, 0, 0x100, 0x40},   // undefined
                          {"tiny_empty", 2, 1, 0x100, 0},      // size 0
                          {"tiny_func", 2, 1, 0x100, 0x20},
                          {"tiny_other", 2, 1, 0x200, 0x10},
                      }) {
  Tiny t;
  t.text = t.elf.add_section({".text", 1, 0x100, std::vector<uint8_t>(0x40, 0xd5)});
  std::vector<uint32_t> offs;
  t.dynstr = t.elf.add_section({".dynstr", 3, DYNSTR_ADDR, TinyElf::strtab({"libtiny.so"}, &offs)});
  // Tags 5, 10 and 14 are DT_STRTAB, DT_STRSZ and DT_SONAME. The size 12 is a leading NUL, the ten
  // characters of "libtiny.so" and its own NUL, so the name's offset is 1. The soname cases patch
  // by this order: the value of DT_STRSZ is at 16 + 8 and that of DT_SONAME at 32 + 8.
  t.dynamic = t.elf.add_section({".dynamic", 6, 0x6000,
                                 dynamic_entries({{5, DYNSTR_ADDR}, {10, 12}, {14, offs[0]}, {0, 0}})});
  t.symtab = t.elf.add_symtab(".symtab", 2, syms);
  // Header 0 is an executable PT_LOAD with equal offset and address, which gives a load bias of 0.
  // Header 1 is PT_DYNAMIC, 64 bytes for four entries; its offset is a placeholder until the
  // layout is known.
  t.elf.phdrs = {{1, 5, 0, 0, 0x1000}, {2, 6, 0, 0x6000, 64}};
  t.elf.build();
  // The dynamic segment is where the builder placed .dynamic.
  put_le(t.elf.bytes, 64 + 56 + 8, t.elf.section_offsets[t.dynamic], 8);
  return t;
}

struct Loaded {
  ElfImage* image = nullptr;
  StatusCode status = STATUS_UNKNOWN;
  // A marker: the loader writes the bias only when it is positive, so 0xdead remaining here means
  // that nothing was written.
  uint64_t bias = 0xdead;
};
static Loaded load(const std::vector<uint8_t>& bytes) {
  Loaded l;
  l.status = elf_image_load(&l.image, 7, bytes_source(bytes), &l.bias);
  return l;
}

static size_t table_count(const ElfImage* image) {
  size_t n = 0;
  for (const ElfSymbolTable* t = image->symbol_tables; t != nullptr; t = t->next) ++n;
  return n;
}

// Returns the name of the function covering the address, or "" when there is none. On failure it
// also checks the contract of elf_image_find_function: the name is set to null and the offset to
// 0, not left as they were. On success the name is heap memory that the caller frees.
static std::string lookup(ElfImage* image, uint64_t address, uint64_t* offset_out = nullptr) {
  char* name;
  // Any nonzero start value would do; it proves that a failed lookup really resets the offset.
  uint64_t offset = 77;
  StatusCode s = elf_image_find_function(image, address, &name, &offset);
  if (offset_out) *offset_out = offset;
  if (s != STATUS_OK) {
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(offset, 0u);
    return "";
  }
  std::string out = name;
  free(name);
  return out;
}

TEST(ElfMalformed, ValidTinyImage) {
  Tiny t = make_tiny();
  Loaded l = load(t.bytes());
  ASSERT_EQ(l.status, STATUS_OK);
  EXPECT_EQ(l.image->pid, 7);
  EXPECT_EQ(table_count(l.image), 1u);
  EXPECT_STREQ(elf_image_soname(l.image), "libtiny.so");
  uint64_t offset;
  EXPECT_EQ(lookup(l.image, 0x100, &offset), "tiny_func");
  EXPECT_EQ(offset, 0u);
  // The last covered byte: tiny_func spans 0x100 to 0x11f, since its size 0x20 makes 0x120 the
  // exclusive end.
  EXPECT_EQ(lookup(l.image, 0x11f, &offset), "tiny_func");
  EXPECT_EQ(offset, 0x1fu);
  EXPECT_EQ(lookup(l.image, 0x120), "");  // one past the end; only the object and the undefined cover it
  EXPECT_EQ(lookup(l.image, 0x20f), "tiny_other");
  EXPECT_EQ(lookup(l.image, 0x210), "");
  // The section header table comes last in the file. It holds the added sections plus two more,
  // the null section and the section name table, at 64 bytes each.
  EXPECT_EQ(elf_file_end(l.image->source), t.elf.shoff + 64 * (t.elf.sections.size() + 2));
  EXPECT_TRUE(elf_is_elf64(l.image->source));
}

// Header and program-header trouble: no image at all.
TEST(ElfMalformed, HeaderFailures) {
  // The wanted status separates two kinds of trouble. Bytes that the source cannot supply give
  // STATUS_NO_ELF, as with 63 of the 64 header bytes; bytes that are there but hold an unsupported
  // value give STATUS_BAD_FORMAT. A phnum of 0xffff counts as the first kind, because 0xffff * 56
  // bytes run far past the end.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> mutate;
    StatusCode want;
  } cases[] = {
      {"truncated header", [](auto& b) { b.resize(63); }, STATUS_NO_ELF},
      {"empty", [](auto& b) { b.clear(); }, STATUS_NO_ELF},
      {"magic", [](auto& b) { b[1] = 'e'; }, STATUS_BAD_FORMAT},
      {"32-bit class", [](auto& b) { b[4] = 1; }, STATUS_BAD_FORMAT},
      {"big-endian", [](auto& b) { b[5] = 2; }, STATUS_BAD_FORMAT},
      {"ident version", [](auto& b) { b[6] = 0; }, STATUS_BAD_FORMAT},
      {"relocatable type", [](auto& b) { put_le(b, 16, 1, 2); }, STATUS_BAD_FORMAT},
      {"x86-64 machine", [](auto& b) { put_le(b, 18, 62, 2); }, STATUS_BAD_FORMAT},
      {"e_version", [](auto& b) { put_le(b, 20, 2, 4); }, STATUS_BAD_FORMAT},
      {"phentsize below the record", [](auto& b) { put_le(b, 54, 32, 2); }, STATUS_BAD_FORMAT},
      {"phentsize zero", [](auto& b) { put_le(b, 54, 0, 2); }, STATUS_BAD_FORMAT},
      {"phnum lying", [](auto& b) { put_le(b, 56, 0xffff, 2); }, STATUS_NO_ELF},
      {"phoff past the end", [](auto& b) { put_le(b, 32, b.size() - 20, 8); }, STATUS_NO_ELF},
      {"phoff wrapping", [](auto& b) { put_le(b, 32, ~0ull - 8, 8); }, STATUS_NO_ELF},
      {"truncated inside the program headers", [](auto& b) { b.resize(64 + 56 + 30); }, STATUS_NO_ELF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tiny t = make_tiny();
    c.mutate(t.bytes());
    Loaded l = load(t.bytes());
    EXPECT_EQ(l.status, c.want);
    // A failed load must leave no half-built image behind and must not touch the caller's bias.
    EXPECT_EQ(l.image, nullptr);
    EXPECT_EQ(l.bias, 0xdeadu);
  }
}

// Section trouble is not a failure: the image keeps its program-header facts and what the section
// walk found before the trouble, without the symbol lists when the walk discards them.
TEST(ElfMalformed, SectionTrouble) {
  // The cases fall in two groups. When the table or the first section's name cannot be read, the
  // walk ends before .dynstr, so there are no string sections either. When only the symbol table
  // or its strings are bad, .dynstr has already been recorded and stays, but the symbol lists are
  // dropped.
  struct Case {
    const char* what;
    std::function<void(Tiny&)> mutate;
    size_t want_tables;
    bool want_string_sections;
  } cases[] = {
      {"shnum lying", [](Tiny& t) { put_le(t.bytes(), 60, 0xffff, 2); }, 0, false},
      {"shentsize below the record", [](Tiny& t) { put_le(t.bytes(), 58, 40, 2); }, 0, false},
      {"shentsize zero", [](Tiny& t) { put_le(t.bytes(), 58, 0, 2); }, 0, false},
      {"shoff wrapping", [](Tiny& t) { put_le(t.bytes(), 40, ~0ull - 100, 8); }, 0, false},
      {"shoff past the end", [](Tiny& t) { put_le(t.bytes(), 40, t.bytes().size() + 1, 8); }, 0, false},
      {"shnum zero", [](Tiny& t) { put_le(t.bytes(), 60, 0, 2); }, 0, false},
      // Without a name table no section name can be read, so the first PROGBITS ends the walk.
      {"shstrndx out of range", [](Tiny& t) { put_le(t.bytes(), 62, 0xfff0, 2); }, 0, false},
      {"shstrndx past the table but below shnum", [](Tiny& t) {
         // Both fields must change together: 0x3ff passes a check against the claimed count of
         // 0x400, yet its header would lie beyond the real table, so only the read itself can
         // fail.
         put_le(t.bytes(), 60, 0x400, 2);
         put_le(t.bytes(), 62, 0x3ff, 2);
       }, 0, false},
      // The name table's size cut inside ".text": the name has no terminator within its table.
      {"section name without terminator", [](Tiny& t) {
         put_le(t.bytes(), t.shdr(t.elf.shstrndx) + 32, 3, 8);
       }, 0, false},
      {"sh_name past the name table", [](Tiny& t) { put_le(t.bytes(), t.shdr(t.text), 0x7fffffff, 4); }, 0, false},
      {"symtab sh_link out of range", [](Tiny& t) { put_le(t.bytes(), t.shdr(t.symtab) + 40, 0xffff, 4); }, 0, true},
      {"symtab sh_link to a non-string section", [](Tiny& t) {
         // The index is in range but .text is PROGBITS, so the type of the linked section has to
         // be checked, not just its number.
         put_le(t.bytes(), t.shdr(t.symtab) + 40, (uint32_t)t.text, 4);
       }, 0, true},
      {"symtab range wrapping", [](Tiny& t) { put_le(t.bytes(), t.shdr(t.symtab) + 32, ~0ull - 10, 8); }, 0, true},
      {"string table range wrapping", [](Tiny& t) {
         // At offset 24 of a section header is sh_offset, here of the symbol table's string
         // section. Adding the section's size to a value this near the top of 64 bits wraps round
         // to a small number.
         put_le(t.bytes(), t.shdr(t.symtab - 1) + 24, ~0ull - 2, 8);
       }, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tiny t = make_tiny();
    c.mutate(t);
    Loaded l = load(t.bytes());
    ASSERT_EQ(l.status, STATUS_OK);
    // The dynamic segment comes from the program headers, so it must survive whatever happened to
    // the sections.
    EXPECT_EQ(l.image->dynamic_offset, t.elf.section_offsets[t.dynamic]);
    EXPECT_EQ(table_count(l.image), c.want_tables);
    EXPECT_EQ(l.image->string_sections != nullptr, c.want_string_sections);
    EXPECT_EQ(lookup(l.image, 0x100), "");
  }
}

TEST(ElfMalformed, LongProgbitsNameIsUnreadable) {
  // The limit is 128 bytes with the terminator: a name of 127 characters just fits, one of 128
  // does not. The unreadable PROGBITS name ends the walk before .symtab, which is why no table is
  // left in the second round.
  for (size_t length : {127u, 128u}) {
    SCOPED_TRACE(length);
    Tiny t;
    t.text = t.elf.add_section({std::string(length, 'n'), 1, 0x100, std::vector<uint8_t>(16, 0)});
    t.symtab = t.elf.add_symtab(".symtab", 2, {{"f", 2, 1, 0x100, 8}});
    t.elf.phdrs = {{1, 5, 0, 0, 0x1000}};
    Loaded l = load(t.elf.build());
    ASSERT_EQ(l.status, STATUS_OK);
    EXPECT_EQ(table_count(l.image), length < 128 ? 1u : 0u);
  }
}

TEST(ElfMalformed, SymbolTableTrouble) {
  // Offset 56 of a section header is the entry size and offset 32 the table size. An entry size of
  // 0 would never advance a walk, and one below the 24 bytes of a symbol would make entries
  // overlap, so such a table gives no names. An oversized table is still searched, up to the end
  // of the file.
  struct Case {
    const char* what;
    std::function<void(Tiny&)> mutate;
    uint64_t address;
    const char* want;
  } cases[] = {
      {"entry size zero is skipped", [](Tiny& t) { put_le(t.bytes(), t.shdr(t.symtab) + 56, 0, 8); }, 0x100, ""},
      {"entry size below a symbol is skipped", [](Tiny& t) { put_le(t.bytes(), t.shdr(t.symtab) + 56, 8, 8); },
       0x100, ""},
      {"table size far past the file ends at the file", [](Tiny& t) {
         put_le(t.bytes(), t.shdr(t.symtab) + 32, 1ull << 62, 8);
       }, 0x200, "tiny_other"},
      {"table size far past the file, nothing covers", [](Tiny& t) {
         put_le(t.bytes(), t.shdr(t.symtab) + 32, 1ull << 62, 8);
       }, 0x900, ""},
      {"names past the string table are skipped", [](Tiny& t) {
         // With a string table of one byte only offset 0 is inside it, so the names of the real
         // symbols all lie past its end.
         put_le(t.bytes(), t.shdr(t.symtab - 1) + 32, 1, 8);
       }, 0x100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tiny t = make_tiny();
    c.mutate(t);
    Loaded l = load(t.bytes());
    ASSERT_EQ(l.status, STATUS_OK);
    EXPECT_EQ(lookup(l.image, c.address), c.want);
  }
}

// A symbol by its name: any defined symbol, under the same entry-size rule as the lookup by address.
TEST(ElfMalformed, SymbolByName) {
  struct Case {
    const char* what;
    std::function<void(Tiny&)> mutate;
    const char* name;
    StatusCode status;
    uint64_t value;
  } cases[] = {
      {"a function", nullptr, "tiny_other", STATUS_OK, 0x200},
      {"an object counts as well", nullptr, "tiny_object", STATUS_OK, 0x100},
      {"an undefined symbol does not", nullptr, "tiny_undef", STATUS_NOT_FOUND, 0},
      {"a prefix of a name does not", nullptr, "tiny_fun", STATUS_NOT_FOUND, 0},
      {"entry size zero is skipped", [](Tiny& t) { put_le(t.bytes(), t.shdr(t.symtab) + 56, 0, 8); },
       "tiny_func", STATUS_NOT_FOUND, 0},
      {"entry size below a symbol is skipped",
       [](Tiny& t) { put_le(t.bytes(), t.shdr(t.symtab) + 56, 16, 8); }, "tiny_func", STATUS_NOT_FOUND, 0},
      {"names past the string table are skipped",
       [](Tiny& t) { put_le(t.bytes(), t.shdr(t.symtab - 1) + 32, 1, 8); }, "tiny_func", STATUS_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tiny t = make_tiny();
    // Cases without damage hold an empty std::function, and calling that would throw.
    if (c.mutate) c.mutate(t);
    Loaded l = load(t.bytes());
    ASSERT_EQ(l.status, STATUS_OK);
    uint64_t value = 77;
    EXPECT_EQ(elf_image_find_symbol(l.image, c.name, &value), c.status);
    // Unlike the lookup by address, a failed search by name leaves the caller's value as it was,
    // so the marker 77 must still be there.
    EXPECT_EQ(value, c.status == STATUS_OK ? c.value : 77u);
  }
}

// A covering symbol whose name cannot be read does not hide a later one that covers the address.
TEST(ElfMalformed, UnreadableNameIsSkipped) {
  const std::string long_name(600, 'x');
  struct Case {
    const char* what;
    std::vector<TinySymbol> syms;
    std::function<void(Tiny&)> mutate;
  } cases[] = {
      {"name longer than the buffer", {{long_name, 2, 1, 0x100, 0x20}, {"good", 2, 1, 0x100, 0x20}}, nullptr},
      // "bad" gets the offset of the last name, and the table loses its final terminator.
      {"name without terminator", {{"bad", 2, 1, 0x100, 0x20}, {"good", 2, 1, 0x100, 0x20}, {"tail", 1, 1, 0, 0}},
       [](Tiny& t) {
         size_t str = t.elf.section_offsets[t.symtab - 1];
         // The string section has index symtab - 1, which is symtab - 2 in the sections vector.
         // Its data is a NUL, then "bad", "good" and "tail", each with a NUL: 1 + 4 + 5 + 5 = 15
         // bytes.
         uint64_t size = t.elf.sections[t.symtab - 2].data.size();
         // The size drops from 15 to 14, which cuts off the NUL after "tail" while leaving "good"
         // at offsets 5 to 9 intact.
         put_le(t.bytes(), t.shdr(t.symtab - 1) + 32, size - 1, 8);
         // Entry 0 is the null symbol, so byte 24 is the name offset of "bad". It becomes 15 - 5 =
         // 10, where "tail" starts.
         put_le(t.bytes(), t.elf.section_offsets[t.symtab] + 24, size - 5, 4);  // "tail" without its NUL
         (void)str;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tiny t = make_tiny(c.syms);
    if (c.mutate) c.mutate(t);
    Loaded l = load(t.bytes());
    ASSERT_EQ(l.status, STATUS_OK);
    uint64_t offset;
    // Both symbols cover 0x104 and the unreadable one comes first. The offset must be that of
    // "good", 0x104 - 0x100 = 4.
    EXPECT_EQ(lookup(l.image, 0x104, &offset), "good");
    EXPECT_EQ(offset, 4u);
  }
  // Alone, the unreadable one gives nothing found and an offset reset to 0.
  Tiny t = make_tiny({{long_name, 2, 1, 0x100, 0x20}});
  Loaded l = load(t.bytes());
  ASSERT_EQ(l.status, STATUS_OK);
  EXPECT_EQ(lookup(l.image, 0x104), "");
}

TEST(ElfMalformed, FirstTableInSectionOrderWins) {
  Tiny t;
  t.text = t.elf.add_section({".text", 1, 0x100, std::vector<uint8_t>(0x40, 0)});
  t.elf.add_symtab(".dynsym", 11, {{"from_dynsym", 2, 1, 0x100, 0x20}});
  t.elf.add_symtab(".symtab", 2, {{"from_symtab", 2, 1, 0x100, 0x40}});
  t.elf.phdrs = {{1, 5, 0, 0, 0x1000}};
  Loaded l = load(t.elf.build());
  ASSERT_EQ(l.status, STATUS_OK);
  EXPECT_EQ(table_count(l.image), 2u);
  // Both tables cover 0x110, and the earlier one answers although .symtab has the larger symbol.
  EXPECT_EQ(lookup(l.image, 0x110), "from_dynsym");
  // The .dynsym function ends at 0x120, so a miss in the first table must carry the search on to
  // the next one.
  EXPECT_EQ(lookup(l.image, 0x130), "from_symtab");
}

TEST(ElfMalformed, SonameTrouble) {
  // Any fault on the way from the dynamic entries to the string gives an empty name, not a failed
  // load. In the original table the offset is 1, so a DT_STRSZ of 5 leaves only "libt" in range,
  // with no terminator. A DT_STRTAB one byte off matches no section, as the address must be equal.
  struct Case {
    const char* what;
    std::function<void(Tiny&)> mutate;
    const char* want;
  } cases[] = {
      {"valid", [](Tiny&) {}, "libtiny.so"},
      {"no dynamic segment", [](Tiny& t) { put_le(t.bytes(), 64 + 56, 4, 4); }, ""},
      {"soname offset at strsz", [](Tiny& t) {
         put_le(t.bytes(), t.elf.section_offsets[t.dynamic] + 16 + 8, 1, 8);  // DT_STRSZ = 1 = the offset
       }, ""},
      {"soname offset far past strsz", [](Tiny& t) {
         put_le(t.bytes(), t.elf.section_offsets[t.dynamic] + 32 + 8, ~0ull - 3, 8);
       }, ""},
      {"soname not terminated within strsz", [](Tiny& t) {
         put_le(t.bytes(), t.elf.section_offsets[t.dynamic] + 16 + 8, 5, 8);
       }, ""},
      {"DT_STRTAB names no string section", [](Tiny& t) {
         put_le(t.bytes(), t.elf.section_offsets[t.dynamic] + 8, DYNSTR_ADDR + 1, 8);
       }, ""},
      // A copy of the table at the very end of the file without its DT_NULL: the walk runs into the
      // end of the source.
      {"no DT_NULL before the end of the source", [](Tiny& t) {
         // The 48 bytes are the first three entries, without the closing one. They still include a
         // valid DT_SONAME, so the empty result shows that a walk which fails to reach its end
         // yields no name, even after passing that entry.
         std::vector<uint8_t> d(t.bytes().begin() + t.elf.section_offsets[t.dynamic],
                                t.bytes().begin() + t.elf.section_offsets[t.dynamic] + 48);
         // The current size is where the copy will start, so it must be read before the insert
         // below enlarges the vector.
         put_le(t.bytes(), 64 + 56 + 8, t.bytes().size(), 8);
         put_le(t.bytes(), 64 + 56 + 40, 1ull << 40, 8);  // p_memsz
         t.bytes().insert(t.bytes().end(), d.begin(), d.end());
       }, ""},
      {"dynamic range wrapping", [](Tiny& t) { put_le(t.bytes(), 64 + 56 + 40, ~0ull, 8); }, "libtiny.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tiny t = make_tiny();
    c.mutate(t);
    Loaded l = load(t.bytes());
    ASSERT_EQ(l.status, STATUS_OK);
    const char* first = elf_image_soname(l.image);
    EXPECT_STREQ(first, c.want);
    // Compares the pointers, not the text: the second call must return the very same string, also
    // when it is empty.
    EXPECT_EQ(elf_image_soname(l.image), first);  // cached
  }
}

TEST(ElfMalformed, LoadBias) {
  // The bias is p_vaddr - p_offset of the first executable load, so 0x2000 - 0x1000 gives 0x1000.
  // Where the address is below the offset the result is 0, not a wrapped huge number. Flags 5
  // include execute; 4 and 6 do not, so the 0x8000 and 0x4000 differences of those loads are
  // ignored.
  struct Case {
    const char* what;
    std::vector<TinyElf::Phdr> phdrs;
    uint64_t want;
  } cases[] = {
      {"vaddr equal to offset", {{1, 5, 0x1000, 0x1000, 0x100}}, 0},
      {"vaddr 0x1000 above offset", {{1, 5, 0x1000, 0x2000, 0x100}}, 0x1000},
      {"vaddr below offset", {{1, 5, 0x2000, 0x1000, 0x100}}, 0},
      {"first load not executable", {{1, 4, 0, 0x8000, 0x100}, {1, 5, 0x1000, 0x1000, 0x100}}, 0},
      {"only the first executable load counts", {{1, 5, 0, 0, 0x100}, {1, 5, 0x1000, 0x9000, 0x100}}, 0},
      {"no executable load", {{1, 6, 0, 0x4000, 0x100}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TinyElf e;
    e.phdrs = c.phdrs;
    Loaded l = load(e.build());
    ASSERT_EQ(l.status, STATUS_OK);
    EXPECT_EQ(l.image->load_bias, c.want);
    EXPECT_EQ(l.bias, c.want != 0 ? c.want : 0xdeadu);  // the caller's place is written only when positive
  }
}

TEST(ElfMalformed, HeaderHelpers) {
  Tiny t = make_tiny();
  std::vector<uint8_t> b = t.bytes();
  put_le(b, 40, ~0ull - 16, 8);
  // 0 is the answer whenever the end cannot be worked out: a wrapping sum, no sections, or a
  // header cut short.
  EXPECT_EQ(elf_file_end(bytes_source(b)), 0u);  // shoff + table wraps
  b = t.bytes();
  put_le(b, 60, 0, 2);
  EXPECT_EQ(elf_file_end(bytes_source(b)), 0u);
  EXPECT_EQ(elf_file_end(bytes_source(std::vector<uint8_t>(t.bytes().begin(), t.bytes().begin() + 63))), 0u);
  // Four bytes hold the magic alone; the class byte at index 4 is needed to tell ELF64.
  EXPECT_FALSE(elf_is_elf64(bytes_source(std::vector<uint8_t>(t.bytes().begin(), t.bytes().begin() + 4))));
  b = t.bytes();
  b[4] = 1;
  EXPECT_FALSE(elf_is_elf64(bytes_source(b)));
  b = t.bytes();
  b[18] = 62;  // another machine is still an ELF64 file
  EXPECT_TRUE(elf_is_elf64(bytes_source(b)));
}

// Which unwind sections the image records and which readers it builds from them.
TEST(ElfMalformed, UnwindSections) {
  // A valid-looking header: version 1, pcrel sdata4 eh_frame_ptr, udata4 count 1, datarel sdata4 table.
  const std::vector<uint8_t> hdr = {1, 0x1b, 0x03, 0x3b, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> bad_hdr = hdr;
  bad_hdr[0] = 2;  // unknown version: no search table
  struct Case {
    const char* what;
    bool segment;                  // a PT_GNU_EH_FRAME over the header bytes
    bool section;                  // an .eh_frame_hdr section
    const std::vector<uint8_t>* header;
    CfiSectionKind want_kind;
  } cases[] = {
      {"segment and section: the segment wins", true, true, &hdr, CFI_EH_FRAME_HDR},
      {"section alone", false, true, &hdr, CFI_EH_FRAME_HDR},
      {"header that cannot be read: .eh_frame alone", true, false, &bad_hdr, CFI_EH_FRAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TinyElf e;
    // In the case without a section the same bytes go in as .rodata, so only the segment can lead
    // to them.
    size_t h = e.add_section({c.section ? ".eh_frame_hdr" : ".rodata", 1, 0x2000, *c.header});
    size_t f = e.add_section({".eh_frame", 1, 0x3000, std::vector<uint8_t>(16, 0)});
    e.add_section({".debug_frame", 1, 0, std::vector<uint8_t>(16, 0)});
    e.phdrs = {{1, 5, 0, 0, 0x1000}};
    // 0x6474e550 is PT_GNU_EH_FRAME and 20 is the length of the header bytes. The address 0x2800,
    // against 0x2000 for the section, makes the recorded bias show which of the two was used.
    if (c.segment) e.phdrs.push_back({0x6474e550, 4, 0, 0x2800, 20});
    e.build();
    // The segment's place is the header bytes; its address differs from the section's on purpose.
    if (c.segment) put_le(e.bytes, 64 + 56 + 8, e.section_offsets[h], 8);
    Loaded l = load(e.bytes);
    ASSERT_EQ(l.status, STATUS_OK);
    const ElfImage* image = l.image;
    // The factor stands for "0 when neither exists" and is 1 in each of these cases. The offset is
    // recorded even for the header with the unknown version; only the choice of reader falls back
    // to .eh_frame.
    EXPECT_EQ(image->eh_frame_hdr_offset, e.section_offsets[h] * (c.segment || c.section));
    if (c.segment) {
      EXPECT_EQ(image->eh_frame_hdr_bias, 0x2800 - e.section_offsets[h]);
    } else {
      EXPECT_EQ(image->eh_frame_hdr_bias, 0x2000 - e.section_offsets[h]);
    }
    EXPECT_EQ(image->eh_frame_offset, e.section_offsets[f]);
    EXPECT_EQ(image->eh_frame_bias, 0x3000 - e.section_offsets[f]);
    ASSERT_NE(image->eh_frame_reader, nullptr);
    EXPECT_EQ(image->eh_frame_reader->kind, c.want_kind);
    // .debug_frame gets a reader of its own, whichever kind was chosen for .eh_frame.
    ASSERT_NE(image->debug_frame_reader, nullptr);
    EXPECT_EQ(image->debug_frame_reader->kind, CFI_DEBUG_FRAME);
  }
}
