// The stepping loop over hand-made maps and images: the "crashed process" is this test process,
// whose memory holds the stacks and signal frames the steps read.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cfi/cfi.h"
#include "cfi/dwarf.h"
#include "common/tests/fake_clock.h"
#include "elf/tests/fake_binding.h"
#include "memory/tests/self_reads.h"
#include "unwind/unwind.h"

namespace {

constexpr uint64_t LIB = 0x7000000000;  // never executed: only an address range
constexpr uint64_t TRAMPOLINE = 0x1000;
constexpr uint64_t LEAF = 0x2000;
constexpr uint64_t CALLER = 0x3000;
constexpr uint64_t CALLER_CFI_END = 0x3010;  // CFI of the caller covers [0x3000, 0x3010) only
constexpr uint64_t SIGRETURN_INSNS = 0xd4000001d2801168ULL;

// A .debug_frame section: one CIE (code align 1, data align -8, return address x30, CFA = sp) and
// FDEs whose instructions the test writes.
struct DebugFrame {
  ByteWriter w;
  const std::vector<uint8_t>& bytes = w.b;
  DebugFrame() {
    // CIE id, version 1, no augmentation, code align 1, data align -8, return address x30
    const std::vector<uint8_t> body = {0xff, 0xff, 0xff, 0xff, 1, 0, 1, 0x78, 30,
                                       DW_CFA_def_cfa, 31, 0};
    w.u32(body.size()).bytes(body);
  }
  void fde(uint64_t begin, uint64_t end, const std::vector<uint8_t>& instructions) {
    w.u32(4 + 8 + 8 + instructions.size()).u32(0).u64(begin).u64(end - begin).bytes(instructions);
  }
};

// DW_CFA_def_cfa_offset n; DW_CFA_offset r at CFA - 8k.
std::vector<uint8_t> cfa_offset(uint64_t n) {
  return ByteWriter().u8(DW_CFA_def_cfa_offset).uleb(n).b;
}
std::vector<uint8_t> saved_at(uint8_t reg, uint64_t k) {
  return ByteWriter().u8(DW_CFA_offset | reg).uleb(k).b;
}
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

CfiReader* make_reader(const DebugFrame& section) {
  uint8_t* data = static_cast<uint8_t*>(malloc(section.bytes.size()));
  memcpy(data, section.bytes.data(), section.bytes.size());
  MemorySource* source = buffer_memory_create(data, section.bytes.size());
  CfiReader* reader = nullptr;
  cfi_reader_create(&reader, source, getpid(), 0, 0, 0, section.bytes.size(), CFI_DEBUG_FRAME);
  return reader;
}

struct Library {
  FakeMaps maps{getpid()};
  ElfBinding* binding;
  MapEntry* map;
  explicit Library(bool with_caller_cfi = true) {
    FakeImage layout;
    layout.symbols = {{"before_trampoline", TRAMPOLINE - 0x100, 0x100},
                    {"__restore_rt", TRAMPOLINE, 8},
                    {"leaf", LEAF, 0x100},
                    {"caller", CALLER, 0x100}};
    layout.code_offset = TRAMPOLINE;
    layout.code = ByteWriter().u64(SIGRETURN_INSNS).b;
    binding = make_binding(layout, getpid());
    if (with_caller_cfi) {
      DebugFrame cfi;
      cfi.fde(CALLER, CALLER_CFI_END, cfa_offset(16) + saved_at(30, 1) + saved_at(29, 2));
      binding->image->debug_frame_reader = make_reader(cfi);
    }
    map = maps.add_bound(LIB, LIB + 0x10000, MAP_READ | MAP_EXEC, "/system/lib64/libdemo.so",
                         binding);
  }
  FrameList* unwind(const RegisterSet& regs, uint64_t pac_mask = 0, uint32_t flags = 0,
                     uint32_t deadline_ms = 0) {
    const UnwindOptions options = {getpid(), &maps.list, pac_mask, flags, deadline_ms};
    return unwind_thread(&options, &regs);
  }
};

std::vector<const Frame*> frames_of(const FrameList* list) {
  std::vector<const Frame*> out;
  for (const Frame* f = list->first; f != nullptr; f = f->next) out.push_back(f);
  return out;
}

std::string name_of(const Frame* frame) {
  if (frame->function_name == nullptr) return "";
  return std::string(frame->function_name) + "+" + std::to_string(frame->function_offset);
}

RegisterSet registers(uint64_t pc, uint64_t sp, uint64_t lr) {
  RegisterSet regs{};
  regs.r[REG_PC] = pc;
  regs.r[REG_SP] = sp;
  regs.r[REG_LR] = lr;
  return regs;
}

uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(Unwind, NullPcTakesTheLinkRegisterOnce) {
  Library lib(false);
  FrameList* list = lib.unwind(registers(0, 0x1000, LIB + CALLER + 0x10));
  ASSERT_NE(list, nullptr);
  const auto frames = frames_of(list);
  ASSERT_EQ(list->count, 2u);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]->map, nullptr);
  EXPECT_EQ(frames[0]->pc, 0u);
  EXPECT_EQ(frames[0]->relative_pc, 0u);
  EXPECT_EQ(frames[0]->function_name, nullptr);
  // The guess stays: the first frame lies in no map, so there is nothing better to show.
  EXPECT_EQ(frames[1]->map, lib.map);
  EXPECT_EQ(frames[1]->number, 1u);
  EXPECT_EQ(frames[1]->pc, LIB + CALLER + 0xc);
  EXPECT_EQ(frames[1]->relative_pc, CALLER + 0xc);
  EXPECT_EQ(name_of(frames[1]), "caller+12");
  EXPECT_EQ(list->pid, getpid());
  EXPECT_EQ(list->maps, &lib.maps.list);
}

