// Memory near the registers (spare_option bit 3) over this test process's own memory: which
// registers get a block, where each block starts, what a short read, an unreadable start and a
// tagged pointer give, and that the bytes and their lines are what the memory holds.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "record/extensions.h"
#include "record/record.h"
#include "record_fixtures.h"

namespace {

constexpr uint64_t PAGE = 4096;

// Pages of this process, one after the other: A readable, B PROT_NONE, C and D readable, with
// nothing mapped before A and after D.
struct NearProcess {
  uint8_t* region = nullptr;  // six pages; the first and the last are unmapped again
  FakeMaps maps{getpid()};
  ThreadRecord crashed{};
  ProcessSnapshot snapshot{};

  NearProcess() {
    void* six = mmap(nullptr, 6 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (six == MAP_FAILED) abort();
    region = static_cast<uint8_t*>(six);
    munmap(region, PAGE);
    munmap(region + 5 * PAGE, PAGE);
    // Text and binary in turn, so that the character column shows both kinds.
    for (uint64_t i = 0; i < 4 * PAGE; ++i) {
      region[PAGE + i] = static_cast<uint8_t>(i % 3 == 0 ? 'a' + i % 26 : i * 7);
    }
    mprotect(region + 2 * PAGE, PAGE, PROT_NONE);
    maps.add(a(), b(), MAP_READ | MAP_WRITE, "[anon:heap\nforged line]");
    maps.add(b(), c(), 0, "");
    maps.add(c(), d(), MAP_READ | MAP_WRITE, nullptr);
    maps.add(d(), d_end(), MAP_READ | MAP_WRITE, "/data/local/tmp/near.bin");
    crashed.tid = crashed.pid = getpid();
    crashed.state = THREAD_READY;
    snapshot.pid = getpid();
    snapshot.crashed_tid = getpid();
    snapshot.threads = snapshot.threads_last = &crashed;
    snapshot.thread_count = 1;
    snapshot.maps = &maps.list;
  }
  ~NearProcess() { munmap(region + PAGE, 4 * PAGE); }
  uint64_t a() const { return reinterpret_cast<uintptr_t>(region) + PAGE; }
  uint64_t b() const { return a() + PAGE; }
  uint64_t c() const { return a() + 2 * PAGE; }
  uint64_t d() const { return a() + 3 * PAGE; }
  uint64_t d_end() const { return a() + 4 * PAGE; }
  MapEntry* map(int i) {
    MapEntry* m = maps.list.first;
    while (i-- > 0) m = m->next;
    return m;
  }
  void clear() {
    for (uint64_t& value : crashed.regs.r) value = 0;
  }
  // The section before any read has settled the read method (each window read on its own) and
  // after process_vm_readv is settled on (the windows read together): the same text.
  std::string section() {
    std::string texts[2];
    for (std::string& text : texts) {
      if (&text == &texts[0]) {
        remote_read_reset_method_for_testing();
      } else {
        uint8_t byte;
        EXPECT_EQ(remote_read(getpid(), a(), &byte, 1), 1u);
        EXPECT_EQ(remote_read_method(), REMOTE_METHOD_VM);
      }
      Capture out;
      EXPECT_EQ(write_memory_near(&snapshot, &crashed.regs, out.fd), STATUS_OK);
      text = out.text();
    }
    EXPECT_EQ(texts[0], texts[1]) << "read alone and read together";
    return texts[1];
  }
};

std::string hex16(uint64_t value) {
  char text[17];
  snprintf(text, sizeof text, "%016lx", (unsigned long)value);
  return text;
}

// The block as the format describes it, from bytes copied here: printf for the words, the
// characters byte by byte.
std::string block(const char* name, const char* map, uint64_t from, uint64_t length) {
  std::string out = std::string("memory near ") + name + (map != nullptr ? std::string(" (") + map + ")" : "") + ":\n";
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(from));
  for (uint64_t at = 0; at < length; at += 16) {
    char text[128];
    uint64_t first, second;
    memcpy(&first, bytes + at, 8);
    memcpy(&second, bytes + at + 8, 8);
    snprintf(text, sizeof text, "    %016lx %016lx %016lx  ", (unsigned long)(from + at),
             (unsigned long)first, (unsigned long)second);
    out += text;
    for (uint64_t i = 0; i < 16; ++i) {
      const uint8_t byte = bytes[at + i];
      out += byte >= 0x20 && byte <= 0x7e ? static_cast<char>(byte) : '.';
    }
    out += "\n";
  }
  return out + "\n";
}

TEST(MemoryNear, BlocksOfTheReadableRegistersInRegisterOrder) {
  SKIP_WITHOUT_SELF_READS();
  NearProcess p;
  uint64_t* r = p.crashed.regs.r;
  const char* heap = "[anon:heap\\012forged line]";
  r[0] = p.a() + 0x108;                     // from 32 bytes below 0x100
  r[1] = 5;                                 // a small number: nothing mapped there
  r[2] = (0xb4ull << 56) | (p.a() + 0x47);  // a tagged pointer: the tag is no part of it
  r[3] = p.d_end() - 8;                     // 8 bytes before an unmapped page: a short read
  r[4] = p.c() - 64;                        // in the PROT_NONE page: from the readable one after it
  r[5] = p.b() + 0x10;                      // in PROT_NONE, right after the readable page
  r[6] = 4130;                              // from 4128 on, 32 bytes before the value: unmapped
  r[7] = UINT64_MAX;                        // nothing there, and the window ends past 2^56
  r[8] = p.a() + 0x10;                      // 32 bytes below lie before the mapping
  r[REG_LR] = p.d() - 256 + 32;             // the window ends where C ends
  r[REG_SP] = p.c() + 0x800;
  r[REG_PC] = p.d() - 64;                   // the read goes on from C into D
  EXPECT_EQ(p.section(), block("x0", heap, p.a() + 0xe0, 256) +
                             block("x2", heap, p.a() + 0x20, 256) +
                             block("x3", "/data/local/tmp/near.bin", p.d_end() - 48, 48) +
                             block("x4", nullptr, p.c(), 256 - 96) +
                             block("x5", nullptr, p.b() - 16, 16) +
                             block("x8", heap, p.a(), 256 - 16) +
                             block("lr", nullptr, p.d() - 256, 256) +
                             block("sp", nullptr, p.c() + 0x7e0, 256) +
                             block("pc", nullptr, p.d() - 96, 256));
}

// Where the maps say memory is readable the windows are read together; where they are wrong, or
// missing, each window is read on its own by the rule, and the blocks are the same.
TEST(MemoryNear, MapsThatAreWrongOrMissingGiveTheSameBytes) {
  SKIP_WITHOUT_SELF_READS();
  NearProcess p;
  uint64_t* r = p.crashed.regs.r;
  r[0] = p.a() + 0x108;
  r[3] = p.d_end() - 8;
  r[4] = p.c() - 64;
  r[5] = p.b() + 0x10;
  r[REG_SP] = p.c() + 0x800;
  const std::string truth = p.section();
  ASSERT_NE(truth.find("memory near x4:\n    " + hex16(p.c())), std::string::npos) << truth;
  p.map(1)->flags = MAP_READ;  // B is PROT_NONE, the maps say readable
  EXPECT_EQ(p.section(), truth);
  p.map(1)->flags = 0;
  p.map(3)->end = p.d_end() + PAGE;  // D seems to go on past its end
  EXPECT_EQ(p.section(), truth);
  // Without maps the blocks lose their map names, nothing else.
  p.snapshot.maps = nullptr;
  std::string nameless = truth;
  for (const char* name : {" ([anon:heap\\012forged line])", " (/data/local/tmp/near.bin)"}) {
    for (size_t at; (at = nameless.find(name)) != std::string::npos;) nameless.erase(at, strlen(name));
  }
  EXPECT_EQ(p.section(), nameless);
}

// A read never starts in device memory, nor runs on into it.
TEST(MemoryNear, DeviceMapsAreNotRead) {
  SKIP_WITHOUT_SELF_READS();
  NearProcess p;
  uint64_t* r = p.crashed.regs.r;
  p.map(3)->flags |= MAP_DEVICE;  // D
  r[0] = p.d() + 0x100;           // inside it
  r[1] = p.d() - 64;              // in C: the read stops where D begins
  EXPECT_EQ(p.section(), block("x1", nullptr, p.d() - 96, 96));
  p.map(3)->flags = MAP_READ | MAP_WRITE;
  p.map(2)->flags |= MAP_DEVICE;  // C
  p.clear();
  r[0] = p.c() - 64;              // in B: the retry from the next page would read C
  r[1] = p.d() + 0x100;
  EXPECT_EQ(p.section(), block("x1", "/data/local/tmp/near.bin", p.d() + 0xe0, 256));
}

// With the bit the blocks follow the stack section and its empty line; without it nothing changes.
TEST(MemoryNear, BlocksFollowTheStackOnlyWithTheBit) {
  SKIP_WITHOUT_SELF_READS();
  NearProcess p;
  p.crashed.regs.r[0] = p.a() + 0x108;
  p.snapshot.signal = make_signal(11, 1, 0);
  // The memory is read from this process; the /proc files of no process cannot differ.
  p.snapshot.read_pid = getpid();
  p.snapshot.pid = 2147483000;
  auto record = [&](int32_t spare) {
    Capture out;
    RecordOptions options = record_options(spare);
    options.dump_map = 1;
    EXPECT_EQ(write_record(&p.snapshot, out.fd, &options), STATUS_OK);
    return out.text();
  };
  const std::string plain = record(0);
  const size_t map_at = plain.find("memory map:\n");
  ASSERT_NE(map_at, std::string::npos);
  ASSERT_NE(plain.rfind("stack:\n", map_at), std::string::npos);
  const std::string blocks = block("x0", "[anon:heap\\012forged line]", p.a() + 0xe0, 256);
  EXPECT_EQ(record(8), plain.substr(0, map_at) + blocks + plain.substr(map_at));
  EXPECT_EQ(record(0x80), plain);
}

}  // namespace
