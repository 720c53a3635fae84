// The self-crash guard: its frame lines and walk limits on their own, then the whole guard in a
// child process that really faults.
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "driver/driver.h"
#include "driver/guard.h"
#include "driver/tests/seccomp_trap.h"

// The guard replaces the signal actions; the sanitizer's own fault handling must not be what runs
// when the guard hands the signal back.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_sigtrap=0";
}

namespace {

Dl_info info(const char* path, uintptr_t base, const char* symbol, uintptr_t symbol_address) {
  Dl_info i;
  memset(&i, 0, sizeof i);
  i.dli_fname = path;
  i.dli_fbase = (void*)base;
  i.dli_sname = symbol;
  i.dli_saddr = (void*)symbol_address;
  return i;
}

struct FrameCase {
  const char* what;
  uint64_t n;
  uint64_t pc;
  bool found;
  Dl_info info;
  const char* expected;
};

TEST(GuardFrameLine, Table) {
  const FrameCase cases[] = {
      {"symbol with offset", 0, 0x7000012345, true, info("/system/lib64/libc.so", 0x7000000000, "abort", 0x7000012339),
       "    #00 pc 0000000000012345  /system/lib64/libc.so (abort+12)\n"},
      {"module without symbols", 1, 0x5000001000, true, info("/data/app/lib.so", 0x5000000000, nullptr, 0),
       "    #01 pc 0000000000001000  /data/app/lib.so\n"},
      {"empty symbol name", 2, 0x5000001000, true, info("/data/app/lib.so", 0x5000000000, "", 0x5000000f00),
       "    #02 pc 0000000000001000  /data/app/lib.so\n"},
      {"symbol at the pc itself", 3, 0x5000001000, true, info("/a.so", 0x5000000000, "f", 0x5000001000),
       "    #03 pc 0000000000001000  /a.so (f+0)\n"},
      {"symbol above the pc", 4, 0x5000001000, true, info("/a.so", 0x5000000000, "g", 0x5000002000),
       "    #04 pc 0000000000001000  /a.so (g)\n"},
      {"null symbol address", 5, 0x5000001000, true, info("/a.so", 0x5000000000, "h", 0),
       "    #05 pc 0000000000001000  /a.so (h)\n"},
      {"anonymous module", 6, 0x5000001000, true, info(nullptr, 0x5000000000, "x", 0x5000000000),
       "    #06 pc 0000000000001000  <anonymous:      5000000000>\n"},
      {"empty module path", 7, 0x5000001000, true, info("", 0x5000000000, nullptr, 0),
       "    #07 pc 0000000000001000  <anonymous:      5000000000>\n"},
      {"pc below the module", 8, 0x4000, true, info("/a.so", 0x5000, "f", 0x5000),
       "    #08 pc 0000000000004000  <unknown>\n"},
      {"dladdr found nothing", 63, 0xdeadbeef, false, {},
       "    #63 pc 00000000deadbeef  <unknown>\n"},
  };
  for (const FrameCase& c : cases) {
    char buffer[256];
    memset(buffer, 0, sizeof buffer);
    uint64_t used = 0;
    guard_format_frame(buffer, sizeof buffer, &used, c.n, c.pc, c.found ? &c.info : nullptr);
    EXPECT_EQ(c.expected, std::string(buffer)) << c.what;
    EXPECT_EQ(strlen(c.expected), used) << c.what;
  }
}

TEST(GuardFrameLine, AppendsAndEndsAFullBufferWithNewline) {
  char buffer[100];
  memset(buffer, 0, sizeof buffer);
  uint64_t used = 0;
  Dl_info lib = info("/a.so", 0x1000, "f", 0x1000);
  guard_format_frame(buffer, sizeof buffer, &used, 0, 0x1010, &lib);
  guard_format_frame(buffer, sizeof buffer, &used, 1, 0x1020, &lib);
  EXPECT_EQ("    #00 pc 0000000000000010  /a.so (f+16)\n    #01 pc 0000000000000020  /a.so (f+32)\n",
            std::string(buffer));
  EXPECT_EQ(84u, used);
  Dl_info long_name = info("/data/app/a-very-long-path-name/lib.so", 0x1000, "function", 0x1000);
  guard_format_frame(buffer, sizeof buffer, &used, 2, 0x1030, &long_name);
  EXPECT_EQ(99u, used);  // counted as the room less one
  EXPECT_EQ('\n', buffer[98]);
  EXPECT_EQ('\0', buffer[99]);
  EXPECT_EQ("    #00 pc 0000000000000010  /a.so (f+16)\n    #01 pc 0000000000000020  /a.so (f+32)\n"
            "    #02 pc 000\n",
            std::string(buffer));
}

OwnBacktrace walk_over(char* buffer, uint64_t size, uint64_t crash_pc, uint64_t crash_lr) {
  memset(buffer, 0, size);
  OwnBacktrace walk = {};
  walk.buffer = buffer;
  walk.size = size;
  walk.crash_pc = crash_pc;
  walk.crash_lr = crash_lr;
  return walk;
}

// Frames at addresses no module covers: each line is "    #NN pc <16 hex>  <unknown>\n", 39 bytes.
constexpr uint64_t LINE = 39;

TEST(GuardWalk, StartsAtTheCrashAndStopsOnALoop) {
  char buffer[GUARD_TEXT_SIZE];
  OwnBacktrace walk = walk_over(buffer, sizeof buffer, 0x1000, 0x2000);
  // The guard's own frames and the trampoline are passed over.
  EXPECT_TRUE(guard_walk_frame(&walk, 0x9000, 0x100));
  EXPECT_TRUE(guard_walk_frame(&walk, 0x0ff7, 0x100));
  EXPECT_EQ(0u, walk.used);
  EXPECT_TRUE(guard_walk_frame(&walk, 0x0ff8, 0x200));  // within 8 bytes of the crash pc
  EXPECT_TRUE(guard_walk_frame(&walk, 0x3000, 0x300));
  EXPECT_FALSE(guard_walk_frame(&walk, 0x3000, 0x300));  // same ip and cfa: looping
  EXPECT_EQ(2u, walk.count);
  EXPECT_EQ("    #00 pc 0000000000000ff8  <unknown>\n    #01 pc 0000000000003000  <unknown>\n",
            std::string(buffer));

  // The link register starts it too; a pc below 8 never matches.
  walk = walk_over(buffer, sizeof buffer, 4, 0x2000);
  EXPECT_TRUE(guard_walk_frame(&walk, 4, 0x100));
  EXPECT_EQ(0u, walk.used);
  EXPECT_TRUE(guard_walk_frame(&walk, 0x2008, 0x100));
  EXPECT_EQ(1u, walk.count);
}

TEST(GuardWalk, LimitsOfFramesAndRoom) {
  char big[64 * LINE + 100];
  OwnBacktrace walk = walk_over(big, sizeof big, 0x1000, 0);
  int steps = 0;
  for (uint64_t ip = 0x1000; guard_walk_frame(&walk, ip, ip); ip += 0x10) ++steps;
  EXPECT_EQ(63, steps);  // the 64th frame is written and ends the walk
  EXPECT_EQ(64u, walk.count);
  EXPECT_EQ(64 * LINE, walk.used);

  char text[GUARD_TEXT_SIZE];
  walk = walk_over(text, sizeof text, 0x1000, 0);
  for (uint64_t ip = 0x1000; guard_walk_frame(&walk, ip, ip); ip += 0x10) {
  }
  // It stops once fewer than 20 bytes are left: 52 whole lines leave 20, the 53rd does not fit.
  EXPECT_EQ(52u, walk.count);
  EXPECT_EQ(sizeof text - 1, walk.used);
  EXPECT_EQ('\n', text[sizeof text - 2]);
}

// --- the whole guard in a child ---------------------------------------------------------------

struct ChildResult {
  int signal = 0;  // the signal that ended the child, 0 if it exited
  int exit_status = -1;
  std::string tombstone;
};

volatile uintptr_t g_null_address = 0;  // not known to be null, so the read stays a real load

__attribute__((noinline)) void crash_null_read() {
  (void)*(volatile int*)g_null_address;
}

enum Fault { NULL_READ, ABORT, KILL_SELF, SECCOMP_SYSCALL, SECCOMP_AVAILABLE, HALF_INSTALLED };


// qemu-user has no process_vm_readv; its signal emulation is not what these cases are about, and the
// VM runs them on a real kernel.
bool under_qemu_user() {
  char byte = 0, copy = 0;
  struct iovec local = {&copy, 1}, remote = {&byte, 1};
  errno = 0;
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) < 0 && errno == ENOSYS;
}

