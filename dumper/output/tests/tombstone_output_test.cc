// The tombstone output: the writers' text for the bound descriptor reaches the file only in large
// writes, in order, from offset 0, and a signal handler that flushes at any moment changes nothing.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/tests/read_all.h"
#include "output/output.h"

namespace {

std::string file_text(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n) out.append(buffer, (size_t)n);
  return out;
}

// A temporary file bound as the tombstone; unbound again afterwards, so that a later test's
// descriptor of the same number is written at once.
class TombstoneOutput : public testing::Test {
 protected:
  int fd = -1;
  void SetUp() override {
    char path[] = "/tmp/sovrek_output_XXXXXX";
    fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
  }
  void TearDown() override {
    output_bind(-1);
    if (fd >= 0) close(fd);
  }
};

TEST_F(TombstoneOutput, TextWaitsForTheFlushAndOtherDescriptorsDoNot) {
  output_bind(fd);
  ASSERT_EQ(STATUS_OK, write_str(fd, "line one\n"));
  ASSERT_EQ(STATUS_OK, write_fmt(fd, "%s %d\n", "own", 2));
  ASSERT_EQ(STATUS_OK, write_libc_fmt(fd, "%*s|\n", 6, "libc"));
  ASSERT_EQ(STATUS_OK, write_all(fd, "raw\n", 4));
  EXPECT_EQ("", file_text(fd));

  int p[2];
  ASSERT_EQ(0, pipe(p));
  ASSERT_EQ(STATUS_OK, write_str(p[1], "at once"));
  char got[8] = {};
  EXPECT_EQ(7, read(p[0], got, sizeof got));
  EXPECT_STREQ("at once", got);
  EXPECT_EQ(STATUS_OK, output_flush(p[1]));  // not the bound one: nothing to do
  close(p[0]);
  close(p[1]);

  EXPECT_EQ(STATUS_OK, output_flush(fd));
  const std::string expected = "line one\nown 2\n  libc|\nraw\n";
  EXPECT_EQ(expected, file_text(fd));
  EXPECT_EQ(STATUS_OK, output_flush(fd));  // nothing new
  EXPECT_EQ(expected, file_text(fd));
  EXPECT_EQ(STATUS_INVALID_ARG, output_flush(-1));
}

// A full buffer is written at once; the rest waits. The writes start at offset 0 and cover what
// the file held, as plain writes would.
TEST_F(TombstoneOutput, FullBufferGoesOutAndWritesStartAtOffsetZero) {
  const std::string old_text(OUTPUT_BUFFER_SIZE * 4, '.');
  ASSERT_EQ((ssize_t)old_text.size(), pwrite(fd, old_text.data(), old_text.size(), 0));
  ASSERT_EQ(old_text.size(), (size_t)lseek(fd, 0, SEEK_END));
  lseek(fd, 0, SEEK_SET);
  output_bind(fd);
  std::string expected;
  for (int i = 0; expected.size() < OUTPUT_BUFFER_SIZE * 2 + 100; ++i) {
    const std::string piece = "piece " + std::to_string(i) + std::string(i % 37, '+') + "\n";
    ASSERT_EQ(STATUS_OK, write_str(fd, piece.c_str()));
    expected += piece;
  }
  // One piece larger than the buffer, through it.
  const std::string large(OUTPUT_BUFFER_SIZE + 1234, 'L');
  ASSERT_EQ(STATUS_OK, write_all(fd, large.data(), large.size()));
  expected += large;
  const std::string before = file_text(fd);
  const size_t written = expected.size() - expected.size() % OUTPUT_BUFFER_SIZE;
  EXPECT_EQ(expected.substr(0, written), before.substr(0, written));
  EXPECT_EQ(old_text.substr(written), before.substr(written));

  ASSERT_EQ(STATUS_OK, output_flush(fd));
  EXPECT_EQ(expected + old_text.substr(expected.size()), file_text(fd));
}

