// Snapshots of a forked multi-threaded child: every thread attached, named, its registers read, and
// released again; and the runs that must stop (no such thread, no such process).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "family.h"
#include "snapshot/snapshot.h"

namespace {

using family::Family;
using family::tracer_of;

bool ptrace_available() {
  // Under qemu-user ptrace is ENOSYS; no child is forked there (forked children of the threaded
  // emulator may hang on their way out).
  errno = 0;
  ptrace(PTRACE_PEEKDATA, 0, nullptr, nullptr);
  if (errno == ENOSYS) return false;
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  bool ok = ptrace(PTRACE_ATTACH, child, nullptr, nullptr) == 0;
  kill(child, SIGKILL);
  waitpid(child, nullptr, __WALL);
  return ok;
}

// In the VM ptrace must work: there SOVREK_REQUIRE_PTRACE turns the skip into a failure.
#define SKIP_WITHOUT_PTRACE()                           \
  if (!ptrace_available()) {                            \
    if (getenv("SOVREK_REQUIRE_PTRACE") != nullptr) {   \
      FAIL() << "ptrace unavailable";                   \
    } else {                                            \
      GTEST_SKIP() << "ptrace unavailable here";        \
    }                                                   \
  }

// A ucontext whose x0..x30, sp and pc are recognisable.
struct FakeContext {
  uint8_t ucontext[UCONTEXT_SIZE];
  uint8_t siginfo[SIGINFO_SIZE];
  FakeContext() {
    memset(ucontext, 0xcc, sizeof ucontext);
    memset(siginfo, 0, sizeof siginfo);
    // SIGBUS, BUS_ADRERR at 0x500000077: as a sent signal's fields, pid 0x77 and uid 5.
    const int32_t signo = 7, code = 2;
    const uint64_t address = 0x500000077ull;
    memcpy(siginfo + SIGINFO_SIGNO_OFFSET, &signo, 4);
    memcpy(siginfo + SIGINFO_CODE_OFFSET, &code, 4);
    memcpy(siginfo + SIGINFO_ADDR_OFFSET, &address, 8);
    for (int i = 0; i < 32; i++) {
      uint64_t v = 0x1111000000000000ull + i;
      memcpy(ucontext + UCONTEXT_REGS_OFFSET + 8 * i, &v, 8);
    }
    uint64_t pc = 0x7fdeadbeef;
    memcpy(ucontext + UCONTEXT_PC_OFFSET, &pc, 8);
  }
};

std::string first_cmdline_word(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string word;
  std::getline(in, word, '\0');
  return word.substr(0, 255);
}

std::vector<const ThreadRecord*> threads_of(const ProcessSnapshot* s) {
  std::vector<const ThreadRecord*> out;
  const ThreadRecord* prev = nullptr;
  for (const ThreadRecord* t = s->threads; t != nullptr; t = t->next) {
    EXPECT_EQ(t->prev, prev);
    prev = t;
    out.push_back(t);
  }
  EXPECT_EQ(s->threads_last, prev);
  EXPECT_EQ(s->thread_count, out.size());
  return out;
}

void expect_all_released(pid_t pid, const std::vector<const ThreadRecord*>& threads) {
  for (const ThreadRecord* t : threads) {
    int tracer = tracer_of(pid, t->tid);
    if (tracer == -1) continue;  // the thread has gone
    EXPECT_EQ(tracer, 0) << "thread " << t->tid << " still traced";
  }
}

TEST(Snapshot, AttachesNamesReadsRegistersAndReleases) {
  SKIP_WITHOUT_PTRACE();
  Family fam(4, 3, false);
  ASSERT_TRUE(fam.wait_ready());
  const int crashed_index = 6;  // a sleeping thread
  const int32_t crashed_tid = fam.shared->tids[crashed_index];
  FakeContext ctx;
  ProcessSnapshot* snapshot = nullptr;
  ASSERT_EQ(snapshot_build(fam.pid, crashed_tid, ctx.ucontext, ctx.siginfo, &snapshot), STATUS_OK);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->pid, fam.pid);
  EXPECT_EQ(snapshot->crashed_tid, crashed_tid);
  EXPECT_EQ(snapshot->ucontext, ctx.ucontext);
  EXPECT_EQ(snapshot->signal.signo, 7);
  EXPECT_EQ(snapshot->signal.code, 2);
  EXPECT_TRUE(snapshot->signal.has_fault_address);
  EXPECT_EQ(snapshot->signal.fault_address, 0x500000077ull);
  EXPECT_EQ(snapshot->signal.sender_pid, 0x77);
  EXPECT_EQ(snapshot->signal.sender_uid, 5u);
  EXPECT_EQ(snapshot->maps, nullptr);
  ASSERT_NE(snapshot->process_name, nullptr);
  EXPECT_EQ(std::string(snapshot->process_name), first_cmdline_word(fam.pid));

