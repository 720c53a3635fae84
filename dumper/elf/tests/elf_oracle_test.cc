// The parser against binutils: every fixture bound from its file must show what readelf says about
// its segments, sections, soname, build id and functions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "elf_test_util.h"
#include "cfi/cfi.h"

struct FixtureCase {
  const char* file;
  uint64_t function_stride;  // check every n-th function (the large fixture has ~45000)
};
static void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file; }

class ElfOracle : public testing::TestWithParam<FixtureCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(read_oracle(GetParam().file, &oracle)) << GetParam().file;
    path = fixture_path(GetParam().file);
    map.start = 0x7f00000000;
    map.end = 0x7f00001000;
    map.flags = MAP_READ;
    map.name = const_cast<char*>(path.c_str());
    binding = elf_bind_map(&map, getpid());
    ASSERT_NE(binding, nullptr) << path;
  }
  Oracle oracle;
  std::string path;
  MapEntry map = {};
  ElfBinding* binding = nullptr;
};

TEST_P(ElfOracle, ImageFieldsMatchReadelf) {
  const OracleImage& o = oracle.main;
  const ElfImage* image = binding->image;
  EXPECT_EQ(image->load_bias, o.load_bias());
  EXPECT_EQ(binding->load_bias, o.load_bias());
  EXPECT_EQ(map.elf_offset, 0u);
  EXPECT_EQ(map.elf_start_offset, 0u);

  const OracleSegment* dyn = o.segment("DYNAMIC");
  EXPECT_EQ(image->dynamic_offset, dyn ? dyn->offset : 0);
  EXPECT_EQ(image->dynamic_size, dyn ? dyn->memsz : 0);
  EXPECT_STREQ(elf_image_soname(binding->image), o.soname.c_str());

  const OracleSegment* hdr = o.segment("GNU_EH_FRAME");
  EXPECT_EQ(image->eh_frame_hdr_offset, hdr ? hdr->offset : 0);
  EXPECT_EQ(image->eh_frame_hdr_size, hdr ? hdr->memsz : 0);
  EXPECT_EQ(image->eh_frame_hdr_bias, hdr ? hdr->vaddr - hdr->offset : 0);
  const OracleSection* eh = o.section(".eh_frame");
  EXPECT_EQ(image->eh_frame_offset, eh ? eh->offset : 0);
  EXPECT_EQ(image->eh_frame_size, eh ? eh->size : 0);
  EXPECT_EQ(image->eh_frame_bias, eh ? eh->addr - eh->offset : 0);
  if (hdr != nullptr) {
    ASSERT_NE(image->eh_frame_reader, nullptr);
    EXPECT_EQ(image->eh_frame_reader->kind, CFI_EH_FRAME_HDR);
  } else {
    EXPECT_EQ(image->eh_frame_reader != nullptr, eh != nullptr);
  }
  const OracleSection* df = o.section(".debug_frame");
  EXPECT_EQ(image->debug_frame_offset, df ? df->offset : 0);
  EXPECT_EQ(image->debug_frame_size, df ? df->size : 0);
  EXPECT_EQ(image->debug_frame_reader != nullptr, df != nullptr);
  const OracleSection* gd = o.section(".gnu_debugdata");
  EXPECT_EQ(image->gnu_debugdata_offset, gd ? gd->offset : 0);
  EXPECT_EQ(image->gnu_debugdata_size, gd ? gd->size : 0);

  // Build id: the section's place per readelf -S, its descriptor bytes per readelf -n.
  const OracleSection* note = o.section(".note.gnu.build-id");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(image->build_id_offset, note->offset);
  EXPECT_EQ(image->build_id_size, note->size);
  uint8_t bytes[64 + 16];
  ASSERT_LE(image->build_id_size, sizeof bytes);
  ASSERT_TRUE(memory_read_exact(image->source, image->build_id_offset, bytes, image->build_id_size));
  uint32_t namesz = load_le32(bytes), descsz = load_le32(bytes + 4);
  ASSERT_LE(12 + ((namesz + 3) & ~3u) + descsz, image->build_id_size);
  EXPECT_EQ(hex_text(bytes + 12 + ((namesz + 3) & ~3u), descsz), o.build_id);
  uint8_t id[ELF_MAX_BUILD_ID];
  uint32_t id_size = 0;
  ASSERT_EQ(elf_image_build_id(image, id, &id_size), STATUS_OK);
  EXPECT_EQ(hex_text(id, id_size), o.build_id);

  // One symbol table per SYMTAB/DYNSYM section, in readelf's order.
  size_t tables = 0;
  for (const ElfSymbolTable* t = image->symbol_tables; t != nullptr; t = t->next) {
    ASSERT_LT(tables, o.tables.size());
    const OracleSection* s = o.section(o.tables[tables].name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(t->symbols_start, s->offset);
    EXPECT_EQ(t->symbols_end, s->offset + s->size);
    EXPECT_EQ(t->symbol_size, s->entsize);
    ++tables;
  }
  EXPECT_EQ(tables, o.tables.size());
}

// For every function of both images: its first byte, middle, last byte and the byte after it.
TEST_P(ElfOracle, FunctionLookupMatchesReadelf) {
  std::vector<const OracleFunc*> funcs;
  for (const OracleImage* image : {&oracle.main, &oracle.debugdata})
    for (const OracleTable& t : image->tables)
      for (const OracleFunc& f : t.funcs) funcs.push_back(&f);
  ASSERT_FALSE(funcs.empty());
  size_t checked = 0;
  for (size_t i = 0; i < funcs.size(); i += GetParam().function_stride) {
    const OracleFunc& f = *funcs[i];
    for (uint64_t address : {f.value, f.value + f.size / 2, f.value + f.size - 1, f.value + f.size}) {
      if (f.size == 0 && address != f.value) continue;
      const OracleFunc* want = oracle.main.function_at(address);
      if (want == nullptr && oracle.has_debugdata) want = oracle.debugdata.function_at(address);
      char* name;
      uint64_t offset;
      elf_binding_find_function(binding, address, &name, &offset);
      if (want == nullptr) {
        EXPECT_EQ(name, nullptr) << std::hex << address << " " << name;
        EXPECT_EQ(offset, 0u);
      } else {
        ASSERT_NE(name, nullptr) << f.name << " at 0x" << std::hex << address;
        EXPECT_EQ(std::string(name), want->name) << std::hex << address;
        EXPECT_EQ(offset, address - want->value);
        ++checked;
      }
      free(name);
    }
  }
  EXPECT_GT(checked, 0u);
  EXPECT_EQ(binding->debugdata != nullptr, oracle.has_debugdata);
  if (binding->debugdata != nullptr) {
    const OracleSection* df = oracle.debugdata.section(".debug_frame");
    EXPECT_EQ(binding->debugdata->debug_frame_offset, df ? df->offset : 0);
    EXPECT_EQ(binding->debugdata->debug_frame_reader != nullptr, df != nullptr);
  }
}

// Every function of the main image by its name: the value of its first entry in table order.
TEST_P(ElfOracle, SymbolByNameMatchesReadelf) {
  std::map<std::string, uint64_t> first;
  for (const OracleTable& t : oracle.main.tables)
    for (const OracleFunc& f : t.funcs) first.emplace(f.name, f.value);
  ASSERT_FALSE(first.empty());
  size_t i = 0;
  for (const auto& [name, value] : first) {
    if (i++ % GetParam().function_stride != 0) continue;
    uint64_t got = 0;
    ASSERT_EQ(elf_image_find_symbol(binding->image, name.c_str(), &got), STATUS_OK) << name;
    EXPECT_EQ(got, value) << name;
  }
  uint64_t got = 77;
  EXPECT_EQ(elf_image_find_symbol(binding->image, "no_such_symbol_anywhere", &got), STATUS_NOT_FOUND);
  EXPECT_EQ(got, 77u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ElfOracle,
                         testing::Values(FixtureCase{"libsovrek_eh.so", 1},
                                         FixtureCase{"libsovrek_debugframe.so", 1},
                                         FixtureCase{"libsovrek_mini.so", 1},
                                         FixtureCase{"libsovrek_minidf.so", 1}, FixtureCase{"sovrek_pie", 1},
                                         FixtureCase{"sovrek_exec", 1},
                                         FixtureCase{"libsovrek_prelinked.so", 1},
                                         FixtureCase{"libsovrek_oddbias.so", 1},
                                         FixtureCase{"libsovrek_large.so", 997}),
                         [](const testing::TestParamInfo<FixtureCase>& info) {
                           std::string n = info.param.file;
                           for (char& c : n)
                             if (!isalnum((unsigned char)c)) c = '_';
                           return n;
                         });

// The stripped library: its local functions are in no table of the main image, only in the decoded
// .gnu_debugdata, which is decoded once, on the first miss.
TEST(ElfDebugdataFixture, LocalFunctionsOnlyInDecodedImage) {
  Oracle oracle;
  ASSERT_TRUE(read_oracle("libsovrek_mini.so", &oracle));
  ASSERT_TRUE(oracle.has_debugdata);
  MemorySource* source = open_file_source(fixture_path("libsovrek_mini.so"));
  ASSERT_NE(source, nullptr);
  ElfBinding binding = {};
  binding.source = source;
  ASSERT_EQ(elf_image_load(&binding.image, getpid(), source, &binding.load_bias), STATUS_OK);

  size_t only_in_debugdata = 0;
  for (const OracleTable& t : oracle.debugdata.tables) {
    for (const OracleFunc& f : t.funcs) {
      if (f.size == 0 || oracle.main.function_at(f.value) != nullptr) continue;
      char* name;
      uint64_t offset;
      EXPECT_EQ(elf_image_find_function(binding.image, f.value + 1, &name, &offset), STATUS_NOT_FOUND);
      EXPECT_EQ(name, nullptr);
      elf_binding_find_function(&binding, f.value + 1, &name, &offset);
      ASSERT_NE(name, nullptr) << f.name;
      EXPECT_EQ(std::string(name), f.name);
      EXPECT_EQ(offset, 1u);
      free(name);
      ++only_in_debugdata;
    }
  }
  EXPECT_GE(only_in_debugdata, 3u);  // local_mix, local_twist, hidden_step at least
  EXPECT_EQ(binding.debugdata_tried, 1);
  ASSERT_NE(binding.debugdata, nullptr);
  EXPECT_EQ(binding.debugdata->load_bias, binding.image->load_bias);
  EXPECT_EQ(binding.debugdata->source->ops, &BUFFER_MEMORY_OPS);
  elf_binding_drop_debugdata(&binding);  // the binding ends with this test
}