TEST(Unwind, LinkRegisterLosesTheBitsOfTheProcessPacMask) {
  // x30 signed in bit 45: a PAC bit under a 39-bit address space, an address bit without a mask.
  const uint64_t signed_lr = (LIB + CALLER + 0x10) | (1ull << 45);
  Library lib(false);
  const auto with_mask = frames_of(lib.unwind(registers(0, 0x1000, signed_lr), 0x007fff8000000000ull));
  ASSERT_EQ(with_mask.size(), 2u);
  EXPECT_EQ(with_mask[1]->map, lib.map);
  EXPECT_EQ(with_mask[1]->pc, LIB + CALLER + 0xc);
  EXPECT_EQ(name_of(with_mask[1]), "caller+12");
  Library other(false);
  const auto without = frames_of(other.unwind(registers(0, 0x1000, signed_lr)));
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(without[1]->map, nullptr);
  EXPECT_EQ(without[1]->pc, signed_lr);
}

TEST(Unwind, LeafWithoutCfiWhoseGuessLeadsNowhere) {
  Library lib(false);
  const FrameList* list = lib.unwind(registers(LIB + LEAF + 0x10, 0x1000, LIB + CALLER + 0x10));
  const auto frames = frames_of(list);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(list->count, 1u);
  EXPECT_EQ(list->last, frames[0]);
  EXPECT_EQ(frames[0]->next, nullptr);
  EXPECT_EQ(frames[0]->pc, LIB + LEAF + 0x10);  // the first frame is never adjusted
  EXPECT_EQ(name_of(frames[0]), "leaf+16");
}

TEST(Unwind, EndsWhereNoStepIsLeft) {
  uint64_t stack[8] = {};
  Library lib;
  lib.maps.add(0x10000, 0x20000, MAP_READ | MAP_EXEC | MAP_DEVICE, "/dev/kgsl-3d0");
  lib.maps.add(address_of(stack), address_of(stack + 8), MAP_READ | MAP_WRITE | MAP_DEVICE,
               "/dev/mali0");
  struct Case {
    const char* what;
    RegisterSet regs;
    size_t frames;
  } cases[] = {
      {"pc in a device mapping", registers(0x10010, 0x1000, LIB + CALLER + 0x10), 1},
      {"sp in a device mapping", registers(LIB + LEAF, address_of(stack), LIB + CALLER + 0x10), 1},
      {"x30 equal to the pc", registers(LIB + LEAF + 4, 0x1000, LIB + LEAF + 4), 1},
      {"pc and x30 both 0", registers(0, 0, 0), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lib.unwind(c.regs)->count, c.frames);
  }
}

