// A file that cannot be opened, bound from the process's memory as the loader mapped it
// (elf_bind_unopenable_from_memory): the fixture laid out in this test process segment by segment,
// as a loader places it, under a name that no file has. Checked against readelf's listing of the
// file and against the image read from the file itself.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "common/list.h"
#include "elf/elf_format.h"
#include "elf_test_util.h"
#include "cfi/cfi.h"

namespace {

constexpr uint64_t PAGE = 4096;
uint64_t page_down(uint64_t v) { return v & ~(PAGE - 1); }
uint64_t page_up(uint64_t v) { return (v + PAGE - 1) & ~(PAGE - 1); }

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  return bytes;
}

// What a loader leaves in the holes between segments: nothing, inaccessible maps of the file
// (glibc), an inaccessible anonymous reservation (bionic).
enum class Padding { NONE, FILE, ANONYMOUS };

// The image's load segments copied to base + p_vaddr of one reserved region, and a map per segment
// as /proc/PID/maps lists them, with the loader's padding between them.
struct LoadedFixture {
  std::vector<uint8_t> file;
  std::vector<ElfProgramHeader> loads;
  uint8_t* base = nullptr;
  uint64_t span = 0;
  MapList maps = {};
  std::string name;

  bool load(const std::string& path, const std::string& map_name, Padding padding = Padding::NONE) {
    name = map_name;
    file = file_bytes(path);
    if (file.size() < ELF_HEADER_SIZE) return false;
    ElfFileHeader h;
    elf_decode_header(file.data(), &h);
    for (uint64_t i = 0; i < h.phnum; ++i) {
      ElfProgramHeader p;
      elf_decode_phdr(file.data() + h.phoff + i * h.phentsize, &p);
      if (p.type == ELF_PT_LOAD) loads.push_back(p);
      if (p.type == ELF_PT_LOAD) span = std::max(span, page_up(p.vaddr + p.memsz));
    }
    void* region = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return false;
    base = static_cast<uint8_t*>(region);
    for (const ElfProgramHeader& p : loads) {
      memcpy(base + p.vaddr, file.data() + p.offset, p.filesz);
      if (padding != Padding::NONE && maps.last != nullptr && maps.last->end < address(page_down(p.vaddr))) {
        MapEntry* hole = static_cast<MapEntry*>(calloc(1, sizeof(MapEntry)));
        hole->start = maps.last->end;
        hole->end = address(page_down(p.vaddr));
        hole->offset = padding == Padding::FILE ? maps.last->offset + (maps.last->end - maps.last->start) : 0;
        hole->name = padding == Padding::FILE ? const_cast<char*>(name.c_str()) : nullptr;
        list_append(&maps.first, &maps.last, hole);
      }
      MapEntry* map = static_cast<MapEntry*>(calloc(1, sizeof(MapEntry)));
      map->start = address(page_down(p.vaddr));
      map->end = address(page_up(p.vaddr + p.memsz));
      map->offset = page_down(p.offset);
      map->flags = static_cast<uint16_t>(((p.flags & 4) ? MAP_READ : 0) | ((p.flags & 2) ? MAP_WRITE : 0) |
                                         ((p.flags & 1) ? MAP_EXEC : 0));
      map->name = const_cast<char*>(name.c_str());
      list_append(&maps.first, &maps.last, map);
    }
    return true;
  }
  ~LoadedFixture() {
    for (MapEntry* m = maps.first; m != nullptr;) {
      MapEntry* next = m->next;
      free(m);
      m = next;
    }
    if (base != nullptr) munmap(base, span);
  }
  uint64_t address(uint64_t vaddr) const { return reinterpret_cast<uintptr_t>(base) + vaddr; }
  MapEntry* map(int i) const {
    MapEntry* m = maps.first;
    while (i-- > 0) m = m->next;
    return m;
  }
  MapEntry* exec_map() const {
    for (MapEntry* m = maps.first; m != nullptr; m = m->next) {
      if ((m->flags & MAP_EXEC) != 0) return m;
    }
    return nullptr;
  }
  // As glibc's loader leaves a writable dynamic section: its address entries relocated in place.
  void relocate_dynamic() {
    ElfFileHeader h;
    elf_decode_header(file.data(), &h);
    for (uint64_t i = 0; i < h.phnum; ++i) {
      ElfProgramHeader p;
      elf_decode_phdr(file.data() + h.phoff + i * h.phentsize, &p);
      if (p.type != ELF_PT_DYNAMIC) continue;
      for (uint64_t at = 0; at + ELF_DYN_SIZE <= p.memsz; at += ELF_DYN_SIZE) {
        uint8_t* entry = base + p.vaddr + at;
        const int64_t tag = static_cast<int64_t>(load_le64(entry));
        if (tag == ELF_DT_SYMTAB || tag == ELF_DT_STRTAB || tag == ELF_DT_GNU_HASH || tag == ELF_DT_HASH) {
          const uint64_t value = load_le64(entry + 8) + reinterpret_cast<uintptr_t>(base);
          memcpy(entry + 8, &value, 8);
        }
      }
    }
  }
  void forget_bindings() {
    for (MapEntry* m = maps.first; m != nullptr; m = m->next) {
      m->elf = nullptr;
      m->elf_tried = 0;
      m->elf_offset = m->elf_start_offset = 0;
    }
  }
};