ChildResult run_guarded(Fault fault) {
  ChildResult result;
  int fd = memfd_create("tombstone", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(4, write(fd, "head", 4));
  pid_t child = fork();
  if (child == 0) {
    g_tombstone_fd = fd;
    // SIGSYS comes seventh in the guard's table: the six before it are replaced, the rest are not.
    if (fault == HALF_INSTALLED && install_sigaction_refusal(SIGSYS) != 0) _exit(77);
    guard_install();
    switch (fault) {
      case NULL_READ:
      case HALF_INSTALLED: crash_null_read(); break;
      case ABORT: abort();
      case KILL_SELF: kill(getpid(), SIGSEGV); break;
      case SECCOMP_SYSCALL:
        if (install_getppid_trap() != 0) _exit(77);
        syscall(SYS_getppid);
        break;
      case SECCOMP_AVAILABLE:
        _exit(install_getppid_trap() == 0 ? 0 : 77);
    }
    _exit(0);  // reached only when the guard let the dumper carry on
  }
  int status = 0;
  EXPECT_EQ(child, waitpid(child, &status, 0));
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  char buffer[8192];
  ssize_t n = pread(fd, buffer, sizeof buffer, 0);
  if (n > 0) result.tombstone.assign(buffer, (size_t)n);
  close(fd);
  return result;
}

uint64_t first_frame_pc(const std::string& tombstone) {
  size_t at = tombstone.find("    #00 pc ");
  if (at == std::string::npos) return 0;
  return strtoull(tombstone.c_str() + at + 11, nullptr, 16);
}

class GuardInChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (under_qemu_user()) GTEST_SKIP() << "qemu-user: runs in the VM instead";
  }
};