TEST(Unwind, CfiStepsUseTheAdjustedPc) {
  SKIP_WITHOUT_SELF_READS();
  // leaf (no CFI) -> x30 -> caller: its CFI covers only [0x3000, 0x3010), so the return address
  // 0x3010 steps only when it is looked up 4 lower. The caller's frame record returns pc 0.
  uint64_t stack[4] = {0, 0, 0x1111, 0};
  Library lib;
  const FrameList* list = lib.unwind(registers(LIB + LEAF + 8, address_of(stack), LIB + CALLER_CFI_END));
  const auto frames = frames_of(list);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]->pc, LIB + CALLER_CFI_END - 4);
  EXPECT_EQ(frames[1]->relative_pc, CALLER_CFI_END - 4);
  EXPECT_EQ(frames[1]->sp, address_of(stack));
  EXPECT_EQ(name_of(frames[1]), "caller+12");
}

// Frame records of a chain on a fake stack: each step of the caller reads x29/x30 at sp, sp + 8.
TEST(Unwind, ReturnAddressLoopStopsAtTheFrameLimit) {
  SKIP_WITHOUT_SELF_READS();
  std::vector<uint64_t> stack(2 * 300);
  for (size_t i = 0; i < stack.size(); i += 2) {
    stack[i] = 0;
    stack[i + 1] = LIB + CALLER + 0xc + 4;  // returns to the same call site, forever
  }
  Library lib;
  const FrameList* list = lib.unwind(registers(LIB + CALLER + 0xc, address_of(stack.data()), 0));
  ASSERT_EQ(list->count, MAX_FRAMES);
  const auto frames = frames_of(list);
  ASSERT_EQ(frames.size(), MAX_FRAMES);
  for (size_t i = 1; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i]->number, i);
    ASSERT_EQ(frames[i]->sp, address_of(stack.data()) + 16 * i);
    ASSERT_EQ(frames[i]->pc, LIB + CALLER + 0xc);
    ASSERT_EQ(name_of(frames[i]), "caller+12");
  }
}

// The backtrace's mark: past it no frame after the first is added, and the list says it was cut.
// An unwind without a mark (another thread's) goes on, late or not.
TEST(Unwind, DeadlineMarkEndsTheListAfterItsFirstFrame) {
  SKIP_WITHOUT_SELF_READS();
  std::vector<uint64_t> stack(2 * 300);
  for (size_t i = 0; i < stack.size(); i += 2) {
    stack[i] = 0;
    stack[i + 1] = LIB + CALLER + 0xc + 4;
  }
  struct Case {
    const char* what;
    int64_t early_readings;  // of the clock, after the start
    uint32_t mark;
    uint64_t frames;
    int32_t cut;
  } cases[] = {
      {"late from the start: the first frame only", 0, DEADLINE_BACKTRACE_MS, 1, 1},
      {"late after five readings", 5, DEADLINE_BACKTRACE_MS, 6, 1},
      {"never late", -1, DEADLINE_BACKTRACE_MS, MAX_FRAMES, 0},
      {"late, but no mark", 0, 0, MAX_FRAMES, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDeadlineClock clock(c.early_readings);
    Library lib;
    const FrameList* list =
        lib.unwind(registers(LIB + CALLER + 0xc, address_of(stack.data()), 0), 0, 0, c.mark);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, c.frames);
    EXPECT_EQ(frames_of(list).size(), c.frames);
    EXPECT_EQ(list->deadline_cut, c.cut);
  }
}

TEST(Unwind, UnchangedPcAndSpEndTheList) {
  SKIP_WITHOUT_SELF_READS();
  // CFA = sp, return address = x30 unchanged (same value): a row that steps to itself.
  Library lib;
  DebugFrame cfi;
  cfi.fde(LEAF, LEAF + 0x100, {DW_CFA_same_value, 30});
  lib.binding->image->debug_frame_reader = make_reader(cfi);
  uint64_t stack[2] = {};
  const FrameList* list =
      lib.unwind(registers(LIB + LEAF + 0x10, address_of(stack), LIB + LEAF + 0x10));
  EXPECT_EQ(list->count, 1u);
}

// ---- signal frames ----

constexpr uint64_t SIGFRAME_REGS_OFFSET = 312;
constexpr size_t SIGFRAME_STRIDE = 1024;