  std::vector<const ThreadRecord*> threads = threads_of(snapshot);
  ASSERT_EQ(threads.size(), static_cast<size_t>(fam.expected));
  std::set<int> seen;
  for (const ThreadRecord* t : threads) {
    SCOPED_TRACE(testing::Message() << "tid " << t->tid);
    int index = fam.index_of(t->tid);
    ASSERT_GE(index, 0) << "not a thread of the child";
    seen.insert(index);
    EXPECT_EQ(t->pid, fam.pid);
    EXPECT_EQ(t->state, THREAD_READY);
    EXPECT_EQ(t->frames, nullptr);
    ASSERT_NE(t->name, nullptr);
    EXPECT_STREQ(t->name, fam.shared->names[index]);
    EXPECT_EQ(tracer_of(fam.pid, t->tid), getpid()) << "not attached";
    if (t->tid == crashed_tid) {
      for (int i = 0; i < 32; i++) EXPECT_EQ(t->regs.r[i], 0x1111000000000000ull + i) << "x" << i;
      EXPECT_EQ(t->regs.r[REG_PC], 0x7fdeadbeefull);
      EXPECT_EQ(t->regs.r[REG_PSTATE], 0u);
      continue;
    }
    // What the spinning threads hold in their registers, seen through the kernel's register set.
    uint64_t tag = fam.shared->tags[index];
    for (auto [reg, value] : family::expected_registers(tag)) {
      if (tag != 0) {
        EXPECT_EQ(t->regs.r[reg], value) << "register " << reg;
      }
    }
    EXPECT_NE(t->regs.r[family::SP_INDEX], 0u);
  }
  EXPECT_EQ(seen.size(), threads.size());

  snapshot_detach_all(snapshot);
  expect_all_released(fam.pid, threads);
  // Released spinners run again: a second snapshot sees the same values.
  ProcessSnapshot* again = nullptr;
  ASSERT_EQ(snapshot_build(fam.pid, crashed_tid, ctx.ucontext, ctx.siginfo, &again), STATUS_OK);
  for (const ThreadRecord* t : threads_of(again)) {
    int index = fam.index_of(t->tid);
    ASSERT_GE(index, 0);
    EXPECT_EQ(t->state, THREAD_READY);
    if (fam.shared->tags[index] != 0 && !family::expected_registers(1).empty()) {
      EXPECT_EQ(t->regs.r[family::expected_registers(fam.shared->tags[index])[0].first],
                family::expected_registers(fam.shared->tags[index])[0].second);
    }
  }
  snapshot_detach_all(again);
  expect_all_released(fam.pid, threads_of(again));
}

TEST(Snapshot, ManyThreads) {
  SKIP_WITHOUT_PTRACE();
  Family fam(0, 260, false);
  ASSERT_TRUE(fam.wait_ready());
  FakeContext ctx;
  ProcessSnapshot* snapshot = nullptr;
  ASSERT_EQ(snapshot_build(fam.pid, fam.pid, ctx.ucontext, ctx.siginfo, &snapshot), STATUS_OK);
  std::vector<const ThreadRecord*> threads = threads_of(snapshot);
  EXPECT_EQ(threads.size(), 261u);
  int ready = 0;
  for (const ThreadRecord* t : threads) {
    int index = fam.index_of(t->tid);
    ASSERT_GE(index, 0);
    ready += t->state == THREAD_READY;
    EXPECT_STREQ(t->name, fam.shared->names[index]);
  }
  EXPECT_EQ(ready, 261);
  snapshot_detach_all(snapshot);
  expect_all_released(fam.pid, threads);
}

