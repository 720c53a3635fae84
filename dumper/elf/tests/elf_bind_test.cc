// Binding hand-made maps over the fixture files: where the ELF header is found, the offsets recorded,
// the process-memory fallback, and the maps that are never bound.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "elf_test_util.h"

static constexpr uint64_t EMBED_OFFSET = 0x10000;  // padding before the ELF in sovrek_embedded.apk

static MapEntry make_map(uint64_t start, uint64_t end, uint64_t offset, uint16_t flags, const std::string* name) {
  MapEntry m = {};
  m.start = start;
  m.end = end;
  m.offset = offset;
  m.flags = flags;
  m.name = name ? const_cast<char*>(name->c_str()) : nullptr;
  return m;
}

static uint64_t exec_segment_offset(const Oracle& o) {
  for (const OracleSegment& s : o.main.segments)
    if (s.type == "LOAD" && s.flags.find('E') != std::string::npos) return s.offset;
  return 0;
}

// The name and offset that binding's lookup gives for vaddr, as readelf says.
static void expect_function(ElfBinding* binding, const Oracle& o, uint64_t vaddr) {
  const OracleFunc* want = o.main.function_at(vaddr);
  ASSERT_NE(want, nullptr);
  char* name;
  uint64_t offset;
  elf_binding_find_function(binding, vaddr, &name, &offset);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), want->name);
  EXPECT_EQ(offset, vaddr - want->value);
  free(name);
}

static const OracleFunc& named(const Oracle& o, const std::string& name) {
  for (const OracleTable& t : o.main.tables)
    for (const OracleFunc& f : t.funcs)
      if (f.name == name) return f;
  static OracleFunc none{0, 0, ""};
  return none;
}

class ElfBind : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(read_oracle("libsovrek_eh.so", &eh));
    exec_off = exec_segment_offset(eh);
    ASSERT_NE(exec_off, 0u) << "the fixture's code is meant to be a later segment";
  }
  Oracle eh;
  uint64_t exec_off = 0;
  std::string so = fixture_path("libsovrek_eh.so");
  std::string apk = fixture_path("sovrek_embedded.apk");
};

// Where the header is found decides elf_offset and elf_start_offset; pc translation must then give
// readelf's virtual address of the same byte.
TEST_F(ElfBind, FileLayouts) {
  struct Case {
    const char* what;
    const std::string* name;
    uint64_t offset;
    bool with_header_map;  // a read-only map of the ELF header right before this one
    uint64_t want_elf_offset, want_start_offset;
  } cases[] = {
      {"file begins with the map", &so, 0, false, 0, 0},
      {"later segment of a plain file", &so, exec_off, false, exec_off, 0},
      {"ELF inside a larger file, header in this map", &apk, EMBED_OFFSET, false, 0, EMBED_OFFSET},
      {"ELF inside a larger file, header in the map before", &apk, EMBED_OFFSET + exec_off, true,
       exec_off, EMBED_OFFSET},
  };
  const OracleFunc& f = named(eh, "fixture_middle");
  ASSERT_GT(f.size, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t start = 0x7f12340000;
    MapEntry header = make_map(start - 0x1000, start, c.offset - exec_off, MAP_READ, c.name);
    MapEntry map = make_map(start, start + 0x1000, c.offset, MAP_READ | MAP_EXEC, c.name);
    if (c.with_header_map) {
      header.next = &map;
      map.prev = &header;
    }
    ElfBinding* binding = elf_bind_map(&map, getpid());
    ASSERT_NE(binding, nullptr);
    EXPECT_EQ(binding->source->ops, &FILE_MEMORY_OPS);
    EXPECT_EQ(map.elf_offset, c.want_elf_offset);
    EXPECT_EQ(map.elf_start_offset, c.want_start_offset);
    EXPECT_EQ(map.elf, binding);
    EXPECT_EQ(elf_bind_map(&map, getpid()), binding);  // cached
    EXPECT_STREQ(elf_image_soname(binding->image), "libsovrek_eh.so");

    // The absolute pc of the function's middle byte, as this map shows it.
    uint64_t file_off = f.value + f.size / 2 - eh.main.load_bias();  // ELF file offset of that byte
    uint64_t pc = start + (file_off - c.want_elf_offset);
    uint64_t rel = elf_map_relative_pc(&map, pc, getpid());
    EXPECT_EQ(rel, f.value + f.size / 2);
    expect_function(binding, eh, rel);
    // The section headers lie past the map's 4 KiB, yet the symbol tables were found.
    EXPECT_NE(binding->image->symbol_tables, nullptr);
  }
}