// Kernel signal frames laid out one after the other in our own memory.
struct SignalStack {
  std::vector<uint8_t> bytes;
  explicit SignalStack(size_t count) : bytes(count * SIGFRAME_STRIDE + 1024, 0) {}
  uint64_t sp(size_t i) const { return address_of(bytes.data()) + i * SIGFRAME_STRIDE; }
  void saved(size_t i, uint64_t pc, uint64_t sp, uint64_t lr) {
    uint8_t* regs = bytes.data() + i * SIGFRAME_STRIDE + SIGFRAME_REGS_OFFSET;
    for (int r = 0; r < 31; ++r) {
      const uint64_t value = r == 30 ? lr : 0xdead0000 + r;
      memcpy(regs + 8 * r, &value, 8);
    }
    memcpy(regs + 8 * 31, &sp, 8);
    memcpy(regs + 8 * 32, &pc, 8);
  }
};

TEST(Unwind, SignalFrameGivesTheExactInterruptedPc) {
  SKIP_WITHOUT_SELF_READS();
  // A crash in a handler (leaf, no CFI) that returns to the trampoline; the signal interrupted the
  // leaf at +0x40, whose x30 then equals its pc, so the list ends there.
  SignalStack stack(1);
  stack.saved(0, LIB + LEAF + 0x40, stack.sp(1), LIB + LEAF + 0x40);
  Library lib;
  const FrameList* list = lib.unwind(registers(LIB + LEAF + 0x10, stack.sp(0), LIB + TRAMPOLINE));
  const auto frames = frames_of(list);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(name_of(frames[0]), "leaf+16");
  // The trampoline is named at its own address, not at the lowered one.
  EXPECT_EQ(frames[1]->pc, LIB + TRAMPOLINE);
  EXPECT_EQ(frames[1]->relative_pc, TRAMPOLINE);
  EXPECT_EQ(name_of(frames[1]), "__restore_rt+0");
  EXPECT_EQ(frames[1]->sp, stack.sp(0));
  // The interrupted instruction itself, as gdb shows it: no call-site adjustment.
  EXPECT_EQ(frames[2]->pc, LIB + LEAF + 0x40);
  EXPECT_EQ(frames[2]->relative_pc, LEAF + 0x40);
  EXPECT_EQ(name_of(frames[2]), "leaf+64");
  EXPECT_EQ(frames[2]->sp, stack.sp(1));
}

TEST(Unwind, ChainOfSignalFramesStopsAt256) {
  SKIP_WITHOUT_SELF_READS();
  SignalStack stack(300);
  for (size_t i = 0; i < 300; ++i) stack.saved(i, LIB + TRAMPOLINE, stack.sp(i + 1), 0);
  Library lib;
  const FrameList* list = lib.unwind(registers(LIB + TRAMPOLINE, stack.sp(0), 0));
  ASSERT_EQ(list->count, MAX_FRAMES);
  size_t i = 0;
  for (const Frame* frame = list->first; frame != nullptr; frame = frame->next, ++i) {
    ASSERT_EQ(frame->pc, LIB + TRAMPOLINE) << i;
    ASSERT_EQ(frame->sp, stack.sp(i)) << i;
    ASSERT_EQ(name_of(frame), "__restore_rt+0") << i;
  }
  EXPECT_EQ(i, MAX_FRAMES);
}

TEST(Unwind, PartlyReadableSignalFrameLeavesTheRegistersAlone) {
  SKIP_WITHOUT_SELF_READS();
  // Two pages, the second unmapped: the saved x0..x30 and sp are readable, the saved pc is not.
  const long page = sysconf(_SC_PAGE_SIZE);
  uint8_t* area = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(munmap(area + page, page), 0);
  const uint64_t sp = address_of(area + page) - SIGFRAME_REGS_OFFSET - 32 * 8;
  uint8_t* saved = area + page - 32 * 8;
  for (int r = 0; r < 32; ++r) {
    const uint64_t value = r == 30 ? LIB + LEAF + 0x10 : 0x10;  // wrong x30, wrong sp
    memcpy(saved + 8 * r, &value, 8);
  }
  // sp + 8 is where the caller's CFI finds its return address: 0 ends the list there.
  memset(area + (sp - address_of(area)), 0, 16);
  Library lib;
  const FrameList* list = lib.unwind(registers(LIB + TRAMPOLINE, sp, LIB + CALLER + 0xc + 4));
  const auto frames = frames_of(list);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]->pc, LIB + CALLER + 0xc);
  EXPECT_EQ(frames[1]->sp, sp);
  munmap(area, page);
}