// Threads come and go while the snapshot is taken: nothing hangs, the threads that stay are all
// ready, the ones that left end without registers, and every survivor is released.
TEST(Snapshot, ThreadsExitingWhileAttaching) {
  SKIP_WITHOUT_PTRACE();
  Family fam(0, 8, true);
  ASSERT_TRUE(fam.wait_ready());
  FakeContext ctx;
  int short_lived_seen = 0;
  for (int round = 0; round < 20; round++) {
    ProcessSnapshot* snapshot = nullptr;
    ASSERT_EQ(snapshot_build(fam.pid, fam.pid, ctx.ucontext, ctx.siginfo, &snapshot), STATUS_OK);
    std::vector<const ThreadRecord*> threads = threads_of(snapshot);
    for (const ThreadRecord* t : threads) {
      if (fam.index_of(t->tid) >= 0) {
        EXPECT_EQ(t->state, THREAD_READY) << "a thread that stays";
      } else {
        short_lived_seen++;
        EXPECT_TRUE(t->state == THREAD_READY || t->state == THREAD_REGS_FAILED ||
                    t->state == THREAD_WAIT_FAILED)
            << t->state;
      }
      EXPECT_NE(t->name, nullptr);
    }
    snapshot_detach_all(snapshot);
    expect_all_released(fam.pid, threads);
  }
  EXPECT_GT(short_lived_seen, 0) << "the churn threads were never seen";
}

TEST(Snapshot, CrashedThreadNotInProcess) {
  SKIP_WITHOUT_PTRACE();
  Family fam(0, 2, false);
  ASSERT_TRUE(fam.wait_ready());
  FakeContext ctx;
  ProcessSnapshot* snapshot = nullptr;
  testing::internal::CaptureStderr();
  StatusCode status = snapshot_build(fam.pid, 1, ctx.ucontext, ctx.siginfo, &snapshot);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, STATUS_NOT_FOUND);
  EXPECT_NE(log.find("PROCESS: crashed thread NOT found"), std::string::npos) << log;
  for (int i = 0; i < fam.expected; i++) EXPECT_EQ(tracer_of(fam.pid, fam.shared->tids[i]), 0);
}

TEST(Snapshot, ProcessAlreadyDied) {
  SKIP_WITHOUT_PTRACE();  // qemu-user: forked children of a threaded emulator may hang
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  FakeContext ctx;
  ProcessSnapshot* snapshot = nullptr;
  testing::internal::CaptureStderr();
  StatusCode status = snapshot_build(child, child, ctx.ucontext, ctx.siginfo, &snapshot);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, ENOENT);
  EXPECT_NE(log.find("PROCESS: load threads failed, errno=2"), std::string::npos) << log;
}

// A thread that cannot be attached: the crashed one keeps the context's registers and its state 3,
// any other ends in state 2 with a log line.
TEST(Snapshot, UnattachableThreads) {
  SKIP_WITHOUT_PTRACE();
  Family fam(0, 2, false);
  ASSERT_TRUE(fam.wait_ready());
  const int32_t held = fam.shared->tids[1];
  // Already traced (seized by this process, left running): a second attach fails.
  ASSERT_EQ(ptrace(PTRACE_SEIZE, fam.pid, nullptr, nullptr), 0);
  ASSERT_EQ(ptrace(PTRACE_SEIZE, held, nullptr, nullptr), 0);
  FakeContext ctx;
  ProcessSnapshot* snapshot = nullptr;
  testing::internal::CaptureStderr();
  ASSERT_EQ(snapshot_build(fam.pid, fam.pid, ctx.ucontext, ctx.siginfo, &snapshot), STATUS_OK);
  std::string log = testing::internal::GetCapturedStderr();
  int checked = 0;
  for (const ThreadRecord* t : threads_of(snapshot)) {
    if (t->tid == fam.pid) {
      EXPECT_EQ(t->state, THREAD_ATTACH_FAILED);
      EXPECT_EQ(t->regs.r[5], 0x1111000000000005ull);
      checked++;
    } else if (t->tid == held) {
      EXPECT_EQ(t->state, THREAD_REGS_FAILED);
      checked++;
    } else {
      EXPECT_EQ(t->state, THREAD_READY);
    }
  }
  EXPECT_EQ(checked, 2);
  EXPECT_NE(log.find("THREAD: ptrace GETREGSET failed, errno="), std::string::npos) << log;
  snapshot_detach_all(snapshot);
}

