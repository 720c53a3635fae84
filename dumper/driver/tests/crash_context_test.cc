// The crash context reader over pipes and sockets that deliver the record in awkward ways.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver/crash_context.h"
#include "driver/driver.h"
#include "driver/tests/context_bytes.h"

// Allocations the reader cannot get must come back as null, not end the test.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// A context that frees its strings.
struct OwnedContext : CrashContext {
  OwnedContext() { memset((CrashContext*)this, 0, sizeof(CrashContext)); }
  ~OwnedContext() {
    for (char*& s : strings) free(s);
  }
};

// A pipe already holding bytes, write end closed: the reader sees them, then end of input.
struct FedPipe {
  int fd = -1;
  explicit FedPipe(const std::vector<uint8_t>& bytes) {
    int p[2];
    EXPECT_EQ(0, pipe(p));
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    EXPECT_EQ((ssize_t)bytes.size(), write(p[1], bytes.data(), bytes.size()));
    close(p[1]);
    fd = p[0];
  }
  ~FedPipe() { close(fd); }
  size_t remaining() {
    size_t n = 0;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) n += (size_t)got;
    return n;
  }
};

void expect_fields(const CrashContext& c, const ContextInput& input) {
  EXPECT_EQ(input.crashed_tid, cc_crashed_tid(&c));
  EXPECT_EQ(input.pid, cc_pid(&c));
  EXPECT_EQ(input.api_level, cc_api_level(&c));
  EXPECT_EQ(input.crash_time_us, cc_crash_time_us(&c));
  EXPECT_EQ(input.start_time_us, cc_start_time_us(&c));
  EXPECT_EQ(input.utc_offset_s, cc_utc_offset_s(&c));
  for (int i = 0; i < (int)CC_OPTION_COUNT; ++i)
    EXPECT_EQ(input.options[i], cc_option(&c, (CrashContextOption)i)) << "option " << i;
  EXPECT_EQ(0x40, cc_siginfo(&c)[0]);
  EXPECT_EQ((uint8_t)(0x40 + 127), cc_siginfo(&c)[127]);
  EXPECT_EQ((uint8_t)(4559 * 3), cc_ucontext(&c)[4559]);
  for (int i = 0; i < CC_REQUIRED_STRING_COUNT; ++i) {
    ASSERT_NE(nullptr, c.strings[i]);
    EXPECT_EQ(input.strings[i], cc_string(&c, (CrashContextString)i)) << "string " << i;
  }
}

TEST(CrashContext, ReadsEveryFieldAtItsOffset) {
  ContextInput input;
  input.crashed_tid = -5;
  input.utc_offset_s = -18000;
  input.crash_time_us = 0xfedcba9876543210ull;
  input.options[5] = -1;
  FedPipe in(context_bytes(input));
  OwnedContext c;
  ASSERT_EQ(STATUS_OK, crash_context_read(in.fd, &c));
  expect_fields(c, input);
  EXPECT_EQ(nullptr, cc_string(&c, CC_STR_THREAD_WHITELIST));
}

