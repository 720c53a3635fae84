// The cause line: which faults get one, and where write_record puts it; and that spare_option bits
// without a meaning change nothing.
#include <gtest/gtest.h>

#include <string>

#include "record/extensions.h"
#include "record/record.h"
#include "record_fixtures.h"

namespace {

// Checks crash_cause directly and then through the text of whole records, on a made-up process
// whose maps and threads live in memory. Process lays out a heap, code, and several stacks with
// and without guards; its cause() sets the signal and the crashed registers and returns the
// verdict. The record tests call cause() first just for that setup, then run write_record into a
// Capture and compare the text. Each case builds a new Process, so nothing set for one case
// reaches the next.
constexpr int32_t PID = 4242;
constexpr uint64_t HEAP = 0x500000;
constexpr uint64_t CODE = 0x600000;
constexpr uint64_t GUARD = 0x700000;  // inaccessible page right below the thread stack
// Starts exactly where GUARD ends, so a store just under the lowest stack byte lands in the guard
// page.
constexpr uint64_t STACK = 0x701000;
constexpr uint64_t STACK_END = 0x741000;
constexpr uint64_t OTHER_GUARD = 0x800000;
constexpr uint64_t OTHER_STACK = 0x801000;
// The other stack ends at 0x841000, which leaves unmapped space up to here: the gap into which a
// main stack grows, with no guard map of its own.
constexpr uint64_t MAIN_STACK = 0x900000;
constexpr uint64_t LONE_GUARD = 0xa00000;  // "[stack]": nothing mapped below it

// The snapshot and the thread list hold pointers to members of this same object, so a copy or a
// move would leave them pointing at the old one. Build it in place and pass it by pointer.
struct Process {
  FakeMaps maps{PID};
  ThreadRecord crashed{};
  ThreadRecord other{};
  ProcessSnapshot snapshot{};
  Process() {
    maps.add(HEAP, HEAP + 0x10000, MAP_READ | MAP_WRITE, "[anon:scudo:primary]");
    maps.add(CODE, CODE + 0x10000, MAP_READ | MAP_EXEC, "/system/lib64/libdemo.so");
    maps.add(GUARD, STACK, 0, "[anon:thread stack guard]");
    maps.add(STACK, STACK_END, MAP_READ | MAP_WRITE, "[anon:stack_and_tls:4243]");
    // This guard and its stack have no names, unlike the crashed thread's, so a case that reports
    // an overflow here cannot depend on what a map is called.
    maps.add(OTHER_GUARD, OTHER_STACK, 0, "");
    maps.add(OTHER_STACK, OTHER_STACK + 0x40000, MAP_READ | MAP_WRITE, "");
    maps.add(MAIN_STACK, MAIN_STACK + 0x21000, MAP_READ | MAP_WRITE, "[stack]");
    // A guard and a stack laid out like the others, but neither thread's sp points into them
    // unless a case puts the crashed one nearby.
    maps.add(LONE_GUARD, LONE_GUARD + 0x1000, 0, "");
    maps.add(LONE_GUARD + 0x1000, LONE_GUARD + 0x9000, MAP_READ | MAP_WRITE, "");
    crashed.tid = PID + 1;
    crashed.pid = PID;
    other.tid = PID + 2;
    other.pid = PID;
    other.state = THREAD_READY;
    // The second thread stands in its own stack. That makes OTHER_GUARD the guard of a stack in
    // use, which a wild store by the crashed thread may hit without being an overflow.
    other.regs.r[REG_SP] = OTHER_STACK + 0x3000;
    crashed.next = &other;
    other.prev = &crashed;
    snapshot.pid = PID;
    snapshot.crashed_tid = PID + 1;
    snapshot.threads = &crashed;
    snapshot.threads_last = &other;
    snapshot.thread_count = 2;
    snapshot.maps = &maps.list;
  }
  // Stores its arguments in the snapshot and the crashed thread as well as asking for the verdict,
  // so a later write_record on the same Process sees the same fault.
  const char* cause(int32_t signo, int32_t code, uint64_t address, uint64_t pc, uint64_t sp) {
    snapshot.signal = make_signal(signo, code, address);
    crashed.regs.r[REG_PC] = pc;
    crashed.regs.r[REG_SP] = sp;
    return crash_cause(&snapshot, &crashed.regs);
  }
};

struct CauseCase {
  const char* what;
  int32_t signo;
  int32_t code;
  uint64_t address;
  uint64_t pc;
  uint64_t sp;
  const char* expected;  // null: no cause line
};

// Many cases come in pairs on both sides of a limit. With sp 0x709000 a fault at 0x708000, one
// page below, is an overflow, and one byte further it is not. For the thread's own guard the reach
// is 64 KiB: a fault at 0x700f00 counts with sp at 0x710f00 and no longer with sp at 0x710f01. The
// null page ends the same way, with 0xff8 inside and 0x1000 outside.
TEST(CrashCause, Table) {
  // Harmless defaults: pc is in executable memory and sp is 0x8000 above the stack's bottom, so
  // neither triggers a cause by itself and the fault address decides.
  const uint64_t pc = CODE + 0x100;
  const uint64_t sp = STACK + 0x8000;
  const CauseCase cases[] = {
      {"write to 0", 11, 1, 0, pc, sp, "null pointer dereference"},
      {"read of a field of a null struct", 11, 1, 0xff8, pc, sp, "null pointer dereference"},
      {"call through a null pointer", 11, 1, 0, 0, sp, "null pointer dereference"},
      {"first byte after the null page", 11, 1, 0x1000, pc, sp, nullptr},
      {"call through a heap pointer", 11, 2, HEAP + 0x40, HEAP + 0x40, sp,
       "execution of non-executable memory"},
      {"jump into nothing", 11, 1, 0x123456789000, 0x123456789000, sp,
       "execution of unmapped memory"},
      {"data fault in the heap", 11, 2, HEAP + 0x40, pc, sp, nullptr},
      {"guard page below the crashed stack", 11, 2, GUARD + 0xf00, pc, STACK + 0x10,
       "stack overflow"},
      {"sp already inside the guard", 11, 2, GUARD + 0x800, pc, GUARD + 0x700, "stack overflow"},
      {"within a page below sp", 11, 1, sp - 0x1000, pc, sp, "stack overflow"},
      {"more than a page below sp", 11, 1, sp - 0x1001, pc, sp, nullptr},
      {"above sp in the stack", 11, 2, sp + 0x10, pc, sp, nullptr},
      // A wild store into another thread's guard page is no overflow of the crashed thread.
      {"guard of another thread's stack", 11, 2, OTHER_GUARD + 8, pc, sp, nullptr},
      {"the other stack's guard, the crashed sp in that stack", 11, 2, OTHER_GUARD + 8, pc,
       OTHER_STACK + 0x10, "stack overflow"},
      {"own guard, 64 KiB below sp", 11, 2, GUARD + 0xf00, pc, GUARD + 0xf00 + 0x10000,
       "stack overflow"},
      {"own guard, more than 64 KiB below sp", 11, 2, GUARD + 0xf00, pc, GUARD + 0xf01 + 0x10000,
       nullptr},
      {"sp jumped over the guard, fault at sp", 11, 1, GUARD - 0x100, pc, GUARD - 0x100,
       "stack overflow"},
      {"sp jumped over the guard, fault in the guard", 11, 2, GUARD + 0x10, pc, GUARD - 0x800,
       "stack overflow"},
      {"far below a guard", 11, 1, GUARD - 0x20000, pc, GUARD - 0x20000, nullptr},
      {"guard of a stack that no thread uses", 11, 2, LONE_GUARD + 8, pc, sp, nullptr},
      {"guard of an unused stack, sp in the gap", 11, 2, LONE_GUARD + 8, pc, LONE_GUARD - 0x10,
       "stack overflow"},
      {"gap below the main stack", 11, 1, MAIN_STACK - 0x8000, pc, MAIN_STACK + 0x100,
       "stack overflow"},
      // sp high in [stack], the fault half a megabyte below it: a wild access.
      {"far below the sp, in the gap below the main stack", 11, 1, MAIN_STACK - 0x80000, pc,
       MAIN_STACK + 0x100, nullptr},
      {"sp in the gap below the main stack, fault above it", 11, 2, MAIN_STACK - 0x800, pc,
       MAIN_STACK - 0x40000, "stack overflow"},
      {"sp in the gap below the main stack, fault in another guard", 11, 2, OTHER_GUARD + 8, pc,
       MAIN_STACK - 0x40000, nullptr},
      {"far below the main stack", 11, 1, MAIN_STACK - 0x200000, pc, MAIN_STACK + 0x100, nullptr},
      {"unmapped, no stack near", 11, 1, 0x40000000, pc, sp, nullptr},
      {"abort", 6, -6, 0, pc, sp, nullptr},
      {"SIGSEGV sent with kill", 11, 0, 0, pc, sp, nullptr},
      {"bus error at 0", 7, 2, 0, pc, sp, nullptr},
  };
  for (const CauseCase& c : cases) {
    Process p;
    const char* cause = p.cause(c.signo, c.code, c.address, c.pc, c.sp);
    // EXPECT_STREQ takes null on either side, and null equals only null, so a case that expects no
    // cause fails on an empty string too.
    EXPECT_STREQ(cause, c.expected) << c.what;
  }
}

TEST(CrashCause, MissingMapsAreNoStacks) {
  Process q;
  // Without a map list, verdicts that need only the address must still come, and the rest must not
  // read through the null pointer.
  q.snapshot.maps = nullptr;
  EXPECT_STREQ(q.cause(11, 1, 8, CODE, STACK), "null pointer dereference");
  // With the maps present, the table's jump to a heap address is called non-executable; here no
  // map is found for the address, so it counts as unmapped.
  EXPECT_STREQ(q.cause(11, 1, HEAP, HEAP, STACK), "execution of unmapped memory");
  // The fault is 0x2000 below sp, more than the single page the table accepts there, and there is
  // no map list in which to find a guard.
  EXPECT_EQ(q.cause(11, 1, STACK - 0x2000, CODE, STACK), nullptr);
}

// Expects the signal and registers to be set by cause() already, and changes the crashed thread's
// state in the caller's Process.
std::string record(Process* p, int32_t spare_option) {
  p->crashed.state = THREAD_REGS_FAILED;  // head, signal, cause, then the maps
  Capture out;
  const RecordOptions options = record_options(spare_option);
  EXPECT_EQ(write_record(&p->snapshot, out.fd, &options), STATUS_OK);
  return out.text();
}

TEST(CrashCause, LineFollowsTheSignalLineOnlyWithItsBit) {
  const std::string head =
      "pid: 4242, tid: 4243, name: (null)  >>> (null) <<<\n"
      "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0\n";
  // All of these have the bit of value 4 set, alone or among others; the values in the second loop
  // all have it clear.
  for (int32_t spare : {4, 5, 7, -1}) {
    Process p;
    p.cause(11, 1, 0, CODE, STACK);
    const std::string text = record(&p, spare);
    // rfind with position 0 can match only at the start, so this is a prefix test: the cause must
    // come directly after the signal line.
    EXPECT_EQ(text.rfind(head + "Cause: null pointer dereference\n", 0), 0u) << text;
    // Starting one character into the cause line skips its own "Cause:", so a hit would be a
    // second one.
    EXPECT_EQ(text.find("Cause:", head.size() + 1), std::string::npos)
        << spare;
  }
  for (int32_t spare : {0, 1, 2, 8, 0x7ffffff8}) {
    Process p;
    p.cause(11, 1, 0, CODE, STACK);
    const std::string text = record(&p, spare);
    EXPECT_EQ(text.rfind(head, 0), 0u) << spare;
    EXPECT_EQ(text.find("Cause:"), std::string::npos) << spare;
  }
  Process p;
  p.cause(6, -6, 0, CODE, STACK);
  // The bit allows a cause line but does not force one: an abort has no cause to print.
  EXPECT_EQ(record(&p, 4).find("Cause:"), std::string::npos);
}

TEST(SpareOption, BitsWithoutMeaningChangeNothing) {
  // Builds the process anew at every call, so spare_option is the only input that differs between
  // two records.
  auto full_record = [](int32_t spare_option) {
    Process p;
    p.cause(11, 1, 0, CODE + 0x10, STACK + 0x100);
    p.crashed.state = THREAD_READY;
    p.crashed.name = "worker";
    p.other.name = "main";
    p.snapshot.process_name = "demo";
    // No such process: its /proc files (memory info) cannot differ between two records.
    p.snapshot.pid = 2147483000;
    Capture out;
    RecordOptions options = record_options(spare_option);
    // Turns on the optional sections as well, so that a stray effect of a bit on them would show
    // in the comparison.
    options.dump_map = 1;
    options.dump_all_threads = 1;
    EXPECT_EQ(write_record(&p.snapshot, out.fd, &options), STATUS_OK);
    return out.text();
  };
  const std::string plain = full_record(0);
  // Makes sure the baseline reached the backtrace and the other thread; two records that both
  // stopped early would be equal and prove nothing.
  ASSERT_NE(plain.find("backtrace:"), std::string::npos);
  ASSERT_NE(plain.find("dumped threads: 1"), std::string::npos);
  // Bits 7 to 31.
  for (int32_t spare : {0x80, 0x100, 0x7fffff80, INT32_MIN, -128}) {
    // 0x80 is bit 7 alone and INT32_MIN bit 31 alone, while 0x7fffff80 and -128 set many at once,
    // the latter all of bits 7 to 31.
    EXPECT_EQ(full_record(spare), plain) << spare;
  }
  // Each meaningful bit that this process shows does change it (memory near the registers and
  // unopenable files need memory and files that the made-up process does not have).
  for (int32_t spare : {1, 4, 32}) EXPECT_NE(full_record(spare), plain) << spare;
}

}  // namespace