// A child whose main thread has exited while another thread lives on: the leader stays a zombie
// whose /proc/PID has an empty maps and cmdline.
struct LeaderlessChild {
  pid_t pid = -1;
  int32_t tid = 0;

  static void* keep_running(void* arg) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    const int32_t tid = static_cast<int32_t>(syscall(SYS_gettid));
    if (write(fd, &tid, sizeof tid) != sizeof tid) _exit(3);
    for (;;) pause();
  }

  LeaderlessChild() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      pthread_t thread;
      if (pthread_create(&thread, nullptr, keep_running,
                         reinterpret_cast<void*>(static_cast<intptr_t>(fds[1]))) != 0) {
        _exit(2);
      }
      // Only this thread ends (pthread_exit would unwind through the test framework).
      syscall(SYS_exit, 0);
    }
    close(fds[1]);
    if (read(fds[0], &tid, sizeof tid) != sizeof tid) tid = 0;
    close(fds[0]);
  }
  ~LeaderlessChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, __WALL);
    }
  }
  bool leader_is_zombie() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close_paren = text.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < text.size() &&
           text[close_paren + 2] == 'Z';
  }
  bool wait_ready() const {
    for (int i = 0; i < 5000 && tid != 0; i++) {
      if (leader_is_zombie()) return true;
      usleep(1000);
    }
    return false;
  }
};

TEST(Snapshot, ExitedLeaderReadsThroughTheCrashedThread) {
  SKIP_WITHOUT_PTRACE();
  LeaderlessChild child;
  ASSERT_TRUE(child.wait_ready());
  FakeContext ctx;
  ProcessSnapshot* snapshot = nullptr;
  ASSERT_EQ(snapshot_build(child.pid, child.tid, ctx.ucontext, ctx.siginfo, &snapshot), STATUS_OK);
  const std::string task_dir =
      "/proc/" + std::to_string(child.pid) + "/task/" + std::to_string(child.tid);
  EXPECT_EQ(snapshot->pid, child.pid);
  EXPECT_EQ(snapshot->read_pid, child.tid);
  EXPECT_EQ(std::string(snapshot->proc_dir), task_dir);
  EXPECT_EQ(snapshot_read_pid(snapshot), child.tid);
  char path[128];
  snapshot_proc_path(snapshot, "smaps", path, sizeof path);
  EXPECT_EQ(std::string(path), task_dir + "/smaps");
  ASSERT_NE(snapshot->process_name, nullptr);
  EXPECT_STRNE(snapshot->process_name, "unknown");
  EXPECT_EQ(std::string(snapshot->process_name), first_cmdline_word(child.tid));
  snapshot_load_maps(snapshot);
  ASSERT_NE(snapshot->maps, nullptr);
  EXPECT_NE(snapshot->maps->first, nullptr) << "no maps read";
  snapshot_detach_all(snapshot);
}

TEST(Snapshot, LiveLeaderKeepsTheProcessDirectory) {
  // The leader of this very process is alive; any other thread id must not change the choice.
  ProcessSnapshot snapshot = {};
  snapshot.pid = getpid();
  snapshot.crashed_tid = getpid() + 1;
  snapshot_choose_proc_dir(&snapshot);
  EXPECT_EQ(snapshot.read_pid, getpid());
  EXPECT_EQ(std::string(snapshot.proc_dir), "/proc/" + std::to_string(getpid()));
  // Made by hand, without the choice: the pid and its directory.
  ProcessSnapshot by_hand = {};
  by_hand.pid = 77;
  char path[64];
  snapshot_proc_path(&by_hand, "", path, sizeof path);
  EXPECT_STREQ(path, "/proc/77");
  EXPECT_EQ(snapshot_read_pid(&by_hand), 77);
}

}  // namespace
