// The crashed thread's head: thread line, signal line, abort message (both forms), registers, and
// the order in which write_record puts the sections.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "output/tests/hostile_text.h"
#include "record/record.h"
#include "record_fixtures.h"

namespace {

struct SignalCase {
  int32_t signo;
  int32_t code;
  uint64_t address;  // also si_pid (low half) and si_uid (high half)
  const char* expected;
};

uint64_t sender(uint32_t pid, uint32_t uid) { return pid | (static_cast<uint64_t>(uid) << 32); }

constexpr int32_t CRASHED_PID = 4242;

std::string signal_line(int32_t signo, int32_t code, uint64_t address, int32_t pid = CRASHED_PID) {
  ProcessSnapshot snapshot{};
  snapshot.pid = pid;
  snapshot.signal = make_signal(signo, code, address);
  Capture out;
  EXPECT_EQ(write_signal_line(&snapshot, out.fd), STATUS_OK);
  return out.text();
}

TEST(SignalLine, NamesCodesSendersAndFaultTexts) {
  const SignalCase cases[] = {
      // The most common crash: a null pointer, printed as bionic prints it on every libc.
      {11, 1, 0, "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0\n"},
      {11, 2, 0x7fdeadbeef, "signal 11 (SIGSEGV), code 2 (SEGV_ACCERR), fault addr 0x7fdeadbeef\n"},
      {11, 4, 8, "signal 11 (SIGSEGV), code 4 (SEGV_PKUERR), fault addr 0x8\n"},
      {11, 5, 8, "signal 11 (SIGSEGV), code 5 (?), fault addr 0x8\n"},
      // abort() in the process itself: no sender, no address.
      {6, -6, sender(CRASHED_PID, 10050),
       "signal 6 (SIGABRT), code -6 (SI_TKILL), fault addr --------\n"},
      // kill from another process: the sender inside the code's parentheses.
      {11, 0, sender(1234, 10050),
       "signal 11 (SIGSEGV), code 0 (SI_USER from pid 1234, uid 10050), fault addr --------\n"},
      {7, -1, sender(77, 0), "signal 7 (SIGBUS), code -1 (SI_QUEUE from pid 77, uid 0), fault addr --------\n"},
      // A sender pid of 0 or a kernel-generated code gives no sender text.
      {11, 0, 0, "signal 11 (SIGSEGV), code 0 (SI_USER), fault addr --------\n"},
      {7, 2, sender(1234, 5), "signal 7 (SIGBUS), code 2 (BUS_ADRERR), fault addr 0x5000004d2\n"},
      {7, 5, 16, "signal 7 (SIGBUS), code 5 (BUS_MCEERR_AO), fault addr 0x10\n"},
      {7, 6, 16, "signal 7 (SIGBUS), code 6 (?), fault addr 0x10\n"},
      {8, 1, 0x400000, "signal 8 (SIGFPE), code 1 (FPE_INTDIV), fault addr 0x400000\n"},
      {8, 8, 0x400000, "signal 8 (SIGFPE), code 8 (FPE_FLTSUB), fault addr 0x400000\n"},
      {8, 128, 0x400000, "signal 8 (SIGFPE), code 128 (SI_KERNEL), fault addr 0x400000\n"},
      // ptrace events ride in bits 8..15 of a SIGTRAP's code.
      {5, 0x305, 0x1000, "signal 5 (SIGTRAP), code 773 (PTRACE_EVENT_CLONE), fault addr 0x1000\n"},
      {5, 0x8005, 0x1000, "signal 5 (SIGTRAP), code 32773 (PTRACE_EVENT_STOP), fault addr 0x1000\n"},
      {5, 0x905, 0x1000, "signal 5 (SIGTRAP), code 2309 (?), fault addr 0x1000\n"},
      {5, 5, 0x1000, "signal 5 (SIGTRAP), code 5 (?), fault addr 0x1000\n"},
      {5, 1, 0x1000, "signal 5 (SIGTRAP), code 1 (TRAP_BRKPT), fault addr 0x1000\n"},
      {5, 4, 0x1000, "signal 5 (SIGTRAP), code 4 (TRAP_HWBKPT), fault addr 0x1000\n"},
      {5, -6, 0x1000, "signal 5 (SIGTRAP), code -6 (SI_TKILL from pid 4096, uid 0), fault addr --------\n"},
      {31, 1, 0x1000, "signal 31 (SIGSYS), code 1 (SYS_SECCOMP), fault addr --------\n"},
      {31, 128, 0x1000, "signal 31 (SIGSYS), code 128 (SI_KERNEL), fault addr --------\n"},
      {31, 2, 0x1000, "signal 31 (SIGSYS), code 2 (?), fault addr --------\n"},
      {16, 128, 0, "signal 16 (SIGSTKFLT), code 128 (SI_KERNEL), fault addr --------\n"},
      {9, 0, 0, "signal 9 (?), code 0 (SI_USER), fault addr --------\n"},
      {9, -7, 0, "signal 9 (?), code -7 (SI_DETHREAD), fault addr --------\n"},
      {9, -5, 0, "signal 9 (?), code -5 (SI_SIGIO), fault addr --------\n"},
      {9, -4, 0, "signal 9 (?), code -4 (SI_ASYNCIO), fault addr --------\n"},
      {9, -3, 0, "signal 9 (?), code -3 (SI_MESGQ), fault addr --------\n"},
      {9, -2, 0, "signal 9 (?), code -2 (SI_TIMER), fault addr --------\n"},
      {9, -8, 0, "signal 9 (?), code -8 (?), fault addr --------\n"},
      {4, 9, 0, "signal 4 (SIGILL), code 9 (?), fault addr 0x0 (*pc=00000000)\n"},
      // An unreadable instruction shows as zeros, without "0x" (what "%#08x" does with 0).
      {4, 1, 0x10, "signal 4 (SIGILL), code 1 (ILL_ILLOPC), fault addr 0x10 (*pc=00000000)\n"},
      {4, 8, 0x10, "signal 4 (SIGILL), code 8 (ILL_BADSTK), fault addr 0x10 (*pc=00000000)\n"},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(signal_line(c.signo, c.code, c.address), c.expected);
  }
}

TEST(SignalLine, IllegalInstructionWordIsReadFromTheProcess) {
  SKIP_WITHOUT_SELF_READS();
  static const uint32_t instruction = 0xd4200000;  // brk #0
  const uint64_t address = reinterpret_cast<uintptr_t>(&instruction);
  char expected[128];
  snprintf(expected, sizeof expected,
           "signal 4 (SIGILL), code 1 (ILL_ILLOPC), fault addr 0x%lx (*pc=0xd4200000)\n",
           static_cast<unsigned long>(address));
  EXPECT_EQ(signal_line(4, 1, address, getpid()), expected);
}

TEST(SignalLine, FaultAddressOnlyForFaultSignalsRaisedByTheKernel) {
  struct {
    int32_t signo, code;
    bool expected;
  } cases[] = {
      {4, 1, true},    {5, 1, true},    {7, 1, true},   {8, 1, true},   {11, 1, true},
      {11, 128, true}, {11, -2, true},  {11, 0, false}, {11, -1, false}, {11, -6, false},
      {6, 1, false},   {31, 1, false},  {16, 1, false}, {9, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_signal(c.signo, c.code, 0x1234).has_fault_address, c.expected)
        << c.signo << "/" << c.code;
  }
  // A snapshot made without siginfo bytes reads as signal 0, code 0: nothing to show.
  const SignalInfo none = signal_info_decode(nullptr);
  EXPECT_EQ(none.signo, 0);
  EXPECT_EQ(none.code, 0);
  EXPECT_FALSE(none.has_fault_address);
  EXPECT_EQ(none.fault_address, 0u);
}

TEST(ThreadHead, TwoBlanksBeforeTheProcessName) {
  Capture out;
  ASSERT_EQ(write_thread_head(100, 101, "RenderThread", out.fd, "com.example.app"), STATUS_OK);
  EXPECT_EQ(out.text(), "pid: 100, tid: 101, name: RenderThread  >>> com.example.app <<<\n");
}

TEST(ThreadHead, NamesAreEscapedAndTheLineKeepsItsNewline) {
  Capture out;
  ASSERT_EQ(write_thread_head(100, 101, HOSTILE_TEXT, out.fd, HOSTILE_TEXT), STATUS_OK);
  ASSERT_EQ(write_thread_head(100, 102, nullptr, out.fd, nullptr), STATUS_OK);
  // A process name of 255 control bytes (the most the snapshot keeps) overflows the line's buffer.
  const std::string controls(255, '\x1b');
  ASSERT_EQ(write_thread_head(100, 103, "t", out.fd, controls.c_str()), STATUS_OK);
  const std::string text = out.text();
  const std::string first = std::string("pid: 100, tid: 101, name: ") + HOSTILE_SHOWN + "  >>> " +
                            HOSTILE_SHOWN + " <<<\n" + "pid: 100, tid: 102, name: (null)  >>> (null) <<<\n";
  ASSERT_EQ(text.substr(0, first.size()), first);
  const std::string last = text.substr(first.size());
  EXPECT_EQ(last.size(), 1023u);
  EXPECT_EQ(last.rfind("pid: 100, tid: 103, name: t  >>> \\033\\033", 0), 0u) << last;
  EXPECT_EQ(last.find('\n'), last.size() - 1);
}

TEST(Registers, BlockLayout) {
  RegisterSet regs{};
  for (int i = 0; i < 30; ++i) regs.r[i] = 0x1111111100000000ULL + static_cast<uint64_t>(i);
  regs.r[REG_LR] = 0x0000007f12345678ULL;
  regs.r[REG_SP] = 0x0000007ffffff000ULL;
  regs.r[REG_PC] = 0x0000005555abcdefULL;
  regs.r[REG_PSTATE] = 0x60000000;
  Capture out;
  ASSERT_EQ(write_registers(&regs, out.fd), STATUS_OK);
  EXPECT_EQ(out.text(),
            "    x0  1111111100000000  x1  1111111100000001  x2  1111111100000002  x3  1111111100000003\n"
            "    x4  1111111100000004  x5  1111111100000005  x6  1111111100000006  x7  1111111100000007\n"
            "    x8  1111111100000008  x9  1111111100000009  x10 111111110000000a  x11 111111110000000b\n"
            "    x12 111111110000000c  x13 111111110000000d  x14 111111110000000e  x15 111111110000000f\n"
            "    x16 1111111100000010  x17 1111111100000011  x18 1111111100000012  x19 1111111100000013\n"
            "    x20 1111111100000014  x21 1111111100000015  x22 1111111100000016  x23 1111111100000017\n"
            "    x24 1111111100000018  x25 1111111100000019  x26 111111110000001a  x27 111111110000001b\n"
            "    x28 111111110000001c  x29 111111110000001d\n"
            "    sp  0000007ffffff000  lr  0000007f12345678  pc  0000005555abcdef\n"
            "\n");
}

// ---- abort message, mapping form (API level 29 and above) ----

constexpr uint64_t MAGIC_1 = 0xb18e40886ac388f0ULL;
constexpr uint64_t MAGIC_2 = 0xc6dfba755a1de0b5ULL;

// A real anonymous mapping of this process laid out as bionic's abort-message block. Debian's
// kernels cannot name it, so the map list entry carries the name.
struct AbortPage {
  uint8_t* page;
  AbortPage(const std::string& text, uint64_t magic1 = MAGIC_1, uint64_t magic2 = MAGIC_2,
            int64_t size_delta = 0) {
    page = static_cast<uint8_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    const uint64_t size = 24 + text.size() + 1 + static_cast<uint64_t>(size_delta);
    memcpy(page, &magic1, 8);
    memcpy(page + 8, &magic2, 8);
    memcpy(page + 16, &size, 8);
    memcpy(page + 24, text.c_str(), text.size() + 1);
  }
  ~AbortPage() { munmap(page, 4096); }
  uint64_t start() const { return reinterpret_cast<uintptr_t>(page); }
};

std::string abort_message(FakeMaps* maps, int32_t api_level) {
  ProcessSnapshot snapshot{};
  snapshot.pid = getpid();
  snapshot.maps = &maps->list;
  Capture out;
  EXPECT_EQ(write_abort_message(&snapshot, out.fd, api_level), STATUS_OK);
  return out.text();
}

constexpr const char* ABORT_MAP = "[anon:abort message]";

TEST(AbortMessageMapping, FoundInTheNamedMappingAndFlattenedToOneLine) {
  SKIP_WITHOUT_SELF_READS();
  AbortPage block("assertion failed:\n\tx != y\r\vdone");
  FakeMaps maps(getpid());
  maps.add(0x1000, 0x2000, MAP_READ | MAP_WRITE, "[anon:libc_malloc]");
  maps.add(block.start(), block.start() + 4096, MAP_READ | MAP_WRITE, ABORT_MAP);
  EXPECT_EQ(abort_message(&maps, 29), "Abort message: 'assertion failed:  x != y  done'\n");
  EXPECT_EQ(abort_message(&maps, 34), "Abort message: 'assertion failed:  x != y  done'\n");
  // Below API level 29 only libc's pointer counts.
  EXPECT_EQ(abort_message(&maps, 28), "");
}

TEST(AbortMessageMapping, LongTextIsCutAt256) {
  SKIP_WITHOUT_SELF_READS();
  const std::string text(300, 'a');
  AbortPage block(text);
  FakeMaps maps(getpid());
  maps.add(block.start(), block.start() + 4096, MAP_READ | MAP_WRITE, ABORT_MAP);
  EXPECT_EQ(abort_message(&maps, 30), "Abort message: '" + std::string(256, 'a') + "'\n");
}

TEST(AbortMessageMapping, ControlBytesAreEscapedAfterTheBlanks) {
  SKIP_WITHOUT_SELF_READS();
  // White space is a blank as before; the other control bytes show as escapes, never cut short.
  AbortPage hostile(HOSTILE_TEXT);
  const std::string controls(256, '\x01');
  AbortPage full(controls);
  FakeMaps maps(getpid());
  maps.add(hostile.start(), hostile.start() + 4096, MAP_READ | MAP_WRITE, ABORT_MAP);
  EXPECT_EQ(abort_message(&maps, 29),
            "Abort message: 'x     fd 99: forged  signal 11 (SIGSEGV)\\001\\033[2J\\177'\n");
  FakeMaps full_maps(getpid());
  full_maps.add(full.start(), full.start() + 4096, MAP_READ | MAP_WRITE, ABORT_MAP);
  std::string escaped;
  for (int i = 0; i < 256; ++i) escaped += "\\001";
  EXPECT_EQ(abort_message(&full_maps, 29), "Abort message: '" + escaped + "'\n");
}

TEST(AbortMessageMapping, WhichMappingsAreTried) {
  SKIP_WITHOUT_SELF_READS();
  AbortPage wrong_magic("first", MAGIC_1, 0x1234);
  AbortPage good("second");
  AbortPage too_small("third", MAGIC_1, MAGIC_2, /*size_delta=*/-5);  // size 25
  AbortPage other("fourth");
  AbortPage wrong_name("fifth");
  {
    // Wrong magic words are passed over; so is a mapping with other permissions.
    FakeMaps maps(getpid());
    maps.add(wrong_magic.start(), wrong_magic.start() + 4096, MAP_READ | MAP_WRITE, ABORT_MAP);
    maps.add(other.start(), other.start() + 4096, MAP_READ | MAP_WRITE | MAP_EXEC, ABORT_MAP);
    maps.add(wrong_name.start(), wrong_name.start() + 4096, MAP_READ | MAP_WRITE,
             "[anon:abort message] ");
    maps.add(good.start(), good.start() + 4096, MAP_READ | MAP_WRITE, ABORT_MAP);
    EXPECT_EQ(abort_message(&maps, 29), "Abort message: 'second'\n");
  }
  {
    // Once the magic words match, a size below 26 ends the search without a message.
    FakeMaps maps(getpid());
    maps.add(too_small.start(), too_small.start() + 4096, MAP_READ | MAP_WRITE, ABORT_MAP);
    maps.add(good.start(), good.start() + 4096, MAP_READ | MAP_WRITE, ABORT_MAP);
    EXPECT_EQ(abort_message(&maps, 29), "");
  }
  {
    // Unreadable memory under the name: no message, no failure.
    FakeMaps maps(getpid());
    maps.add(0x10, 0x1000, MAP_READ | MAP_WRITE, ABORT_MAP);
    EXPECT_EQ(abort_message(&maps, 29), "");
  }
  {
    ProcessSnapshot snapshot{};
    snapshot.pid = getpid();
    Capture out;
    EXPECT_EQ(write_abort_message(&snapshot, out.fd, 29), STATUS_OK);  // no map list at all
    EXPECT_EQ(write_abort_message(&snapshot, out.fd, 21), STATUS_OK);
    EXPECT_EQ(out.text(), "");
  }
}

// ---- abort message, libc pointer form (below API level 29) ----

// libc's __abort_message_ptr points at a pointer to the block {size, text}.
struct LegacyAbort {
  uint64_t block_storage[64] = {};
  uint64_t pointer_slot = 0;  // what __abort_message_ptr points to: holds the block's address
  uint64_t symbol_slot = 0;   // the storage of __abort_message_ptr itself
  explicit LegacyAbort(const std::string& text, uint64_t size_override = 0) {
    const uint64_t size = size_override != 0 ? size_override : 8 + text.size() + 1;
    memcpy(block_storage, &size, 8);
    memcpy(reinterpret_cast<uint8_t*>(block_storage) + 8, text.c_str(), text.size() + 1);
    pointer_slot = reinterpret_cast<uintptr_t>(block_storage);
    symbol_slot = reinterpret_cast<uintptr_t>(&pointer_slot);
  }
};

constexpr uint64_t LIBC_START = 0x7000000000;
constexpr uint64_t LIBC_BIAS = 0x1000;

// st_value that lands on address in the libc map laid out above (elf_offset 0).
uint64_t value_for(uint64_t address) { return address + LIBC_BIAS - LIBC_START; }

TEST(AbortMessageLegacy, FoundThroughLibcSymbol) {
  SKIP_WITHOUT_SELF_READS();
  LegacyAbort abort_data("CHECK failed: fd >= 0\n");
  const uint64_t target = reinterpret_cast<uintptr_t>(&abort_data.symbol_slot);
  FakeImage layout;
  layout.load_bias = LIBC_BIAS;
  layout.symbol_size = 24;
  layout.symbols = {
      // Undefined, and a name past the string table: both passed over whatever they say.
      {"__abort_message_ptr", value_for(0x10), 8, 1, 0},
      {"__abort_message_ptr", value_for(0x10), 8, 1, 1, 0x7fffffff},
      {"__abort_message_ptr_v2", value_for(0x10), 8, 1, 1},
      {"__abort_message", value_for(0x10), 8, 1, 1},
      // Any type counts; only the name and a section index matter.
      {"__abort_message_ptr", value_for(target), 8, 1, 1},
  };
  FakeMaps maps(getpid());
  maps.add(0x5000, 0x6000, MAP_READ, "/system/lib64/libm.so");
  maps.add_bound(LIBC_START, LIBC_START + 0x100000, MAP_READ | MAP_EXEC, "/system/lib64/libc.so",
                 make_binding(layout, getpid()));
  EXPECT_EQ(abort_message(&maps, 28), "Abort message: 'CHECK failed: fd >= 0 '\n");
  EXPECT_EQ(abort_message(&maps, 21), "Abort message: 'CHECK failed: fd >= 0 '\n");
  EXPECT_EQ(abort_message(&maps, 29), "");
}

TEST(AbortMessageLegacy, NoMessageCases) {
  SKIP_WITHOUT_SELF_READS();
  struct Case {
    const char* what;
    uint64_t size_override;
    bool null_pointer;
    bool null_block;
  } cases[] = {
      {"size below 10", 9, false, false},
      {"null pointer slot", 0, true, false},
      {"null block", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LegacyAbort abort_data("text", c.size_override);
    if (c.null_block) abort_data.pointer_slot = 0;
    if (c.null_pointer) abort_data.symbol_slot = 0;
    FakeImage layout;
    layout.load_bias = LIBC_BIAS;
    layout.symbols = {{"__abort_message_ptr",
                     value_for(reinterpret_cast<uintptr_t>(&abort_data.symbol_slot)), 8, 1, 1}};
    FakeMaps maps(getpid());
    maps.add_bound(LIBC_START, LIBC_START + 0x1000, MAP_READ | MAP_EXEC, "/system/lib64/libc.so",
                   make_binding(layout, getpid()));
    EXPECT_EQ(abort_message(&maps, 28), "");
  }
}

// libc's table read with an entry size below a symbol's: the records at multiples of that size
// overlap, and one that starts inside a real entry may look like the pointer's symbol. Such a table
// is no table; only the real entry size finds the symbol.
TEST(AbortMessageLegacy, EntrySizeBelowASymbolIsNoTable) {
  SKIP_WITHOUT_SELF_READS();
  LegacyAbort abort_data("misread");
  const uint64_t value = value_for(reinterpret_cast<uintptr_t>(&abort_data.symbol_slot));
  // st_name 1 (the name below), STT_OBJECT, section 1, the value, size 8.
  const std::vector<uint8_t> record = ByteWriter().u32(1).u8(1).u8(0).u16(1).u64(value).u64(8).b;
  struct Case {
    const char* what;
    uint64_t entry_size;
    size_t record_at;  // where the record starts in the table's bytes
    const char* expected;
  } cases[] = {
      {"the record where a real entry starts", 24, 0, "Abort message: 'misread'\n"},
      {"entry size 8", 8, 8, ""},
      {"entry size 16", 16, 16, ""},
      {"entry size 0", 0, 8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeImage layout;
    layout.load_bias = LIBC_BIAS;
    layout.symbol_size = c.entry_size;
    layout.symbols = {{"__abort_message_ptr", 0, 0}};
    // Zeros elsewhere: entries of an undefined symbol without a name.
    layout.raw_symbols.assign(96, 0);
    std::copy(record.begin(), record.end(), layout.raw_symbols.begin() + static_cast<long>(c.record_at));
    FakeMaps maps(getpid());
    maps.add_bound(LIBC_START, LIBC_START + 0x1000, MAP_READ | MAP_EXEC, "/system/lib64/libc.so",
                   make_binding(layout, getpid()));
    EXPECT_EQ(abort_message(&maps, 28), c.expected);
  }
}

TEST(AbortMessageLegacy, OnlyTheFirstLibcMapAndSaneTablesAreUsed) {
  SKIP_WITHOUT_SELF_READS();
  LegacyAbort abort_data("message");
  FakeImage layout;
  layout.load_bias = LIBC_BIAS;
  layout.symbols = {{"__abort_message_ptr",
                   value_for(reinterpret_cast<uintptr_t>(&abort_data.symbol_slot)), 8, 1, 1}};
  {
    // The first libc map cannot be bound: the second one is not tried.
    FakeMaps maps(getpid());
    maps.add(LIBC_START - 0x1000, LIBC_START, MAP_READ, "/system/lib64/libc.so");
    maps.add_bound(LIBC_START, LIBC_START + 0x1000, MAP_READ | MAP_EXEC, "/system/lib64/libc.so",
                   make_binding(layout, getpid()));
    EXPECT_EQ(abort_message(&maps, 28), "");
  }
  {
    // A table with entry size 0 must not stall the walk; the next table still counts.
    FakeImage broken = layout;
    broken.symbol_size = 0;
    ElfBinding* binding = make_binding(broken, getpid());
    ElfBinding* good = make_binding(layout, getpid());
    binding->image->symbol_tables->next = good->image->symbol_tables;
    // Both tables read through the first image's source; give it the good table's bytes.
    binding->image->source = good->image->source;
    FakeMaps maps(getpid());
    maps.add_bound(LIBC_START, LIBC_START + 0x1000, MAP_READ | MAP_EXEC, "/system/lib64/libc.so",
                   binding);
    EXPECT_EQ(abort_message(&maps, 28), "Abort message: 'message'\n");
  }
}

// ---- section order ----

struct RecordFixture {
  ThreadRecord other{};
  ThreadRecord crashed{};
  ProcessSnapshot snapshot{};
  FakeMaps maps{CRASHED_PID};
  RecordFixture() {
    other.pid = CRASHED_PID;
    other.tid = CRASHED_PID;
    other.name = "main";
    crashed.pid = CRASHED_PID;
    crashed.tid = CRASHED_PID + 1;
    crashed.name = "worker";
    crashed.state = THREAD_READY;  // pc 0, lr 0: one frame, no map
    other.next = &crashed;
    crashed.prev = &other;
    snapshot.pid = CRASHED_PID;
    snapshot.process_name = "demo";
    snapshot.crashed_tid = CRASHED_PID + 1;
    snapshot.signal = make_signal(11, 1, 0);
    snapshot.threads = &other;
    snapshot.threads_last = &crashed;
    snapshot.thread_count = 2;
    snapshot.maps = &maps.list;
    maps.add(0x1000, 0x3000, MAP_READ, "[anon:x]");
  }
  std::string run(int32_t dump_map) {
    Capture out;
    RecordOptions options = record_options();
    options.dump_map = dump_map;
    EXPECT_EQ(write_record(&snapshot, out.fd, &options), STATUS_OK);
    return out.text();
  }
};

const char* const HEAD =
    "pid: 4242, tid: 4243, name: worker  >>> demo <<<\n"
    "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0\n";
const char* const MAP_SECTION =
    "memory map:\n"
    "    0000000000001000-0000000000003000 r-- 0 2000 [anon:x]\n"
    "    TOTAL SIZE: 0x8K (8K)\n\n";

TEST(WriteRecord, SectionsInOrder) {
  RecordFixture f;
  const std::string text = f.run(1);
  const std::string regs_start = "    x0  0000000000000000";
  ASSERT_EQ(text.rfind(HEAD, 0), 0u) << text;
  const size_t regs = text.find(regs_start);
  const size_t backtrace = text.find("backtrace:\n    #00 pc 0000000000000000  <unknown>\n\n");
  const size_t build_id = text.find("build id:\n\n");
  const size_t stack = text.find("stack:\n\n");
  const size_t memory_map = text.find(MAP_SECTION);
  EXPECT_EQ(regs, strlen(HEAD));
  EXPECT_LT(regs, backtrace);
  EXPECT_LT(backtrace, build_id);
  EXPECT_LT(build_id, stack);
  EXPECT_LT(stack, memory_map);
  EXPECT_NE(memory_map, std::string::npos);
  ASSERT_NE(f.crashed.frames, nullptr);
  EXPECT_EQ(f.crashed.frames->count, 1u);
  // Without dump_map the record ends after the stack.
  RecordFixture g;
  EXPECT_EQ(g.run(0).find("memory map:"), std::string::npos);
}

TEST(WriteRecord, ThreadWithoutRegistersGoesFromSignalToMaps) {
  RecordFixture f;
  f.crashed.state = THREAD_REGS_FAILED;
  // The memory info section (always written) may follow the map.
  EXPECT_EQ(f.run(1).rfind(std::string(HEAD) + MAP_SECTION, 0), 0u);
  EXPECT_EQ(f.crashed.frames, nullptr);
}

TEST(WriteRecord, NoCrashedThreadAndNoMaps) {
  RecordFixture f;
  f.snapshot.crashed_tid = 1;
  EXPECT_EQ(f.run(1), "");
  RecordFixture g;
  g.snapshot.maps = nullptr;
  g.crashed.state = THREAD_WAIT_FAILED;
  EXPECT_EQ(g.run(1).rfind(std::string(HEAD) + "memory map:\n    TOTAL SIZE: 0x0K (0K)\n\n", 0), 0u);
}

TEST(WriteRecord, FailedWriteEndsTheRecordWithItsStatus) {
  RecordFixture f;
  RecordOptions options = record_options();
  options.dump_map = 1;
  EXPECT_EQ(write_record(&f.snapshot, -1, &options), STATUS_INVALID_ARG);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[0]);
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_record(&f.snapshot, pipe_fds[1], &options), EPIPE);
  close(pipe_fds[1]);
}

}  // namespace
