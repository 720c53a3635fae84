// Symbols of images as this process has them loaded, found through their dynamic hash tables:
// libc as the loader left it against dlsym, and hand-made images in this process's memory, as
// a file lays them out (bionic) or relocated in place (glibc), with every table forged in turn.
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tests/byte_writer.h"
#include "elf/elf.h"
#include "memory/tests/self_reads.h"
#include "snapshot/snapshot.h"

namespace {

constexpr int64_t DT_NULL = 0, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6, DT_STRSZ = 10,
                  DT_SYMENT = 11, DT_GNU_HASH = 0x6ffffef5;
constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2;

uint32_t gnu_hash(const std::string& name) {
  uint32_t h = 5381;
  for (unsigned char c : name) h = h * 33 + c;
  return h;
}

// A small ET_DYN image as a linker lays it out, vaddr 0 at file offset 0: header, two program
// headers, the dynamic section, a GNU and a SysV hash table (one bucket each), the symbols and
// their names. Each field can be forged before build().
struct ImageBuilder {
  struct Symbol {
    std::string name;
    uint64_t value, size;
    uint16_t shndx;
  };
  std::vector<Symbol> symbols = {{"zelklog_ring", 0x2000, 32832, 7}, {"other_thing", 0x3000, 8, 7}};
  bool gnu = true, sysv = true;
  bool relocated = false;  // dynamic entries as glibc leaves them: the load bias added
  uint16_t phnum = 2, phentsize = 56;
  bool with_dynamic = true;
  uint32_t gnu_buckets = 1, bloom_size = 1, bloom_shift = 6;
  bool bloom_all = true;        // every bit of the bloom word set
  bool chain_end = true;        // the last chain entry carries the end bit
  uint32_t chain_hash_xor = 0;  // flips bits of every chain entry's hash
  uint32_t sysv_self_loop = 0;  // non-zero: that symbol's chain link points at itself
  uint64_t syment = 24;
  uint64_t strsz_cut = 0;      // bytes taken off DT_STRSZ
  uint64_t pointer_shift = 0;  // added to DT_SYMTAB and DT_STRTAB
  size_t extra_chain = 0;      // look-alike chain entries (same hash, no end) before the real ones