// ---- frame records ----

// A thread stack in this process's memory holding a chain of frame records, 32 bytes apart from
// its start: record i holds the address of record i + 1 and the return address ret(i), a call
// site in "caller" (which, like every function of the library here, has no CFI).
struct RecordStack {
  static constexpr uint64_t SPACING = 32;
  uint64_t* words;
  uint64_t size;
  size_t count;
  RecordStack(Library* lib, size_t records) : count(records) {
    size = (records + 2) * SPACING;
    words = static_cast<uint64_t*>(aligned_alloc(16, size));
    memset(words, 0, size);
    for (size_t i = 0; i < records; ++i) {
      set(i, i + 1 < records ? record(i + 1) : 0, ret(i));
    }
    lib->maps.add(base(), base() + size, MAP_READ | MAP_WRITE, "[anon:stack_and_tls:7]");
  }
  ~RecordStack() { free(words); }
  uint64_t base() const { return address_of(words); }
  uint64_t record(size_t i) const { return base() + SPACING * i; }
  static uint64_t ret(size_t i) { return LIB + CALLER + 4 * (i % 60) + 8; }
  void set(size_t i, uint64_t saved_fp, uint64_t return_address) {
    words[SPACING / 8 * i] = saved_fp;
    words[SPACING / 8 * i + 1] = return_address;
  }
  // The crashed leaf: its pc, sp at the stack's start, x29 at the first record.
  RegisterSet leaf(uint64_t lr) const {
    RegisterSet regs = registers(LIB + LEAF + 0x10, base(), lr);
    regs.r[29] = record(0);
    return regs;
  }
};

std::vector<uint64_t> pcs_of(const FrameList* list) {
  std::vector<uint64_t> out;
  for (const Frame* f = list->first; f != nullptr; f = f->next) out.push_back(f->pc);
  return out;
}

// The frames of a walk that follows records 0 to last, after the leaf (and the link register's
// frame when it came first).
std::vector<uint64_t> expected_pcs(size_t last, uint64_t lr_frame = 0) {
  std::vector<uint64_t> out = {LIB + LEAF + 0x10};
  if (lr_frame != 0) out.push_back(lr_frame - 4);
  for (size_t i = 0; i <= last; ++i) out.push_back(RecordStack::ret(i) - 4);
  return out;
}

TEST(FrameRecords, LeafWithItsOwnRecordAndTheChainAboveIt) {
  SKIP_WITHOUT_SELF_READS();
  Library lib(false);
  RecordStack stack(&lib, 5);
  // x30 still holds the return address of the leaf's own record: that record is the first step.
  const FrameList* list = lib.unwind(stack.leaf(RecordStack::ret(0)), 0, UNWIND_FRAME_RECORDS);
  EXPECT_EQ(pcs_of(list), expected_pcs(4));
  const auto frames = frames_of(list);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(name_of(frames[1]), "caller+4");
  EXPECT_EQ(frames[1]->relative_pc, CALLER + 4);
  // Each caller's sp is its own record, the last one's (no caller record) just above its callee's.
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(frames[i]->sp, stack.record(i)) << i;
  EXPECT_EQ(frames[5]->sp, stack.record(4) + 16);
  // Without the flag the walk stops as it always did: the link register's guess leads nowhere.
  Library plain(false);
  RecordStack same(&plain, 5);
  EXPECT_EQ(pcs_of(plain.unwind(same.leaf(RecordStack::ret(0)))),
            std::vector<uint64_t>{LIB + LEAF + 0x10});
}

TEST(FrameRecords, LeafWithoutRecordTakesTheLinkRegisterFirst) {
  SKIP_WITHOUT_SELF_READS();
  Library lib(false);
  RecordStack stack(&lib, 5);
  const uint64_t lr = LIB + CALLER + 0x800;
  EXPECT_EQ(pcs_of(lib.unwind(stack.leaf(lr), 0, UNWIND_FRAME_RECORDS)), expected_pcs(4, lr));
  Library plain(false);
  RecordStack same(&plain, 5);
  EXPECT_EQ(pcs_of(plain.unwind(same.leaf(lr))), std::vector<uint64_t>{LIB + LEAF + 0x10});
}