TEST_F(GuardInChild, NullReadWritesNoteAndFramesThenDiesBySegv) {
  ChildResult r = run_guarded(NULL_READ);
  EXPECT_EQ(SIGSEGV, r.signal);
  ASSERT_EQ(0u, r.tombstone.find("head\n\nsovrek error debug:\ndumper has crashed (signal: 11, code: 1)\n"))
      << r.tombstone;
  EXPECT_EQ("\n\n", r.tombstone.substr(r.tombstone.size() - 2));
  // Frame 0 is the faulting function, relative to its module.
  Dl_info self;
  ASSERT_NE(0, dladdr((void*)&crash_null_read, &self));
  uint64_t function = (uint64_t)(uintptr_t)&crash_null_read - (uint64_t)(uintptr_t)self.dli_fbase;
  uint64_t pc = first_frame_pc(r.tombstone);
  EXPECT_GE(pc, function) << r.tombstone;
  EXPECT_LT(pc, function + 64) << r.tombstone;
  EXPECT_NE(std::string::npos, r.tombstone.find("    #01 pc ")) << r.tombstone;
}

TEST_F(GuardInChild, AbortIsSentAgain) {
  ChildResult r = run_guarded(ABORT);
  EXPECT_EQ(SIGABRT, r.signal);
  EXPECT_NE(std::string::npos, r.tombstone.find("dumper has crashed (signal: 6, code: -6)\n")) << r.tombstone;
  EXPECT_NE(std::string::npos, r.tombstone.find("    #00 pc ")) << r.tombstone;
}

