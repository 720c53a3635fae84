// What a symbol lookup may cost: an image can claim 65,535 symbol tables of any size, and every
// lookup would read all of them. Identical tables count once, distinct ones are kept up to a
// ceiling, and the entries read are bounded per lookup and per image, with one warning.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include "elf_test_util.h"
#include "elf/elf.h"

namespace {

constexpr uint64_t SYM = 24;
constexpr uint64_t SHDR = 64;
const char* const BUDGET_WARNING = "ELF: symbol lookup stopped";
const char* const TABLES_WARNING = "ELF: more than 16 symbol tables";

// An image with one .symtab: entry 0, "early" covering 0x100, `filler` empty entries, "late"
// covering 0x200. The table's section header is the last one.
struct Image {
  TinyElf elf;
  size_t symtab = 0;
  uint64_t entries = 0;  // in the table, entry 0 included
};

Image make_image(uint64_t filler) {
  Image i;
  i.elf.add_section({".text", 1, 0x100, std::vector<uint8_t>(0x200, 0)});
  i.symtab = i.elf.add_symtab(".symtab", 2, {{"early", 2, 1, 0x100, 0x10}, {"late", 2, 1, 0x200, 0x10}});
  std::vector<uint8_t>& data = i.elf.sections[i.symtab - 1].data;
  data.insert(data.begin() + 2 * SYM, filler * SYM, 0);
  i.entries = filler + 3;
  i.elf.phdrs = {{1, 5, 0, 0, 0x1000}};
  i.elf.build();
  return i;
}

// Appends `copies` more section headers, each the table's header with `change` applied to copy k.
template <typename Change>
void add_headers(Image* i, uint64_t copies, Change change) {
  std::vector<uint8_t>& b = i->elf.bytes;
  const size_t original = i->elf.shdr(i->symtab);
  const std::vector<uint8_t> header(b.begin() + original, b.begin() + original + SHDR);
  const uint64_t count = b.size() - i->elf.shoff;  // headers end the file
  ASSERT_EQ(count % SHDR, 0u);
  ASSERT_LE(count / SHDR + copies, 65535u);
  for (uint64_t k = 0; k < copies; ++k) {
    const size_t at = b.size();
    b.insert(b.end(), header.begin(), header.end());
    change(b, at, k);
  }
  put_le(b, 60, count / SHDR + copies, 2);
}

ElfImage* load(const std::vector<uint8_t>& bytes) {
  ElfImage* image = nullptr;
  EXPECT_EQ(elf_image_load(&image, 7, bytes_source(bytes), nullptr), STATUS_OK);
  return image;
}

void release(ElfImage* image) { elf_image_free(image, true); }

size_t table_count(const ElfImage* image) {
  size_t n = 0;
  for (const ElfSymbolTable* t = image->symbol_tables; t != nullptr; t = t->next) ++n;
  return n;
}

std::string lookup(ElfImage* image, uint64_t address) {
  char* name = nullptr;
  uint64_t offset = 0;
  if (elf_image_find_function(image, address, &name, &offset) != STATUS_OK) return "";
  std::string out = name;
  free(name);
  return out;
}

int occurrences(const std::string& log, const char* text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The hostile shape: every extra header repeats the table with a giant size, so that each one reaches
// the end of the file. Read once, a miss costs the entries up to the end of the file, not 65,535 times
// as many.
TEST(ElfSymbolBudget, IdenticalTablesAreReadOnce) {
  Image i = make_image(0);
  put_le(i.elf.bytes, i.elf.shdr(i.symtab) + 32, 1ull << 62, 8);
  add_headers(&i, 65535 - (i.elf.sections.size() + 2), [](std::vector<uint8_t>&, size_t, uint64_t) {});
  ElfImage* image = load(i.elf.bytes);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(table_count(image), 1u);
  EXPECT_EQ(lookup(image, 0x200), "late");
  const uint64_t before = image->symbol_entries_read;
  EXPECT_EQ(lookup(image, 0x900), "");
  const uint64_t to_end = (i.elf.bytes.size() - i.elf.section_offsets[i.symtab] - SYM) / SYM + 1;
  EXPECT_EQ(image->symbol_entries_read - before, to_end);
  release(image);
}

// Distinct tables (here each starting one entry later) are kept up to the ceiling, with one warning.
TEST(ElfSymbolBudget, DistinctTablesUpToTheCeiling) {
  struct Case {
    uint64_t extra;
    size_t kept;
    int warnings;
  } cases[] = {{ELF_MAX_SYMBOL_TABLES - 1, ELF_MAX_SYMBOL_TABLES, 0},
               {ELF_MAX_SYMBOL_TABLES, ELF_MAX_SYMBOL_TABLES, 1},
               {1000, ELF_MAX_SYMBOL_TABLES, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Image i = make_image(64);
    add_headers(&i, c.extra, [](std::vector<uint8_t>& b, size_t at, uint64_t k) {
      put_le(b, at + 24, load_le64(&b[at + 24]) + SYM * (k + 1), 8);
      put_le(b, at + 32, load_le64(&b[at + 32]) - SYM * (k + 1), 8);
    });
    testing::internal::CaptureStderr();
    ElfImage* image = load(i.elf.bytes);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(table_count(image), c.kept);
    EXPECT_EQ(occurrences(log, TABLES_WARNING), c.warnings) << log;
    // The first table is the whole one: both names are found in it.
    EXPECT_EQ(lookup(image, 0x100), "early");
    EXPECT_EQ(lookup(image, 0x200), "late");
    release(image);
  }
}

// One lookup reads at most ELF_SYMBOL_LOOKUP_BUDGET entries. When that runs out it finds nothing,
// warns once, and the image gives no more names: each later lookup would cost as much again.
TEST(ElfSymbolBudget, EntriesPerLookup) {
  struct Case {
    const char* what;
    uint64_t entries;
    bool late_found;
  } cases[] = {
      {"the last entry within the budget", ELF_SYMBOL_LOOKUP_BUDGET, true},
      {"one entry past the budget", ELF_SYMBOL_LOOKUP_BUDGET + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image i = make_image(c.entries - 3);
    ElfImage* image = load(i.elf.bytes);
    ASSERT_NE(image, nullptr);
    testing::internal::CaptureStderr();
    const std::string late = lookup(image, 0x200);
    const std::string early = lookup(image, 0x100);
    uint64_t value = 0;
    const StatusCode by_name = elf_image_find_symbol(image, "early", &value);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(late, c.late_found ? "late" : "");
    EXPECT_EQ(early, c.late_found ? "early" : "");
    EXPECT_EQ(by_name, c.late_found ? STATUS_OK : STATUS_NOT_FOUND);
    EXPECT_EQ(occurrences(log, BUDGET_WARNING), c.late_found ? 0 : 1) << log;
    if (!c.late_found) {
      EXPECT_EQ(image->symbol_entries_read, ELF_SYMBOL_LOOKUP_BUDGET);
    }
    release(image);
  }
}

// A name remembered before the image's budget ran out is not given afterwards either: from the
// warning on, the image gives no more names, whether a scan or the memory of one would find them.
TEST(ElfSymbolBudget, RememberedNamesEndWithTheBudget) {
  const uint64_t entries = ELF_SYMBOL_LOOKUP_BUDGET - 1000;
  Image i = make_image(entries - 3);
  ElfBinding binding = {};
  binding.image = load(i.elf.bytes);
  ASSERT_NE(binding.image, nullptr);
  binding.source = binding.image->source;
  binding.debugdata_tried = 1;
  binding.lookup_key = UINT64_MAX - 100;  // far from the keys elf_bind_map hands out
  auto find = [&](uint64_t address) {
    char* name = nullptr;
    uint64_t offset = 0;
    elf_binding_find_function(&binding, address, &name, &offset);
    std::string out = name != nullptr ? name : "";
    free(name);
    return out;
  };
  EXPECT_EQ(find(0x100), "early");
  EXPECT_EQ(find(0x100), "early");
  testing::internal::CaptureStderr();
  // Misses at distinct addresses, each a scan of the whole table, until the image's budget is spent.
  for (uint64_t n = 0; n <= ELF_SYMBOL_IMAGE_BUDGET / entries; ++n) EXPECT_EQ(find(0x900 + 4 * n), "");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(occurrences(log, BUDGET_WARNING), 1) << log;
  EXPECT_EQ(find(0x100), "");
  EXPECT_EQ(find(0x100), "");
  release(binding.image);
}

// qemu-user has no process_vm_readv: a source over this process's own memory needs a real kernel.
bool under_qemu_user() {
  char byte = 0, copy = 0;
  struct iovec local = {&copy, 1}, remote = {&byte, 1};
  errno = 0;
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) < 0 && errno == ENOSYS;
}

void spend_the_image_budget(ElfImage* image, uint64_t entries, uint64_t budget) {
  ASSERT_NE(image, nullptr);
  const uint64_t whole = budget / entries;
  testing::internal::CaptureStderr();
  uint64_t found = 0;
  for (uint64_t n = 0; n < whole + 3; ++n) found += lookup(image, 0x200) == "late";
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(found, whole);
  EXPECT_EQ(image->symbol_entries_read, budget);
  EXPECT_EQ(occurrences(log, BUDGET_WARNING), 1) << log;
}

// All lookups of one image together read at most ELF_SYMBOL_IMAGE_BUDGET entries: lookups that each
// stay within their own budget stop once the image's is spent.
TEST(ElfSymbolBudget, EntriesPerImage) {
  const uint64_t entries = ELF_SYMBOL_LOOKUP_BUDGET - 1000;
  Image i = make_image(entries - 3);
  ElfImage* image = load(i.elf.bytes);
  spend_the_image_budget(image, entries, ELF_SYMBOL_IMAGE_BUDGET);
  release(image);
}

// An image read from the crashed process pays a read of the process per chunk of entries: its budget
// is smaller.
TEST(ElfSymbolBudget, EntriesPerImageReadFromTheProcess) {
  if (under_qemu_user()) GTEST_SKIP() << "qemu-user: no process_vm_readv";
  const uint64_t entries = 300000;
  Image i = make_image(entries - 3);
  MemorySource* source = remote_memory_create(getpid(), (uint64_t)(uintptr_t)i.elf.bytes.data(), i.elf.bytes.size());
  ASSERT_NE(source, nullptr);
  ElfImage* image = nullptr;
  ASSERT_EQ(elf_image_load(&image, getpid(), source, nullptr), STATUS_OK);
  spend_the_image_budget(image, entries, ELF_SYMBOL_PROCESS_IMAGE_BUDGET);
  release(image);
}

}  // namespace