  std::vector<uint8_t> build(uint64_t load_address) const {
    const size_t n = symbols.size() + 1 + extra_chain;  // symbol 0 is the null symbol
    ByteWriter names;
    names.u8(0);
    std::vector<uint32_t> name_offsets;
    for (const Symbol& s : symbols) {
      name_offsets.push_back(static_cast<uint32_t>(names.size()));
      names.str(s.name);
    }
    const uint64_t dyn_at = 64 + 56 * 2, dyn_entries = 8;
    const uint64_t gnu_at = dyn_at + dyn_entries * 16;
    const uint64_t gnu_size =
        16 + 8 * uint64_t{bloom_size} + 4 * uint64_t{gnu_buckets} + 4 * (n - 1);
    const uint64_t sysv_at = gnu_at + gnu_size;
    const uint64_t sysv_size = 8 + 4 + 4 * n;
    const uint64_t sym_at = (sysv_at + sysv_size + 7) & ~uint64_t{7};
    const uint64_t str_at = sym_at + 24 * n;
    const uint64_t total = (str_at + names.size() + 0xfff) & ~uint64_t{0xfff};

    ByteWriter w;
    w.u8(0x7f).u8('E').u8('L').u8('F').u8(2).u8(1).u8(1).u8(0).u64(0);
    w.u16(3)
        .u16(183)
        .u32(1)
        .u64(0)
        .u64(64)
        .u64(0)
        .u32(0)
        .u16(64)
        .u16(phentsize)
        .u16(phnum)
        .u16(64)
        .u16(0)
        .u16(0);
    w.u32(PT_LOAD).u32(5).u64(0).u64(0).u64(0).u64(total).u64(total).u64(0x1000);
    w.u32(with_dynamic ? PT_DYNAMIC : 6)
        .u32(6)
        .u64(dyn_at)
        .u64(dyn_at)
        .u64(dyn_at)
        .u64(dyn_entries * 16)
        .u64(dyn_entries * 16)
        .u64(8);
    const uint64_t bias = relocated ? load_address : 0;
    w.u64(gnu ? DT_GNU_HASH : 0x6ffffff0).u64(gnu_at + bias);
    w.u64(sysv ? DT_HASH : 0x6ffffff0).u64(sysv_at + bias);
    w.u64(DT_SYMTAB).u64(sym_at + bias + pointer_shift);
    w.u64(DT_STRTAB).u64(str_at + bias + pointer_shift);
    w.u64(DT_STRSZ).u64(names.size() - strsz_cut);
    w.u64(DT_SYMENT).u64(syment);
    w.u64(DT_NULL).u64(0).u64(DT_NULL).u64(0);

    // GNU: symbols from index 1 in one bucket; the look-alikes first, with the first name's hash.
    w.u32(gnu_buckets).u32(1).u32(bloom_size).u32(bloom_shift);
    for (uint32_t i = 0; i < bloom_size; ++i) w.u64(bloom_all ? ~uint64_t{0} : 0);
    for (uint32_t i = 0; i < gnu_buckets; ++i) w.u32(1);
    for (size_t i = 1; i < n; ++i) {
      const size_t real = i - 1 < extra_chain ? 0 : i - 1 - extra_chain;
      uint32_t h = (gnu_hash(symbols[real].name) ^ chain_hash_xor) & ~1u;
      if (i == n - 1 && chain_end) h |= 1;
      w.u32(h);
    }
    // SysV: one bucket (every hash leads to it) through the symbols in order.
    w.u32(1).u32(static_cast<uint32_t>(n)).u32(1);
    w.u32(0);  // chain[0]
    for (size_t i = 1; i < n; ++i) w.u32(sysv_self_loop == i ? i : i + 1 < n ? i + 1 : 0);
    while (w.size() < sym_at) w.u8(0);
    w.u32(0).u8(0).u8(0).u16(0).u64(0).u64(0);
    for (size_t i = 1; i < n; ++i) {
      const size_t real = i - 1 < extra_chain ? 0 : i - 1 - extra_chain;
      const Symbol& s = symbols[real];
      const uint32_t name = i - 1 < extra_chain ? 0 : name_offsets[real];  // look-alikes: ""
      w.u32(name).u8(0x11).u8(0).u16(s.shndx).u64(s.value).u64(s.size);
    }
    w.bytes(names.b);
    w.b.resize(total);
    return w.b;
  }
};

// An image placed in this process's memory at a page-aligned address, and the map that holds it.
struct PlacedImage {
  std::vector<uint8_t> storage;
  MapEntry map = {};
  uint64_t start = 0;