// The first failed write ends the output: later writes and flushes report it, nothing more is
// written, and other descriptors are untouched.
TEST_F(TombstoneOutput, FirstFailureIsFinal) {
  int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  output_bind(full);
  EXPECT_EQ(STATUS_OK, write_str(full, "buffered, not yet written"));
  EXPECT_EQ(ENOSPC, output_flush(full));
  EXPECT_EQ(ENOSPC, write_str(full, "after the failure"));
  EXPECT_EQ(ENOSPC, write_fmt(full, "%d", 1));
  EXPECT_EQ(ENOSPC, output_flush(full));
  EXPECT_EQ(ENOSPC, output_unbuffer());
  EXPECT_EQ(STATUS_OK, write_str(fd, "elsewhere"));
  EXPECT_EQ("elsewhere", file_text(fd));
  output_bind(-1);
  close(full);

  // Binding again starts afresh.
  output_bind(fd);
  EXPECT_EQ(STATUS_OK, write_str(fd, "!"));
  EXPECT_EQ(STATUS_OK, output_flush(fd));
  EXPECT_EQ("!lsewhere", file_text(fd));
}

// A pipe cannot take writes at an offset: its text goes out in order all the same.
TEST_F(TombstoneOutput, DescriptorThatCannotSeek) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  output_bind(p[1]);
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_EQ(STATUS_OK, write_str(p[1], line.c_str()));
    expected += line;
  }
  ASSERT_EQ(STATUS_OK, output_flush(p[1]));
  output_bind(-1);
  close(p[1]);
  const std::string received = read_to_end(p[0]);
  close(p[0]);
  EXPECT_EQ(expected, received);
}

// What a handler writes after output_unbuffer follows the buffered text and is on disk at once.
TEST_F(TombstoneOutput, UnbufferedWritesFollowAtOnce) {
  output_bind(fd);
  ASSERT_EQ(STATUS_OK, write_str(fd, "before the fault\n"));
  EXPECT_EQ("", file_text(fd));
  ASSERT_EQ(STATUS_OK, output_unbuffer());
  EXPECT_EQ("before the fault\n", file_text(fd));
  ASSERT_EQ(STATUS_OK, write_str(fd, "the note\n"));
  EXPECT_EQ("before the fault\nthe note\n", file_text(fd));
  ASSERT_EQ(STATUS_OK, write_fmt(fd, "frame %d\n", 0));
  EXPECT_EQ("before the fault\nthe note\nframe 0\n", file_text(fd));
  EXPECT_EQ(STATUS_OK, output_flush(fd));
  EXPECT_EQ("before the fault\nthe note\nframe 0\n", file_text(fd));
}

int g_flushing_fd = -1;
volatile sig_atomic_t g_handler_flushes = 0;
void flush_from_handler(int) {
  output_flush(g_flushing_fd);
  g_handler_flushes = g_handler_flushes + 1;
}

// Appends to the output bound to out and flushes it now and then, while a timer's handler flushes
// it again and again, landing in the middle of either; returns the text written.
void write_under_flushing_handler(int out, std::string* expected) {
  struct sigaction action = {}, old = {};
  action.sa_handler = flush_from_handler;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(0, sigaction(SIGALRM, &action, &old));
  g_flushing_fd = out;
  g_handler_flushes = 0;
  output_bind(out);

  struct itimerval every = {{0, 50}, {0, 50}};
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &every, nullptr));
  for (int i = 0; expected->size() < 8 * OUTPUT_BUFFER_SIZE || g_handler_flushes < 200; ++i) {
    const std::string line = "line " + std::to_string(i) + std::string(i % 101, '=') + "\n";
    ASSERT_EQ(STATUS_OK, write_str(out, line.c_str()));
    *expected += line;
    if (i % 50 == 0) {
      ASSERT_EQ(STATUS_OK, output_flush(out));
    }
    ASSERT_LT(i, 10000000) << "the timer never fired";
  }
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  ASSERT_EQ(STATUS_OK, output_flush(out));
  EXPECT_GE(g_handler_flushes, 200);
}