// A header in the previous map counts only for a read-only map of the same file below this offset.
TEST_F(ElfBind, PreviousMapMustQualify) {
  struct Case {
    const char* what;
    uint16_t prev_flags;
    bool same_name;
  } cases[] = {
      {"previous map is executable", MAP_READ | MAP_EXEC, true},
      {"previous map is writable", MAP_READ | MAP_WRITE, true},
      {"previous map names another file", MAP_READ, false},
  };
  std::string other = so;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Addresses that this process cannot read, so the memory fallback cannot bind them either.
    MapEntry header = make_map(0x1000, 0x2000, EMBED_OFFSET, c.prev_flags, c.same_name ? &apk : &other);
    MapEntry map = make_map(0x2000, 0x3000, EMBED_OFFSET + exec_off, MAP_READ | MAP_EXEC, &apk);
    map.prev = &header;
    EXPECT_EQ(elf_bind_map(&map, getpid()), nullptr);
    EXPECT_EQ(map.elf_tried, 1);
    EXPECT_EQ(map.elf_offset, 0u);
    EXPECT_EQ(map.elf_start_offset, 0u);
  }
}

// Maps that are never opened, and pc translation for them.
TEST_F(ElfBind, MapsThatAreNeverBound) {
  std::string dev = "/dev/zero";
  std::string missing = "/nonexistent/libsovrek_missing.so";
  struct Case {
    const char* what;
    MapEntry map;
  } cases[] = {
      {"device map", make_map(0x10000, 0x11000, 0, MAP_READ | MAP_DEVICE, &dev)},
      {"device map named like a library", make_map(0x10000, 0x11000, 0, MAP_READ | MAP_DEVICE, &so)},
      {"end equal to start", make_map(0x10000, 0x10000, 0, MAP_READ, &so)},
      {"end below start", make_map(0x11000, 0x10000, 0, MAP_READ, &so)},
      {"missing file, map not readable", make_map(0x10000, 0x11000, 0, MAP_EXEC, &missing)},
      {"anonymous map, not readable", make_map(0x10000, 0x11000, 0, 0, nullptr)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(elf_bind_map(&c.map, getpid()), nullptr);
    EXPECT_EQ(c.map.elf_tried, 1);
    EXPECT_EQ(elf_map_relative_pc(&c.map, c.map.start + 0x123, getpid()), 0x123u);
  }
}

// A failed attempt is final: the file appearing later does not make a second call open it.
TEST_F(ElfBind, FailedAttemptIsNotRepeated) {
  char dir[] = "/tmp/elf_bind_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/libsovrek_late.so";
  MapEntry map = make_map(0x1000, 0x2000, 0, MAP_EXEC, &path);
  EXPECT_EQ(elf_bind_map(&map, getpid()), nullptr);
  ASSERT_EQ(link(so.c_str(), path.c_str()), 0);
  EXPECT_EQ(elf_bind_map(&map, getpid()), nullptr);
  EXPECT_EQ(elf_map_relative_pc(&map, 0x1010, getpid()), 0x10u);
  unlink(path.c_str());
  rmdir(dir);
}

// Every map's relative pc is readelf's virtual address, whatever the image's bias.
TEST(ElfBindBias, RelativePcIsTheVirtualAddress) {
  for (const char* file : {"libsovrek_eh.so", "libsovrek_prelinked.so", "libsovrek_oddbias.so", "sovrek_exec",
                           "sovrek_pie"}) {
    SCOPED_TRACE(file);
    Oracle o;
    ASSERT_TRUE(read_oracle(file, &o));
    std::string path = fixture_path(file);
    uint64_t off = exec_segment_offset(o);
    const OracleSegment* text = nullptr;
    for (const OracleSegment& s : o.main.segments)
      if (s.type == "LOAD" && s.flags.find('E') != std::string::npos && text == nullptr) text = &s;
    ASSERT_NE(text, nullptr);
    const uint64_t start = 0x7fab000000;
    // The executable map as the loader makes it: page-aligned, at the segment's page-aligned offset.
    uint64_t map_off = off & ~0xfffull;
    MapEntry map = make_map(start, start + 0x10000, map_off, MAP_READ | MAP_EXEC, &path);
    ElfBinding* binding = elf_bind_map(&map, getpid());
    ASSERT_NE(binding, nullptr);
    EXPECT_EQ(binding->load_bias, o.main.load_bias());
    uint64_t byte = text->offset + 0x10;  // some byte of the code, by file offset
    uint64_t pc = start + (byte - map_off);
    EXPECT_EQ(elf_map_relative_pc(&map, pc, getpid()), text->vaddr + 0x10);
  }
}

// Without a usable file the image is read from the process: here this test process, with the fixture
// mapped into it and a map whose name cannot be opened.
class ElfBindMemory : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(read_oracle("libsovrek_eh.so", &eh));
    int fd = open(fixture_path("libsovrek_eh.so").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    size = (uint64_t)st.st_size;
    base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    ASSERT_NE(base, MAP_FAILED);
    uint8_t probe[4];
    if (remote_read(getpid(), (uint64_t)base, probe, sizeof probe) != sizeof probe)
      GTEST_SKIP() << "this process's memory cannot be read (no process_vm_readv or ptrace here)";
  }
  void TearDown() override {
    if (base != MAP_FAILED) munmap(base, size);
  }
  Oracle eh;
  uint64_t size = 0;
  void* base = MAP_FAILED;
  std::string bogus = "/nonexistent/deleted/libsovrek_eh.so";
};