// Every word lands in its own field (the words differ), and the spare_option bits are decoded from
// that word alone.
TEST(CrashContext, OptionsForTheRecord) {
  struct Case {
    int32_t spare;
    bool full, records, cause, log_tail;
  };
  const Case cases[] = {
      {0, false, false, false, false},      {1, true, false, false, false},
      {2, false, true, false, false},       {4, false, false, true, false},
      {7, true, true, true, false},         {8, false, false, false, false},
      {16, false, false, false, true},      {23, true, true, true, true},
      {-1, true, true, true, true},         {INT32_MIN, false, false, false, false},
      {~16, true, true, true, false}};
  for (const Case& k : cases) {
    ContextInput input;
    input.options[0] = 11;
    input.options[1] = 12;
    input.options[2] = 13;
    input.options[3] = k.spare;
    input.options[4] = 15;
    input.options[5] = -16;
    input.api_level = 23;
    input.utc_offset_s = -18000;
    input.strings[CC_STR_THREAD_WHITELIST] = "bWFpbg==";
    FedPipe in(context_bytes(input));
    OwnedContext c;
    ASSERT_EQ(STATUS_OK, crash_context_read(in.fd, &c));
    const RecordOptions o = record_options_of(&c);
    EXPECT_EQ(o.dump_elf_hash, 11);
    EXPECT_EQ(o.dump_map, 12);
    EXPECT_EQ(o.dump_fds, 13);
    EXPECT_EQ(o.spare_option, k.spare);
    EXPECT_EQ(o.dump_all_threads, 15);
    EXPECT_EQ(o.all_threads_max, -16);
    EXPECT_EQ(o.spare.other_threads_full, k.full) << k.spare;
    EXPECT_EQ(o.spare.frame_records, k.records) << k.spare;
    EXPECT_EQ(o.spare.cause_line, k.cause) << k.spare;
    EXPECT_EQ(o.spare.log_tail, k.log_tail) << k.spare;
    EXPECT_STREQ(o.thread_whitelist, "bWFpbg==");
    EXPECT_EQ(o.api_level, 23);
    EXPECT_EQ(o.utc_offset_s, -18000);
  }
  // No whitelist; an offset beyond a day counts as 0, as in the header.
  ContextInput input;
  input.utc_offset_s = 86401;
  FedPipe in(context_bytes(input));
  OwnedContext c;
  ASSERT_EQ(STATUS_OK, crash_context_read(in.fd, &c));
  const RecordOptions o = record_options_of(&c);
  EXPECT_EQ(o.thread_whitelist, nullptr);
  EXPECT_EQ(o.utc_offset_s, 0);
}

TEST(CrashContext, WhitelistAbsentLeavesTrailingBytesUnread) {
  ContextInput input;
  std::vector<uint8_t> bytes = context_bytes(input);
  bytes.insert(bytes.end(), 777, 'T');
  FedPipe in(bytes);
  OwnedContext c;
  ASSERT_EQ(STATUS_OK, crash_context_read(in.fd, &c));
  EXPECT_EQ(nullptr, c.strings[CC_STR_THREAD_WHITELIST]);
  EXPECT_EQ(777u, in.remaining());
}

TEST(CrashContext, WhitelistPresentIsReadAndNothingAfterIt) {
  ContextInput input;
  input.strings[CC_STR_THREAD_WHITELIST] = "Xm1haW4k|bWFpbg==";
  std::vector<uint8_t> bytes = context_bytes(input);
  bytes.insert(bytes.end(), 33, 'T');
  FedPipe in(bytes);
  OwnedContext c;
  ASSERT_EQ(STATUS_OK, crash_context_read(in.fd, &c));
  expect_fields(c, input);
  EXPECT_STREQ("Xm1haW4k|bWFpbg==", cc_string(&c, CC_STR_THREAD_WHITELIST));
  EXPECT_EQ(33u, in.remaining());
}

TEST(CrashContext, StringWithNulIsUsedUpToIt) {
  ContextInput input;
  input.strings[CC_STR_MODEL] = std::string("Mod\0el", 6);
  FedPipe in(context_bytes(input));
  OwnedContext c;
  ASSERT_EQ(STATUS_OK, crash_context_read(in.fd, &c));
  EXPECT_STREQ("Mod", cc_string(&c, CC_STR_MODEL));
  // The bytes after the NUL were still consumed: the next string is intact.
  EXPECT_STREQ("acme/x/x:14", cc_string(&c, CC_STR_BUILD_FINGERPRINT));
}