TEST_F(GuardInChild, SentSegvIsSentAgain) {
  // A fault that was sent, not raised, would not come back by re-running the instruction.
  ChildResult r = run_guarded(KILL_SELF);
  EXPECT_EQ(SIGSEGV, r.signal);
  EXPECT_NE(std::string::npos, r.tombstone.find("dumper has crashed (signal: 11, code: 0)\n")) << r.tombstone;
}

TEST_F(GuardInChild, SeccompSigsysEndsTheDumper) {
  if (run_guarded(SECCOMP_AVAILABLE).exit_status == 77) GTEST_SKIP() << "no seccomp filters here";
  ChildResult r = run_guarded(SECCOMP_SYSCALL);
  EXPECT_EQ(SIGSYS, r.signal) << "exit status " << r.exit_status;
  EXPECT_NE(std::string::npos, r.tombstone.find("dumper has crashed (signal: 31, code: 1)\n")) << r.tombstone;
}

// Whether the child's signal mask (SigBlk of its status) holds signo: the guard blocks everything.
bool blocks(pid_t child, int signo) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)child);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  char line[256];
  unsigned long long mask = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "SigBlk: %llx", &mask) == 1) break;
  }
  fclose(f);
  return (mask >> (signo - 1)) & 1;
}

// The watchdog's SIGALRM that comes due while the guard runs (here it is sent while the guard
// waits to write its note into a full pipe) waits, blocked, until the guard returns. It must not
// be what ends the dumper then: the fault the guard handed back does, as it chose.
TEST_F(GuardInChild, AlarmDuringTheGuardLeavesItsEnd) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  ASSERT_EQ(0, fcntl(p[1], F_SETFL, O_NONBLOCK));
  char fill[4096] = {};
  while (write(p[1], fill, sizeof fill) > 0) {
  }
  ASSERT_EQ(0, fcntl(p[1], F_SETFL, 0));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(p[0]);
    g_tombstone_fd = p[1];
    guard_install();
    watchdog_arm(3600);
    crash_null_read();
    _exit(0);
  }
  close(p[1]);
  bool in_guard = false;
  for (int i = 0; i < 2000 && !in_guard; ++i) {
    in_guard = blocks(child, SIGALRM);
    if (!in_guard) usleep(5000);
  }
  EXPECT_TRUE(in_guard);
  EXPECT_EQ(0, kill(child, SIGALRM));
  std::string note;
  char buffer[65536];
  for (ssize_t n; (n = read(p[0], buffer, sizeof buffer)) > 0;) note.append(buffer, (size_t)n);
  close(p[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(SIGSEGV, WTERMSIG(status));
  EXPECT_NE(std::string::npos, note.find("dumper has crashed (signal: 11, code: 1)\n"));
}

// An install that stops half-way (the system refuses SIGSYS): the guard restores only the six actions
// it replaced. Restoring the others too would hand back actions it never saved, and here the refused
// one makes that restore fail, which ends the dumper with exit 10 instead of the note.
TEST_F(GuardInChild, HalfInstalledGuardRestoresOnlyWhatItReplaced) {
  if (run_guarded(SECCOMP_AVAILABLE).exit_status == 77) GTEST_SKIP() << "no seccomp filters here";
  ChildResult r = run_guarded(HALF_INSTALLED);
  ASSERT_NE(77, r.exit_status) << "the refusal filter could not be installed";
  EXPECT_EQ(SIGSEGV, r.signal) << "exit status " << r.exit_status;
  EXPECT_NE(std::string::npos, r.tombstone.find("dumper has crashed (signal: 11, code: 1)\n")) << r.tombstone;
  EXPECT_NE(std::string::npos, r.tombstone.find("    #00 pc ")) << r.tombstone;
}

}  // namespace
