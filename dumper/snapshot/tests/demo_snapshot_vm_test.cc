// The snapshot of the real demo process (VM only): "sovrek_demo wait-for-dump spin" publishes its
// threads, their names and the sp/x19/x28 its spinners hold; the snapshot must see exactly that,
// its maps must equal an independent reading of /proc/PID/maps, and afterwards every thread must be
// free and running again.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "family.h"
#include "maps_oracle.h"
#include "snapshot/snapshot.h"

namespace {

// Read again on each call: the test checks this path with access() and the forked child passes it
// to execl.
std::string demo_path() {
  const char* env = getenv("SOVREK_DEMO");
  return env != nullptr ? env : "/opt/sovrek/bin/sovrek_demo";
}

// Splits at the first '=', so "reg.812.sp=0x7f00" gives the key "reg.812.sp" and a value may
// itself hold '='. Lines without one are dropped, the last of two equal keys wins, and an
// unreadable file gives an empty map.
std::map<std::string, std::string> read_oracle(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Returns the whole "State:" line, letter and words, or an empty string when the thread's status
// file cannot be read.
std::string thread_state(pid_t pid, int32_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("State:", 0) == 0) return line;
  }
  return "";
}

class DemoProcess {
 public:
  pid_t pid = -1;
  std::string dir;
  std::map<std::string, std::string> oracle;

  // Polls up to 2000 times, 10 ms apart, about 20 seconds in all. When it gives up with pid still
  // set, the destructor kills and reaps the child.
  bool start() {
    char tmpl[] = "/tmp/sovrek_demo_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    pid = fork();
    if (pid == 0) {
      setenv("SOVREK_OUT_DIR", dir.c_str(), 1);
      setenv("SOVREK_WAIT_SECONDS", "60", 1);
      execl(demo_path().c_str(), "sovrek_demo", "wait-for-dump", "spin", static_cast<char*>(nullptr));
      // Reached when execl fails. _exit leaves the parent's atexit handlers and copied stdio
      // buffers alone, which exit() would run and flush a second time.
      _exit(127);
    }
    if (pid < 0) return false;
    const std::string oracle_path = dir + "/oracle.txt";
    for (int i = 0; i < 2000; i++) {
      struct stat st;
      // The file's existence ends the wait, so the demo has to publish it with its contents
      // complete.
      if (stat(oracle_path.c_str(), &st) == 0) {
        oracle = read_oracle(oracle_path);
        return true;
      }
      // The child ended early and is now reaped; pid goes back to -1 so that the destructor does
      // not signal a number the kernel may have reused.
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    return false;
  }
  ~DemoProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Base 0 takes both decimal and 0x-prefixed values. stoull throws on an empty string, so a key
// absent from the oracle ends the test.
uint64_t number(const std::string& text) { return std::stoull(text, nullptr, 0); }

TEST(DemoSnapshot, ThreadsNamesRegistersMapsAndRelease) {
  if (access(demo_path().c_str(), X_OK) != 0) {
    if (getenv("SOVREK_REQUIRE_PTRACE") != nullptr) FAIL() << "no demo at " << demo_path();
    GTEST_SKIP() << "no demo at " << demo_path();
  }
  DemoProcess demo;
  ASSERT_TRUE(demo.start()) << "the demo did not publish its oracle";
  ASSERT_EQ(number(demo.oracle["pid"]), static_cast<uint64_t>(demo.pid));
  const int32_t crashed_tid = static_cast<int32_t>(number(demo.oracle["crashed_tid"]));

  uint8_t ucontext[UCONTEXT_SIZE] = {};
  uint8_t siginfo[SIGINFO_SIZE] = {};
  // Covers x0..x30 and sp: index 31 lands at 184 + 8 * 31 = 432, which is UCONTEXT_SP_OFFSET.
  for (int i = 0; i < 32; i++) {
    uint64_t v = 0x2222000000000000ull + i;
    memcpy(ucontext + UCONTEXT_REGS_OFFSET + 8 * i, &v, 8);
  }
  ProcessSnapshot* snapshot = nullptr;
  ASSERT_EQ(snapshot_build(demo.pid, crashed_tid, ucontext, siginfo, &snapshot), STATUS_OK);
  snapshot_load_maps(snapshot);

  // Threads and names as the demo listed them.
  std::map<int32_t, std::string> listed;
  for (const auto& [key, value] : demo.oracle) {
    if (key.rfind("thread.", 0) == 0) listed[std::stoi(key.substr(7))] = value;
  }
  ASSERT_EQ(snapshot->thread_count, listed.size());
  ASSERT_EQ(number(demo.oracle["thread_count"]), listed.size());
  int spinners_checked = 0;
  for (const ThreadRecord* t = snapshot->threads; t != nullptr; t = t->next) {
    SCOPED_TRACE(testing::Message() << "tid " << t->tid);
    // Must come before listed[t->tid] below, because operator[] would insert an empty name for an
    // unknown tid.
    ASSERT_EQ(listed.count(t->tid), 1u) << "not a thread of the demo";
    EXPECT_EQ(t->state, THREAD_READY);
    EXPECT_STREQ(t->name, listed[t->tid].c_str());
    EXPECT_EQ(family::tracer_of(demo.pid, t->tid), getpid());
    const std::string prefix = "reg." + std::to_string(t->tid) + ".";
    // The crashed thread's registers come from the ucontext, not from ptrace, so they show the
    // pattern filled in above: index 31 reads as ...1f.
    if (t->tid == crashed_tid) {
      EXPECT_EQ(t->regs.r[7], 0x2222000000000007ull);
      EXPECT_EQ(t->regs.r[REG_SP], 0x222200000000001full);
      continue;
    }
    if (demo.oracle.count(prefix + "sp") == 0) continue;
    EXPECT_EQ(t->regs.r[REG_SP], number(demo.oracle[prefix + "sp"]));
    EXPECT_EQ(t->regs.r[19], number(demo.oracle[prefix + "x19"]));
    EXPECT_EQ(t->regs.r[28], number(demo.oracle[prefix + "x28"]));
    EXPECT_NE(t->regs.r[REG_PC], 0u);
    spinners_checked++;
  }
  // Keeps the register checks from passing unnoticed when the oracle lists no registers.
  EXPECT_EQ(spinners_checked, 2);

  // Maps of the stopped process against an independent reading.
  ASSERT_NE(snapshot->maps, nullptr);
  // Read between attach and detach: the threads are stopped, so the layout cannot change between
  // the two readings.
  std::ifstream in("/proc/" + std::to_string(demo.pid) + "/maps");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> names;
  std::vector<ExpectedMap> expected = parse_maps_text(text.str(), &names);
  ASSERT_GT(expected.size(), 5u);
  expect_maps(snapshot->maps, expected);

  snapshot_detach_all(snapshot);
  for (const ThreadRecord* t = snapshot->threads; t != nullptr; t = t->next) {
    EXPECT_EQ(family::tracer_of(demo.pid, t->tid), 0) << "tid " << t->tid << " still traced";
    std::string state = thread_state(demo.pid, t->tid);
    // Lower-case t is a ptrace stop and upper-case T a job-control stop; a released thread may be
    // in neither.
    EXPECT_EQ(state.find("t (tracing stop)"), std::string::npos) << state;
    EXPECT_EQ(state.find("T (stopped)"), std::string::npos) << state;
  }
}

}  // namespace