// Every prefix of a valid record is an early end of input, wherever it falls: inside a field of the
// block, on a field boundary, inside or between strings.
TEST(CrashContext, EveryPrefixFails) {
  for (bool whitelist : {false, true}) {
    ContextInput input;
    if (whitelist) input.strings[CC_STR_THREAD_WHITELIST] = "Xg==";
    std::vector<uint8_t> bytes = context_bytes(input);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      FedPipe in(std::vector<uint8_t>(bytes.begin(), bytes.begin() + (long)cut));
      OwnedContext c;
      ASSERT_EQ(STATUS_UNKNOWN, crash_context_read(in.fd, &c)) << "cut at " << cut;
    }
    FedPipe whole(bytes);
    OwnedContext c;
    EXPECT_EQ(STATUS_OK, crash_context_read(whole.fd, &c));
  }
}

TEST(CrashContext, BlockOfZerosFailsOnTheFirstString) {
  FedPipe in(std::vector<uint8_t>(CC_BLOCK_SIZE + 100, 0));
  OwnedContext c;
  EXPECT_EQ(STATUS_INVALID_ARG, crash_context_read(in.fd, &c));
  EXPECT_EQ(nullptr, c.strings[0]);
  EXPECT_EQ(100u, in.remaining());
}

struct BadLengthCase {
  int string;
  uint64_t length;
  StatusCode expected;
};

TEST(CrashContext, BadLengthsStopTheRead) {
  const BadLengthCase cases[] = {
      {CC_STR_TOMBSTONE_PATH, 0, STATUS_INVALID_ARG},
      {CC_STR_MODEL, 0, STATUS_INVALID_ARG},
      {CC_STR_APP_VERSION, 0, STATUS_INVALID_ARG},
      // n+1 would wrap to 0: rejected before any allocation or read.
      {CC_STR_TOMBSTONE_PATH, UINT64_MAX, STATUS_RANGE},
      {CC_STR_APP_VERSION, UINT64_MAX, STATUS_RANGE},
      {CC_STR_THREAD_WHITELIST, UINT64_MAX, STATUS_RANGE},
      // Above the ceiling: refused before any allocation or read, allocatable or not.
      {CC_STR_OS_VERSION, UINT64_MAX - 1, STATUS_RANGE},
      {CC_STR_THREAD_WHITELIST, 1ull << 62, STATUS_RANGE},
      {CC_STR_MODEL, 1ull << 30, STATUS_RANGE},
      {CC_STR_MODEL, CC_MAX_STRING_LENGTH + 1, STATUS_RANGE},
      // More than the input holds.
      {CC_STR_APP_VERSION, 1000, STATUS_UNKNOWN},
      {CC_STR_THREAD_WHITELIST, 5, STATUS_UNKNOWN},
  };
  for (const BadLengthCase& bad : cases) {
    ContextInput input;
    input.length_override.push_back({bad.string, bad.length});
    std::vector<uint8_t> bytes = context_bytes(input);
    bytes.insert(bytes.end(), 3, 'T');
    FedPipe in(bytes);
    OwnedContext c;
    EXPECT_EQ(bad.expected, crash_context_read(in.fd, &c))
        << "string " << bad.string << " length " << bad.length;
    if (bad.expected == STATUS_INVALID_ARG || bad.expected == STATUS_RANGE) {
      EXPECT_EQ(nullptr, c.strings[bad.string]);
    }
  }
}

// The ceiling with the string's bytes all there: the longest string is read, one byte more is
// refused with nothing of it read.
TEST(CrashContext, StringCeiling) {
  for (uint64_t length : {uint64_t{CC_MAX_STRING_LENGTH}, uint64_t{CC_MAX_STRING_LENGTH} + 1}) {
    SCOPED_TRACE(length);
    ContextInput input;
    input.strings[CC_STR_BUILD_FINGERPRINT] = std::string(length, 'f');
    const std::vector<uint8_t> bytes = context_bytes(input);
    FedPipe in(bytes);
    OwnedContext c;
    const StatusCode status = crash_context_read(in.fd, &c);
    if (length == CC_MAX_STRING_LENGTH) {
      ASSERT_EQ(STATUS_OK, status);
      EXPECT_EQ(length, strlen(cc_string(&c, CC_STR_BUILD_FINGERPRINT)));
      EXPECT_EQ(0u, in.remaining());
    } else {
      EXPECT_EQ(STATUS_RANGE, status);
      EXPECT_EQ(nullptr, c.strings[CC_STR_BUILD_FINGERPRINT]);
      // The string, the two after it: all still in the pipe.
      EXPECT_EQ(length + input.strings[CC_STR_APP_ID].size() + input.strings[CC_STR_APP_VERSION].size(),
                in.remaining());
    }
  }
}