TEST_F(ElfBindMemory, UnreadableFileFallsBackToProcessMemory) {
  const uint64_t start = (uint64_t)base;
  for (const std::string* name : {(const std::string*)&bogus, (const std::string*)nullptr}) {
    SCOPED_TRACE(name ? "unopenable file" : "anonymous map");
    MapEntry map = make_map(start, start + size, 0, MAP_READ, name);
    ElfBinding* binding = elf_bind_map(&map, getpid());
    ASSERT_NE(binding, nullptr);
    EXPECT_EQ(binding->source->ops, &REMOTE_MEMORY_OPS);
    EXPECT_EQ(binding->pid, getpid());
    EXPECT_EQ(map.elf_offset, 0u);
    EXPECT_STREQ(elf_image_soname(binding->image), "libsovrek_eh.so");
    const OracleFunc& f = named(eh, "fixture_leaf");
    expect_function(binding, eh, f.value + 4);
    EXPECT_EQ(elf_map_relative_pc(&map, start + f.value + 4, getpid()), f.value + 4);
  }
}

// Read from memory, an image reaches only its own map: section headers past the end are lost, but
// the header and program headers still make an image.
TEST_F(ElfBindMemory, MemoryImageEndsWithItsMap) {
  const uint64_t start = (uint64_t)base;
  MapEntry map = make_map(start, start + 0x1000, 0, MAP_READ, &bogus);
  ElfBinding* binding = elf_bind_map(&map, getpid());
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->image->symbol_tables, nullptr);
  EXPECT_EQ(binding->image->build_id_offset, 0u);
  char* name;
  uint64_t offset;
  elf_binding_find_function(binding, named(eh, "fixture_leaf").value, &name, &offset);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(binding->debugdata_tried, 1);

  // A map of the same bytes that does not begin with the header cannot be bound from memory.
  MapEntry later = make_map(start + 0x1000, start + size, 0x1000, MAP_READ, &bogus);
  EXPECT_EQ(elf_bind_map(&later, getpid()), nullptr);
}

// A map whose name is not an absolute path is no file: a file of that name in the dumper's working
// directory, here a valid ELF, must not be taken for it. The map's own bytes are no ELF.
TEST(ElfBindNames, OnlyAbsolutePathsAreFiles) {
  char dir[] = "/tmp/sovrek_bind_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  char old_dir[4096];
  ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  const std::string names[] = {"[heap]", "[anon:scudo]", "relative.so"};
  std::vector<uint8_t> zeros(0x4000, 0);
  const uint64_t start = (uint64_t)(uintptr_t)zeros.data();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(system(("cp '" + fixture_path("libsovrek_eh.so") + "' '" + name + "'").c_str()), 0);
    MapEntry map = make_map(start, start + zeros.size(), 0, MAP_READ, &name);
    EXPECT_EQ(elf_bind_map(&map, getpid()), nullptr);
    unlink(name.c_str());
  }
  // The same file by its absolute path is bound.
  const std::string absolute = fixture_path("libsovrek_eh.so");
  MapEntry map = make_map(0x7fab000000, 0x7fab010000, 0, MAP_READ, &absolute);
  EXPECT_NE(elf_bind_map(&map, getpid()), nullptr);
  ASSERT_EQ(chdir(old_dir), 0);
  rmdir(dir);
}

// A FIFO where the map's file was must not block the dump: the file attempt fails at once.
TEST(ElfBindFifo, FifoInPlaceOfTheFileDoesNotBlock) {
  char dir[] = "/tmp/elf_fifo_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/libsovrek_fifo.so";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  MapEntry map = make_map(0x1000, 0x2000, 0, MAP_EXEC, &path);
  alarm(5);  // a blocking open would end the test here instead of hanging it
  EXPECT_EQ(elf_bind_map(&map, getpid()), nullptr);
  alarm(0);
  unlink(path.c_str());
  rmdir(dir);
}
