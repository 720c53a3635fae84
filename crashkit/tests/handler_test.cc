// The handler's install-time parts under qemu-user: alternate stacks per thread and the
// configuration from the environment. The crash path itself is driven end to end by
// handler_qemu_test.py and the VM cases.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include "sovrek_handler.h"

namespace {

// Carries one probe thread's input and its results. The thread fills it and the test reads it only
// after pthread_join, so it needs no lock; rc starts at -1 so that an unwritten result cannot pass
// for success.
struct AltStackProbe {
  int rc = -1;
  void* base = nullptr;
  size_t size = 0;
  void* preset = nullptr;  // when set, the thread installs this stack itself first
};

// An alternate signal stack belongs to a single thread, so both the call under test and the query
// of its effect have to run here, not in the test body.
void* probe_thread(void* arg) {
  AltStackProbe* p = static_cast<AltStackProbe*>(arg);
  if (p->preset) {
    stack_t ss = {};
    ss.ss_sp = p->preset;
    ss.ss_size = 64 * 1024;
    sigaltstack(&ss, nullptr);
  }
  p->rc = sovrek_handler_thread_init();
  stack_t cur = {};
  sigaltstack(nullptr, &cur);
  // SS_DISABLE means the thread has no alternate stack; that is recorded as a null base.
  p->base = (cur.ss_flags & SS_DISABLE) ? nullptr : cur.ss_sp;
  p->size = cur.ss_size;
  return nullptr;
}

// Relies on mincore failing when the range holds an unmapped page. It also fails on an unaligned
// base, so false means unmapped only for a page-aligned one. vec takes one byte per page: 64
// pages, or 256 KiB with 4 KiB pages.
bool mapped(void* base, size_t size) {
  unsigned char vec[64];
  return mincore(base, size, vec) == 0;
}

// The first thread is joined before the second starts, so the second may be given the same address
// again; the two bases are therefore not compared.
TEST(HandlerThreadInit, GivesEachThreadItsOwnStackAndReleasesItAtExit) {
  AltStackProbe a, b;
  pthread_t ta, tb;
  ASSERT_EQ(pthread_create(&ta, nullptr, probe_thread, &a), 0);
  pthread_join(ta, nullptr);
  ASSERT_EQ(pthread_create(&tb, nullptr, probe_thread, &b), 0);
  pthread_join(tb, nullptr);
  ASSERT_EQ(a.rc, 0);
  ASSERT_NE(a.base, nullptr);
  EXPECT_GE(a.size, 64u * 1024);
  // Thread exit unmapped the stack: threads that come and go do not leak it.
  EXPECT_FALSE(mapped(a.base, a.size));
  EXPECT_FALSE(mapped(b.base, b.size));
}

TEST(HandlerThreadInit, KeepsAStackTheThreadAlreadyHas) {
  // Must be as large as the ss_size that probe_thread sets, 64 KiB, and static so that it outlives
  // the thread.
  static char own[64 * 1024];
  AltStackProbe p;
  p.preset = own;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, probe_thread, &p), 0);
  pthread_join(t, nullptr);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.base, static_cast<void*>(own));
}

TEST(HandlerInstall, RejectsAConfigWithoutTombstonePath) {
  SovrekHandlerConfig c = {};
  // Cleared so that EINVAL can only come from the call below.
  errno = 0;
  EXPECT_EQ(sovrek_handler_install(&c), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(sovrek_handler_install(nullptr), -1);
}

// Holds a variable set, or unset for a null value, until the scope ends. The destructor removes it
// and does not bring back an earlier value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() { unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

TEST(HandlerConfig, EnvironmentValuesAndFallbacks) {
  ScopedEnv out("SOVREK_OUT_DIR", "/data/out");
  ScopedEnv api("SOVREK_API_LEVEL", "0x1c");
  ScopedEnv map("SOVREK_DUMP_MAP", "0");
  ScopedEnv max("SOVREK_ALL_THREADS_MAX", "-1");
  ScopedEnv bad("SOVREK_DUMP_FDS", "12abc");  // malformed: the default stays
  ScopedEnv empty("SOVREK_MODEL", "");        // empty: unset, the default stays
  ScopedEnv abi("SOVREK_ABI_LIST", "arm64-v8a,armeabi");
  ScopedEnv off("SOVREK_NO_DUMPER", "1");
  // Left uninitialized, so each field checked below must have been written by the call. Its
  // strings may point into the environment, so the ScopedEnv objects have to outlive the checks.
  SovrekHandlerConfig c;
  sovrek_handler_config_from_env(&c);
  EXPECT_STREQ(c.tombstone_path, "/data/out/tombstone.txt");
  EXPECT_STREQ(c.dumper_log_path, "/data/out/dumper.log");
  EXPECT_STREQ(c.dumper_status_path, "/data/out/dumper.status");
  EXPECT_EQ(c.dumper_path, nullptr);
  // The hexadecimal 0x1c from above, 16 + 12.
  EXPECT_EQ(c.api_level, 28);
  EXPECT_EQ(c.options[1], 0);
  EXPECT_EQ(c.options[2], 1);
  EXPECT_EQ(c.options[5], -1);
  EXPECT_STREQ(c.device[2], "arm64-v8a,armeabi");
  EXPECT_STREQ(c.device[5], "linux-arm64");
  EXPECT_EQ(c.thread_whitelist, nullptr);
}

// Holds only if the test process itself starts without the other SOVREK_* variables.
TEST(HandlerConfig, DefaultsWithoutEnvironment) {
  ScopedEnv out("SOVREK_OUT_DIR", "/d");
  SovrekHandlerConfig c;
  sovrek_handler_config_from_env(&c);
  EXPECT_STREQ(c.dumper_path, "/opt/sovrek/bin/sovrek_dumper");
  EXPECT_EQ(c.api_level, 30);
  const int32_t want[6] = {0, 1, 1, 0, 1, 0};
  for (int i = 0; i < 6; i++) EXPECT_EQ(c.options[i], want[i]) << "option " << i;
  EXPECT_EQ(c.before_dump_path, nullptr);
  for (int i = 0; i < 9; i++) EXPECT_TRUE(c.device[i] && *c.device[i]) << "device string " << i;
}

}  // namespace