class ElfBindMapped : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(read_oracle("libsovrek_eh.so", &oracle));
    ASSERT_TRUE(fixture.load(fixture_path("libsovrek_eh.so"),
                             "/data/app/~~x/lib/arm64/libsovrek_eh.so (deleted)"));
    uint8_t probe[4];
    if (remote_read_vm(getpid(), fixture.address(0), probe, sizeof probe) != sizeof probe) {
      GTEST_SKIP() << "this process's memory cannot be read here";
    }
    elf_bind_unopenable_from_memory(true);
  }
  void TearDown() override { elf_bind_unopenable_from_memory(false); }

  const OracleTable* dynsym() const {
    for (const OracleTable& t : oracle.main.tables) {
      if (t.name == ".dynsym") return &t;
    }
    return nullptr;
  }
  // Every function of .dynsym, looked up in its middle, has its name and offset; the functions
  // only .symtab lists have none (no segment maps that table).
  void expect_dynamic_names(ElfBinding* binding) {
    const OracleTable* table = dynsym();
    ASSERT_NE(table, nullptr);
    int named = 0;
    for (const OracleFunc& f : table->funcs) {
      if (f.size == 0) continue;
      SCOPED_TRACE(f.name);
      // The lookup rule over .dynsym alone: the first function in table order that covers it
      // (an alias before its target wins).
      const uint64_t address = f.value + f.size / 2;
      const OracleFunc* want = nullptr;
      for (const OracleFunc& g : table->funcs) {
        if (want == nullptr && g.value <= address && address - g.value < g.size) want = &g;
      }
      char* name = nullptr;
      uint64_t offset = 0;
      elf_binding_find_function(binding, address, &name, &offset);
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(std::string(name), want->name);
      EXPECT_EQ(offset, address - want->value);
      free(name);
      named++;
    }
    EXPECT_GE(named, 2);
    for (const OracleTable& t : oracle.main.tables) {
      if (t.name != ".symtab") continue;
      for (const OracleFunc& f : t.funcs) {
        bool exported = false;
        for (const OracleFunc& d : table->funcs) exported = exported || d.name == f.name;
        if (exported || f.size == 0) continue;
        char* name = nullptr;
        uint64_t offset = 0;
        elf_binding_find_function(binding, f.value, &name, &offset);
        EXPECT_EQ(name, nullptr) << f.name;
        free(name);
      }
    }
  }
  void expect_code_binding(const LoadedFixture& loaded);
  void expect_build_id(ElfBinding* binding) {
    uint8_t id[ELF_MAX_BUILD_ID];
    uint32_t size = 0;
    ASSERT_EQ(elf_image_build_id(binding->image, id, &size), STATUS_OK);
    EXPECT_EQ(hex_text(id, size), oracle.main.build_id);
  }

  Oracle oracle;
  LoadedFixture fixture;
};

// The code segment does not start with the ELF header: the read-only map before it does, past the
// padding that a loader leaves between them.
class ElfBindMappedPadding : public ElfBindMapped, public testing::WithParamInterface<Padding> {};

TEST_P(ElfBindMappedPadding, CodeSegmentThroughTheHeaderMapBefore) {
  LoadedFixture padded;
  ASSERT_TRUE(padded.load(fixture_path("libsovrek_eh.so"), fixture.name, GetParam()));
  ASSERT_EQ(padded.map(1) == padded.exec_map(), GetParam() == Padding::NONE);
  expect_code_binding(padded);
}

INSTANTIATE_TEST_SUITE_P(Loaders, ElfBindMappedPadding,
                         testing::Values(Padding::NONE, Padding::FILE, Padding::ANONYMOUS),
                         [](const testing::TestParamInfo<Padding>& info) {
                           return info.param == Padding::NONE   ? std::string("NoPadding")
                                  : info.param == Padding::FILE ? std::string("PaddingOfTheFile")
                                                                : std::string("AnonymousPadding");
                         });

TEST_F(ElfBindMapped, OtherMapsBetweenAreNoPadding) {
  LoadedFixture padded;
  ASSERT_TRUE(padded.load(fixture_path("libsovrek_eh.so"), fixture.name, Padding::ANONYMOUS));
  padded.map(1)->flags = MAP_READ;  // a readable map of no file: another object
  EXPECT_EQ(elf_bind_map(padded.exec_map(), getpid()), nullptr);
}