// One byte per read: a sequenced-packet socket returns one message per read, and each message is a
// single byte.
TEST(CrashContext, OneBytePerRead) {
  ContextInput input;
  input.strings[CC_STR_THREAD_WHITELIST] = "XnQ=";
  std::vector<uint8_t> bytes = context_bytes(input);
  int s[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, s));
  std::thread writer([&] {
    for (uint8_t byte : bytes) ASSERT_EQ(1, write(s[1], &byte, 1));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(1, write(s[1], "T", 1));
    shutdown(s[1], SHUT_WR);
  });
  OwnedContext c;
  StatusCode status = crash_context_read(s[0], &c);
  writer.join();
  ASSERT_EQ(STATUS_OK, status);
  expect_fields(c, input);
  EXPECT_STREQ("XnQ=", cc_string(&c, CC_STR_THREAD_WHITELIST));
  char rest[16];
  EXPECT_EQ(1, read(s[0], rest, sizeof rest));  // the first trailing message is still there
  close(s[0]);
  close(s[1]);
}

std::atomic<int> g_interrupts{0};
void on_interrupt(int) { g_interrupts.fetch_add(1); }

// The thread's scheduler state from /proc: 'S' while it sleeps in a blocking read.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close_paren = text.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= text.size() ? '?' : text[close_paren + 2];
}

// A handler without SA_RESTART makes the blocked read fail with EINTR; the reader must retry it and
// lose no byte.
TEST(CrashContext, InterruptedReadsAreRetried) {
  struct sigaction action = {}, old = {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &old));

  ContextInput input;
  std::vector<uint8_t> bytes = context_bytes(input);
  int p[2];
  ASSERT_EQ(0, pipe(p));
  pid_t reader_tid = (pid_t)syscall(SYS_gettid);
  pthread_t reader = pthread_self();
  g_interrupts = 0;
  const int pieces = 6;
  std::thread feeder([&] {
    size_t step = bytes.size() / pieces + 1;
    for (size_t at = 0; at < bytes.size(); at += step) {
      // Wait (bounded) until the reader sleeps in its read, then interrupt it before giving it data.
      for (int i = 0; i < 2000 && thread_state(reader_tid) != 'S'; ++i) usleep(1000);
      int before = g_interrupts.load();
      pthread_kill(reader, SIGUSR1);
      for (int i = 0; i < 2000 && g_interrupts.load() == before; ++i) usleep(1000);
      size_t n = std::min(step, bytes.size() - at);
      ASSERT_EQ((ssize_t)n, write(p[1], bytes.data() + at, n));
    }
    close(p[1]);
  });
  OwnedContext c;
  StatusCode status = crash_context_read(p[0], &c);
  feeder.join();
  close(p[0]);
  sigaction(SIGUSR1, &old, nullptr);
  ASSERT_EQ(STATUS_OK, status);
  EXPECT_EQ(pieces, g_interrupts.load());
  expect_fields(c, input);
}

TEST(ReadExact, ZeroBytesReadsNothing) {
  // A closed descriptor would fail any read.
  int fd = open("/dev/null", O_RDONLY);
  close(fd);
  char byte;
  EXPECT_EQ(STATUS_OK, read_exact(fd, &byte, 0));
  EXPECT_EQ(EBADF, read_exact(fd, &byte, 1));
}

}  // namespace
