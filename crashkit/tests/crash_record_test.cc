// The block must match the dumper's reader byte for byte; these tests pin every field to its
// wire offset independently of the encoder's own constants where that matters.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "crash_record.h"

#if defined(__aarch64__)
#include <signal.h>
#include <stddef.h>
#include <ucontext.h>
#endif

namespace {

uint64_t load(const std::vector<uint8_t>& b, size_t off, size_t size) {
  uint64_t v = 0;
  for (size_t i = 0; i < size; i++) v |= (uint64_t)b[off + i] << (8 * i);
  return v;
}

struct Filled {
  uint8_t siginfo[CC_SIGINFO_SIZE];
  uint8_t ucontext[CC_UCONTEXT_SIZE];
  CrashRecordFields f = {};
  std::vector<uint8_t> out = std::vector<uint8_t>(CC_BLOCK_SIZE, 0xee);

  Filled() {
    for (size_t i = 0; i < sizeof(siginfo); i++) siginfo[i] = (uint8_t)(i * 7 + 1);
    for (size_t i = 0; i < sizeof(ucontext); i++) ucontext[i] = (uint8_t)(i * 13 + 5);
    f.crashed_tid = 0x11223344;
    f.siginfo = siginfo;
    f.ucontext = ucontext;
    f.crash_time_us = 0x0102030405060708ull;
    f.api_level = 29;
    f.pid = 4242;
    f.start_time_us = 0x1112131415161718ull;
    f.utc_offset_s = -3600;
    for (int i = 0; i < (int)CC_OPTION_COUNT; i++) f.options[i] = 100 + i;
    f.options[CC_OPT_ALL_THREADS_MAX] = -1;
    for (int i = 0; i < (int)CC_STRING_COUNT; i++) f.string_lengths[i] = 0x1000 + (uint64_t)i;
  }
  void encode() { crash_record_encode(&f, out.data()); }
};

TEST(CrashRecord, ScalarFieldsSitAtTheirWireOffsets) {
  Filled t;
  t.encode();
  // Offsets written out as numbers on purpose: they are the reader's contract.
  struct Case {
    size_t offset, size;
    uint64_t expected;
  } cases[] = {
      {0, 4, 0x11223344},
      {4704, 8, 0x0102030405060708ull},
      {4712, 4, 29},
      {4716, 4, 4242},
      {4720, 8, 0x1112131415161718ull},
      {4728, 8, (uint64_t)(int64_t)-3600},
      {4748, 4, 100},  // dump_elf_hash
      {4752, 4, 101},  // dump_map
      {4756, 4, 102},  // dump_fds
      {4760, 4, 103},  // spare_option
      {4764, 4, 104},  // dump_all_threads
      {4768, 4, 0xffffffffu},  // all_threads_max
  };
  for (const Case& c : cases) EXPECT_EQ(load(t.out, c.offset, c.size), c.expected) << "offset " << c.offset;
  for (int i = 0; i < (int)CC_STRING_COUNT; i++)
    EXPECT_EQ(load(t.out, 4776 + 8 * (size_t)i, 8), 0x1000u + (uint64_t)i) << "length of string " << i + 1;
}

TEST(CrashRecord, SignalDataIsCopiedWholeAndPaddingIsZero) {
  Filled t;
  t.encode();
  EXPECT_EQ(0, memcmp(t.out.data() + 8, t.siginfo, 128));
  EXPECT_EQ(0, memcmp(t.out.data() + 144, t.ucontext, 4560));
  struct Gap {
    size_t from, to;
  } gaps[] = {{4, 8}, {136, 144}, {4736, 4748}, {4772, 4776}};
  for (const Gap& g : gaps) {
    for (size_t i = g.from; i < g.to; i++) EXPECT_EQ(t.out[i], 0) << "byte " << i;
  }
}

TEST(CrashRecord, MissingSignalDataEncodesAsZeros) {
  Filled t;
  t.f.siginfo = nullptr;
  t.f.ucontext = nullptr;
  t.encode();
  for (size_t i = 8; i < 4704; i++) ASSERT_EQ(t.out[i], 0) << "byte " << i;
  EXPECT_EQ(load(t.out, 4716, 4), 4242u);
}

TEST(CrashRecord, UcontextRegistersLandWhereTheDumperReadsThem) {
  Filled t;
  memset(t.ucontext, 0, sizeof(t.ucontext));
  for (int r = 0; r < 31; r++) crash_record_store_le64(t.ucontext + UCONTEXT_OFF_REGS + 8 * r, 0xa000 + (uint64_t)r);
  crash_record_store_le64(t.ucontext + UCONTEXT_OFF_SP, 0x5b);
  crash_record_store_le64(t.ucontext + UCONTEXT_OFF_PC, 0x9c);
  t.encode();
  // x0..x30 at ucontext bytes 184..431, sp 432, pc 440; the ucontext starts at block byte 144.
  EXPECT_EQ(load(t.out, 144 + 184, 8), 0xa000u);
  EXPECT_EQ(load(t.out, 144 + 184 + 30 * 8, 8), 0xa000u + 30);
  EXPECT_EQ(load(t.out, 144 + 432, 8), 0x5bu);
  EXPECT_EQ(load(t.out, 144 + 440, 8), 0x9cu);
}

#if defined(__aarch64__)
// The handler copies the libc's siginfo_t and ucontext_t as raw bytes; that is only right
// while they have the kernel's arm64 layout.
TEST(CrashRecord, LibcSignalTypesHaveTheKernelLayout) {
  EXPECT_EQ(sizeof(siginfo_t), (size_t)CC_SIGINFO_SIZE);
  EXPECT_EQ(sizeof(ucontext_t), (size_t)CC_UCONTEXT_SIZE);
  EXPECT_EQ(offsetof(ucontext_t, uc_mcontext.regs), (size_t)UCONTEXT_OFF_REGS);
  EXPECT_EQ(offsetof(ucontext_t, uc_mcontext.sp), (size_t)UCONTEXT_OFF_SP);
  EXPECT_EQ(offsetof(ucontext_t, uc_mcontext.pc), (size_t)UCONTEXT_OFF_PC);
  EXPECT_EQ(offsetof(siginfo_t, si_code), 8u);
  EXPECT_EQ(offsetof(siginfo_t, si_addr), 16u);
}
#endif

}  // namespace