TEST(FrameRecords, SignedReturnAddressesAreStripped) {
  SKIP_WITHOUT_SELF_READS();
  constexpr uint64_t PAC_MASK = 0x007f000000000000ULL;
  Library lib(false);
  RecordStack stack(&lib, 3);
  for (size_t i = 0; i < 3; ++i) {
    stack.set(i, i + 1 < 3 ? stack.record(i + 1) : 0, RecordStack::ret(i) | 0x0012000000000000ULL);
  }
  EXPECT_EQ(pcs_of(lib.unwind(stack.leaf(RecordStack::ret(0)), PAC_MASK, UNWIND_FRAME_RECORDS)),
            expected_pcs(2));
}

TEST(FrameRecords, CorruptedChainsEndCleanly) {
  SKIP_WITHOUT_SELF_READS();
  struct Corruption {
    const char* what;
    size_t record;        // the record that is broken
    int64_t saved_fp;     // its saved x29, relative to the stack's start (or absolute below)
    bool absolute;        // saved_fp is an address of its own
    uint64_t return_address;  // 0: keep ret(record)
    size_t last_followed; // the last record the walk may follow
  };
  const uint64_t s = RecordStack::SPACING;
  const Corruption cases[] = {
      {"loop back to an earlier record", 2, static_cast<int64_t>(1 * s), false, 0, 2},
      {"record pointing at itself", 1, static_cast<int64_t>(1 * s), false, 0, 1},
      {"descending inside the stack", 2, static_cast<int64_t>(1 * s + 16), false, 0, 2},
      {"below the stack", 1, -16, false, 0, 1},
      {"past the stack's end", 1, static_cast<int64_t>(7 * s), false, 0, 1},
      {"misaligned", 1, static_cast<int64_t>(2 * s + 8), false, 0, 1},
      {"into unmapped memory", 1, 0x10, true, 0, 1},
      {"into the code mapping", 1, static_cast<int64_t>(LIB + CALLER), true, 0, 1},
      {"return address outside executable code", 3, static_cast<int64_t>(4 * s), false,
       0x10, 2},
  };
  for (const Corruption& c : cases) {
    Library lib(false);
    RecordStack stack(&lib, 5);
    const uint64_t fp = c.absolute ? static_cast<uint64_t>(c.saved_fp)
                                   : stack.base() + static_cast<uint64_t>(c.saved_fp);
    stack.set(c.record, fp, c.return_address != 0 ? c.return_address : RecordStack::ret(c.record));
    const FrameList* list = lib.unwind(stack.leaf(RecordStack::ret(0)), 0, UNWIND_FRAME_RECORDS);
    EXPECT_EQ(pcs_of(list), expected_pcs(c.last_followed)) << c.what;
  }
}

TEST(FrameRecords, UnreadableOrMissingStackMeansNoRecords) {
  SKIP_WITHOUT_SELF_READS();
  Library lib(false);
  RecordStack stack(&lib, 3);
  lib.maps.list.last->flags = 0;  // the stack mapping as a guard region: nothing is read there
  EXPECT_EQ(pcs_of(lib.unwind(stack.leaf(RecordStack::ret(0)), 0, UNWIND_FRAME_RECORDS)),
            std::vector<uint64_t>{LIB + LEAF + 0x10});
  RegisterSet unmapped = stack.leaf(RecordStack::ret(0));
  unmapped.r[REG_SP] = 0x10;
  EXPECT_EQ(pcs_of(lib.unwind(unmapped, 0, UNWIND_FRAME_RECORDS)),
            std::vector<uint64_t>{LIB + LEAF + 0x10});
}

TEST(FrameRecords, LongChainStopsAtTheFrameLimit) {
  SKIP_WITHOUT_SELF_READS();
  Library lib(false);
  RecordStack stack(&lib, 400);
  const FrameList* list = lib.unwind(stack.leaf(RecordStack::ret(0)), 0, UNWIND_FRAME_RECORDS);
  EXPECT_EQ(list->count, MAX_FRAMES);
  std::vector<uint64_t> want = expected_pcs(MAX_FRAMES - 2);
  EXPECT_EQ(pcs_of(list), want);
}

// ---- readers ----