  explicit PlacedImage(const ImageBuilder& builder) {
    storage.resize(builder.build(0).size() + 0x1000);
    start = (reinterpret_cast<uintptr_t>(storage.data()) + 0xfff) & ~uintptr_t{0xfff};
    std::vector<uint8_t> image = builder.build(start);
    memcpy(reinterpret_cast<void*>(start), image.data(), image.size());
    map.start = start;
    map.end = start + image.size();
    map.flags = MAP_READ;
  }
};

TEST(ElfLoadedSymbol, HandMadeImagesAndTheirForgeries) {
  SKIP_WITHOUT_SELF_READS();
  struct Case {
    const char* name;
    std::function<void(ImageBuilder&)> forge;
    const char* lookup;
    StatusCode expected;
  };
  const Case cases[] = {
      {"GNU table, dynamic section as in the file", [](ImageBuilder&) {}, "zelklog_ring",
       STATUS_OK},
      {"GNU table, relocated in place", [](ImageBuilder& b) { b.relocated = true; }, "zelklog_ring",
       STATUS_OK},
      {"the second symbol of the chain", [](ImageBuilder&) {}, "other_thing", STATUS_OK},
      {"SysV table only", [](ImageBuilder& b) { b.gnu = false; }, "zelklog_ring", STATUS_OK},
      {"SysV table only, relocated", [](ImageBuilder& b) { b.gnu = false, b.relocated = true; },
       "other_thing", STATUS_OK},
      {"look-alikes in the chain before it", [](ImageBuilder& b) { b.extra_chain = 5; },
       "zelklog_ring", STATUS_OK},
      {"a name it does not hold", [](ImageBuilder&) {}, "zelklog_rinh", STATUS_NOT_FOUND},
      {"a prefix of a name", [](ImageBuilder&) {}, "zelklog", STATUS_NOT_FOUND},
      {"the bloom filter says no", [](ImageBuilder& b) { b.bloom_all = false; }, "zelklog_ring",
       STATUS_NOT_FOUND},
      {"an undefined symbol", [](ImageBuilder& b) { b.symbols[0].shndx = 0; }, "zelklog_ring",
       STATUS_NOT_FOUND},
      {"hashes that do not match", [](ImageBuilder& b) { b.chain_hash_xor = 0x100; },
       "zelklog_ring", STATUS_NOT_FOUND},
      {"more look-alikes than the compares allowed", [](ImageBuilder& b) { b.extra_chain = 8; },
       "zelklog_ring", STATUS_NOT_FOUND},
      {"a chain without end, 100000 look-alikes",
       [](ImageBuilder& b) { b.extra_chain = 100000, b.chain_end = false, b.chain_hash_xor = 2; },
       "zelklog_ring", STATUS_NOT_FOUND},
      {"a SysV chain that loops", [](ImageBuilder& b) { b.gnu = false, b.sysv_self_loop = 1; },
       "other_thing", STATUS_NOT_FOUND},
      {"names cut off the string table", [](ImageBuilder& b) { b.strsz_cut = 12; }, "other_thing",
       STATUS_NOT_FOUND},
      {"tables outside the image", [](ImageBuilder& b) { b.pointer_shift = 1ull << 40; },
       "zelklog_ring", STATUS_NOT_FOUND},
      {"symbol entries smaller than a symbol", [](ImageBuilder& b) { b.syment = 8; },
       "zelklog_ring", STATUS_NOT_FOUND},
      {"no hash table", [](ImageBuilder& b) { b.gnu = b.sysv = false; }, "zelklog_ring",
       STATUS_NOT_FOUND},
      {"no dynamic segment", [](ImageBuilder& b) { b.with_dynamic = false; }, "zelklog_ring",
       STATUS_NOT_FOUND},
      {"program headers past the limit", [](ImageBuilder& b) { b.phnum = 65535; }, "zelklog_ring",
       STATUS_BAD_FORMAT},
      {"program header entries too small", [](ImageBuilder& b) { b.phentsize = 32; },
       "zelklog_ring", STATUS_BAD_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder builder;
    c.forge(builder);
    PlacedImage placed(builder);
    uint64_t address = 0, size = 0;
    const StatusCode status =
        elf_find_loaded_symbol(getpid(), &placed.map, c.lookup, &address, &size);
    ASSERT_EQ(c.expected, status);
    if (status == STATUS_OK) {
      const bool first = strcmp(c.lookup, "zelklog_ring") == 0;
      EXPECT_EQ(placed.start + (first ? 0x2000 : 0x3000), address);
      EXPECT_EQ(first ? 32832u : 8u, size);
    }
    // Nothing was bound: the memory map's load biases stay those of the frames.
    EXPECT_EQ(nullptr, placed.map.elf);
    EXPECT_EQ(0, placed.map.elf_tried);
  }
}

// Many maps at once, in groups: the first in map order that defines the name, whatever the maps
// before it are (images without it, other files, unreadable memory, images that lie).
TEST(ElfLoadedSymbol, FirstOfManyMapsInTheirOrder) {
  SKIP_WITHOUT_SELF_READS();
  ImageBuilder without;
  without.symbols = {{"other_thing", 0x3000, 8, 7}};
  ImageBuilder lying;
  lying.phnum = 65535;
  ImageBuilder with;
  std::vector<std::unique_ptr<PlacedImage>> placed;
  std::vector<uint8_t> not_elf(4096, 'P');
  MapEntry plain = {};
  plain.start = reinterpret_cast<uintptr_t>(not_elf.data());
  plain.end = plain.start + not_elf.size();
  MapEntry unreadable = {};
  unreadable.start = 0x1000;
  unreadable.end = 0x2000;
  for (const size_t at : {size_t{0}, size_t{5}, size_t{31}, size_t{32}, size_t{70}}) {
    SCOPED_TRACE(at);
    std::vector<const MapEntry*> maps;
    for (size_t k = 0; k < 75; ++k) {
      const ImageBuilder& builder = k == at || k == at + 2 ? with : k % 3 == 0 ? without : lying;
      if (k % 7 == 3 && k != at && k != at + 2) {
        maps.push_back(k % 2 == 0 ? &plain : &unreadable);
        continue;
      }
      placed.push_back(std::make_unique<PlacedImage>(builder));
      maps.push_back(&placed.back()->map);
    }
    size_t which = 9999;
    uint64_t address = 0, size = 0;
    ASSERT_EQ(STATUS_OK, elf_find_loaded_symbol_in(getpid(), maps.data(), maps.size(),
                                                   "zelklog_ring", &which, &address, &size));
    EXPECT_EQ(at, which);
    EXPECT_EQ(maps[at]->start + 0x2000, address);
    EXPECT_EQ(32832u, size);
    maps.erase(maps.begin() + static_cast<long>(at));
    maps.erase(maps.begin() + static_cast<long>(at) + 1);
    EXPECT_EQ(STATUS_NOT_FOUND, elf_find_loaded_symbol_in(getpid(), maps.data(), maps.size(),
                                                          "zelklog_ring", &which, &address, &size));
  }
}

TEST(ElfLoadedSymbol, NotAnImage) {
  SKIP_WITHOUT_SELF_READS();
  std::vector<uint8_t> bytes(4096, 'P');
  MapEntry map = {};
  map.start = reinterpret_cast<uintptr_t>(bytes.data());
  map.end = map.start + bytes.size();
  uint64_t address, size;
  EXPECT_EQ(STATUS_NO_ELF, elf_find_loaded_symbol(getpid(), &map, "zelklog_ring", &address, &size));
  // Unreadable memory: the map of a page that was never there.
  map.start = 0x1000;
  map.end = 0x2000;
  EXPECT_NE(STATUS_OK, elf_find_loaded_symbol(getpid(), &map, "zelklog_ring", &address, &size));
}

// The C library as the loader has it (on glibc its dynamic section relocated in place) against the
// loader's own answer.
TEST(ElfLoadedSymbol, CLibraryAgreesWithDlsym) {
  SKIP_WITHOUT_SELF_READS();
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (libc == nullptr) GTEST_SKIP() << "no libc.so.6";
  MapList* maps = map_list_create(getpid());
  ASSERT_NE(nullptr, maps);
  ASSERT_EQ(STATUS_OK, map_list_load_path(maps, "/proc/self/maps"));
  for (const char* name : {"gnu_get_libc_version", "program_invocation_name", "dl_iterate_phdr"}) {
    SCOPED_TRACE(name);
    void* expected = dlsym(libc, name);
    ASSERT_NE(nullptr, expected);
    Dl_info info;
    ASSERT_NE(0, dladdr(expected, &info));
    const MapEntry* map = find_map(maps, reinterpret_cast<uintptr_t>(info.dli_fbase));
    ASSERT_NE(nullptr, map);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(info.dli_fbase), map->start);
    uint64_t address = 0, size = 0;
    ASSERT_EQ(STATUS_OK, elf_find_loaded_symbol(getpid(), map, name, &address, &size));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(expected), address);
    uint64_t unused;
    EXPECT_EQ(STATUS_NOT_FOUND,
              elf_find_loaded_symbol(getpid(), map, "no_such_symbol_here", &address, &unused));
  }
  map_list_free(maps);
  dlclose(libc);
}

}  // namespace