// The file ends up as if the handler had never run.
TEST_F(TombstoneOutput, HandlerFlushesAtAnyMomentChangeNothing) {
  std::string expected;
  write_under_flushing_handler(fd, &expected);
  const std::string got = file_text(fd);
  ASSERT_EQ(expected.size(), got.size());
  EXPECT_TRUE(expected == got);
}

// A pipe takes no offsets: a handler's flush that comes after a write but before the main sequence
// has counted it must not send those bytes a second time.
TEST_F(TombstoneOutput, HandlerFlushesIntoAPipeSendNothingTwice) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  // The reader never takes the timer's signal: the handler runs in the writing thread.
  sigset_t alarm_only, old_mask;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &alarm_only, &old_mask));
  std::string received;
  std::thread reader([&] { received = read_to_end(p[0]); });
  ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, &old_mask, nullptr));
  std::string expected;
  write_under_flushing_handler(p[1], &expected);
  output_bind(-1);
  close(p[1]);
  reader.join();
  close(p[0]);
  ASSERT_EQ(expected.size(), received.size());
  EXPECT_TRUE(expected == received);
}

std::string numbered_line(int i) { return "line " + std::to_string(i) + std::string(i % 101, '=') + "\n"; }

void flush_and_exit(int) {
  output_flush(g_flushing_fd);
  _exit(0);
}

// A pipe whose reader has stopped reading holds the main sequence in a write; the alarm must still
// end the process, and its flush must not wait for the reader either.
TEST_F(TombstoneOutput, AlarmEndsAWriteIntoAPipeNobodyReads) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(p[0]);
    struct sigaction action = {};
    action.sa_handler = flush_and_exit;
    sigfillset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    g_flushing_fd = p[1];
    output_bind(p[1]);
    alarm(1);
    for (int i = 0;; ++i) {
      write_str(p[1], numbered_line(i).c_str());
      if (i % 3 == 0) output_flush(p[1]);
    }
  }
  // The read end stays open and unread, so the writes block rather than fail.
  int status = 0;
  pid_t ended = 0;
  for (int waited_ms = 0; waited_ms < 20000 && ended == 0; waited_ms += 10) {
    ended = waitpid(pid, &status, WNOHANG);
    if (ended == 0) usleep(10000);
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(p[0]);
  close(p[1]);
  ASSERT_EQ(pid, ended) << "the writer outlived its alarm";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// The handler's flush is the last thing the process does, at some moment of the main sequence's
// appends and flushes: what it leaves in the file is a prefix of the text written so far.
TEST_F(TombstoneOutput, LastFlushFromAHandlerLeavesAPrefix) {
  std::string expected;
  for (int i = 0; expected.size() < 4 * OUTPUT_BUFFER_SIZE; ++i) expected += numbered_line(i);
  int prefixes = 0, whole = 0;
  for (int child = 0; child < 200; ++child) {
    ASSERT_EQ(0, ftruncate(fd, 0));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct sigaction action = {};
      action.sa_handler = flush_and_exit;
      sigfillset(&action.sa_mask);
      sigaction(SIGALRM, &action, nullptr);
      g_flushing_fd = fd;
      output_bind(fd);
      struct itimerval once = {{0, 0}, {0, 1 + child * 37 % 3000}};
      setitimer(ITIMER_REAL, &once, nullptr);
      for (int i = 0;; ++i) {
        write_str(fd, numbered_line(i).c_str());
        if (i % 3 == 0) output_flush(fd);
      }
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    const std::string got = file_text(fd);
    if (got.size() > expected.size()) {
      ++whole;
      continue;
    }
    ASSERT_EQ(expected.substr(0, got.size()), got) << "child " << child;
    prefixes += got.empty() ? 0 : 1;
  }
  EXPECT_GT(prefixes, 20);
}

}  // namespace