void ElfBindMapped::expect_code_binding(const LoadedFixture& loaded) {
  MapEntry* code = loaded.exec_map();
  ASSERT_NE(code, nullptr);
  ASSERT_NE(code, loaded.maps.first);
  ElfBinding* binding = elf_bind_map(code, getpid());
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->source->ops, &REMOTE_MEMORY_OPS);
  EXPECT_EQ(code->elf_offset, code->offset);
  EXPECT_EQ(code->elf_start_offset, 0u);
  EXPECT_EQ(binding->load_bias, oracle.main.load_bias());
  // pc to virtual address as for the file
  const uint64_t vaddr = code->offset + 0x84;
  EXPECT_EQ(elf_map_relative_pc(code, code->start + 0x84, getpid()), vaddr + oracle.main.load_bias());
  expect_dynamic_names(binding);
  expect_build_id(binding);
  EXPECT_STREQ(elf_image_soname(binding->image), oracle.main.soname.c_str());
}

// The same with the dynamic section as glibc's loader leaves it, its addresses relocated.
TEST_F(ElfBindMapped, RelocatedDynamicSection) {
  fixture.relocate_dynamic();
  ElfBinding* binding = elf_bind_map(fixture.exec_map(), getpid());
  ASSERT_NE(binding, nullptr);
  expect_dynamic_names(binding);
  expect_build_id(binding);
  EXPECT_STREQ(elf_image_soname(binding->image), oracle.main.soname.c_str());
}

// A map that starts with the header itself (a single-segment layout) reads it from its own start.
TEST_F(ElfBindMapped, HeaderMapItself) {
  ElfBinding* binding = elf_bind_map(fixture.map(0), getpid());
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(fixture.map(0)->elf_offset, 0u);
  expect_dynamic_names(binding);
  expect_build_id(binding);
}

// The call-frame information comes from the .eh_frame_hdr segment in memory (which lies after the
// code segment here) and steps each function's frame as the file's own does.
TEST_F(ElfBindMapped, StepsLikeTheFile) {
  ElfBinding* binding = elf_bind_map(fixture.exec_map(), getpid());
  ASSERT_NE(binding, nullptr);
  ASSERT_NE(binding->image->eh_frame_reader, nullptr);
  MemorySource* file = open_file_source(fixture_path("libsovrek_eh.so"));
  ASSERT_NE(file, nullptr);
  ElfImage* from_file = nullptr;
  ASSERT_EQ(elf_image_load(&from_file, getpid(), file, nullptr), STATUS_OK);
  std::vector<uint64_t> stack(64);
  for (size_t i = 0; i < stack.size(); ++i) stack[i] = 0x1000 * i + 0x10;
  int stepped = 0;
  for (const OracleFunc& f : dynsym()->funcs) {
    if (f.size == 0) continue;
    SCOPED_TRACE(f.name);
    RegisterSet memory_regs = {}, file_regs = {};
    for (int r = 0; r < REG_COUNT; ++r) memory_regs.r[r] = 0x100 + r;
    memory_regs.r[REG_SP] = reinterpret_cast<uintptr_t>(stack.data() + 32);
    file_regs = memory_regs;
    int32_t memory_finished = 0, file_finished = 0;
    const uint64_t pc = f.value + f.size - 4;
    const StatusCode from_memory =
        cfi_step(binding->image->eh_frame_reader, &memory_regs, pc, 0, &memory_finished);
    EXPECT_EQ(from_memory, cfi_step(from_file->eh_frame_reader, &file_regs, pc, 0, &file_finished));
    EXPECT_EQ(memcmp(&memory_regs, &file_regs, sizeof memory_regs), 0);
    stepped += from_memory == STATUS_OK ? 1 : 0;
  }
  EXPECT_GE(stepped, 2);
}

// Without the setting, the plain binding: the code map cannot be bound, the header map has no
// symbols. With it, a map whose file opens still binds the file, and a code map whose map before
// it does not qualify is not bound.
TEST_F(ElfBindMapped, OnlyUnopenableFilesAndOnlyWhenAsked) {
  elf_bind_unopenable_from_memory(false);
  EXPECT_EQ(elf_bind_map(fixture.exec_map(), getpid()), nullptr);
  ElfBinding* header = elf_bind_map(fixture.map(0), getpid());
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->image->symbol_tables, nullptr);
  EXPECT_EQ(header->image->build_id_offset, 0u);

  elf_bind_unopenable_from_memory(true);
  fixture.forget_bindings();
  const std::string real = fixture_path("libsovrek_eh.so");
  fixture.exec_map()->name = const_cast<char*>(real.c_str());
  fixture.map(0)->name = const_cast<char*>(real.c_str());
  ElfBinding* file = elf_bind_map(fixture.exec_map(), getpid());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->source->ops, &FILE_MEMORY_OPS);

  fixture.forget_bindings();
  const std::string other = "/data/app/other.so (deleted)";
  fixture.exec_map()->name = const_cast<char*>(fixture.name.c_str());
  fixture.map(0)->name = const_cast<char*>(other.c_str());
  EXPECT_EQ(elf_bind_map(fixture.exec_map(), getpid()), nullptr) << "another file's map before it";
  fixture.forget_bindings();
  fixture.map(0)->name = const_cast<char*>(fixture.name.c_str());
  fixture.map(0)->flags = MAP_READ | MAP_WRITE;
  EXPECT_EQ(elf_bind_map(fixture.exec_map(), getpid()), nullptr) << "a writable map before it";
}

}  // namespace