TEST(ElfImageStep, EachReaderStartsFromTheFrameRegisters) {
  SKIP_WITHOUT_SELF_READS();
  uint64_t stack[8] = {0, 0, 0, 0x7000001234, 0, 0, 0, 0};
  const uint64_t sp = address_of(stack);
  // .debug_frame: x0 = CFA - 8 is set before the x19 slot at address 8 fails the step. (An
  // address far out in the top bits would not do: arm64 ignores the top byte of user addresses.)
  DebugFrame broken;
  const uint64_t cfa = sp + 16;
  // DW_CFA_offset_extended_sf x19, CFA - (CFA - 8)
  const std::vector<uint8_t> unreadable =
      ByteWriter().u8(DW_CFA_offset_extended_sf).u8(19).sleb((cfa - 8) / 8).b;
  broken.fde(LEAF, LEAF + 0x100, cfa_offset(16) + std::vector<uint8_t>{DW_CFA_val_offset, 0, 1} + unreadable);
  // .eh_frame stand-in: CFA = sp + 32, return address at CFA - 8.
  DebugFrame good;
  good.fde(LEAF, LEAF + 0x100, cfa_offset(32) + saved_at(30, 1));

  ElfImage image{};
  image.debug_frame_reader = make_reader(broken);
  image.eh_frame_reader = make_reader(good);
  RegisterSet regs = registers(LIB + LEAF + 0x10, sp, 0x55);
  regs.r[0] = 0xabc;
  regs.r[19] = 0x1919;
  int32_t finished = -1;
  ASSERT_EQ(elf_image_step(&image, LEAF + 0x10, 0, &regs, &finished), STATUS_OK);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(regs.r[0], 0xabcu);
  EXPECT_EQ(regs.r[19], 0x1919u);
  EXPECT_EQ(regs.r[REG_SP], sp + 32);
  EXPECT_EQ(regs.r[REG_PC], 0x7000001234u);

  // Neither reader: registers untouched, NO_DATA whatever the readers said.
  RegisterSet before = registers(LIB + LEAF + 0x10, sp, 0x55);
  before.r[0] = 0xabc;
  RegisterSet after = before;
  ElfImage only_broken{};
  only_broken.debug_frame_reader = image.debug_frame_reader;
  EXPECT_EQ(elf_image_step(&only_broken, LEAF + 0x10, 0, &after, &finished), STATUS_NO_DATA);
  EXPECT_EQ(memcmp(&after, &before, sizeof before), 0);
  ElfImage none{};
  EXPECT_EQ(elf_image_step(&none, LEAF + 0x10, 0, &after, &finished), STATUS_NO_DATA);
  EXPECT_EQ(elf_image_step(nullptr, LEAF + 0x10, 0, &after, &finished), STATUS_NO_DATA);
}

TEST(ElfImageStep, ZeroReturnAddressFinishes) {
  SKIP_WITHOUT_SELF_READS();
  uint64_t stack[4] = {};
  DebugFrame cfi;
  cfi.fde(LEAF, LEAF + 0x100, cfa_offset(16) + saved_at(30, 1));
  ElfImage image{};
  image.eh_frame_reader = make_reader(cfi);
  RegisterSet regs = registers(LEAF, address_of(stack), 0x55);
  int32_t finished = 0;
  ASSERT_EQ(elf_image_step(&image, LEAF, 0, &regs, &finished), STATUS_OK);
  EXPECT_EQ(finished, 1);
}

TEST(Unwind, DebugDataImageStepsWhenTheMainImageCannot) {
  SKIP_WITHOUT_SELF_READS();
  uint64_t stack[4] = {0, 0x10, 0, 0};  // the caller's return address: pc 0x10, no map
  Library lib(false);
  DebugFrame cfi;
  cfi.fde(LEAF, LEAF + 0x100, cfa_offset(16) + saved_at(30, 1));
  ElfImage* debugdata = static_cast<ElfImage*>(calloc(1, sizeof(ElfImage)));
  debugdata->debug_frame_reader = make_reader(cfi);
  lib.binding->debugdata = debugdata;
  const FrameList* list = lib.unwind(registers(LIB + LEAF, address_of(stack), 0));
  const auto frames = frames_of(list);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[1]->pc, 0x10u);
  EXPECT_EQ(frames[1]->sp, address_of(stack) + 16);
}

}  // namespace
