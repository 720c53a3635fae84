// The writers on descriptors that misbehave: short writes, interrupted writes, full or closed files.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/tests/read_all.h"
#include "output/output.h"

namespace {

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// A descriptor number that is certainly not open: any system call on it would fail with EBADF.
int closed_fd() {
  int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

TEST(WriteAll, ArgumentRules) {
  char byte = 'x';
  EXPECT_EQ(STATUS_INVALID_ARG, write_all(-1, &byte, 1));
  EXPECT_EQ(STATUS_INVALID_ARG, write_all(-1, &byte, 0));
  // Length 0 makes no system call, so even a closed descriptor succeeds.
  EXPECT_EQ(STATUS_OK, write_all(closed_fd(), &byte, 0));
  EXPECT_EQ(EBADF, write_all(closed_fd(), &byte, 1));

  EXPECT_EQ(STATUS_INVALID_ARG, write_str(-1, "x"));
  EXPECT_EQ(STATUS_INVALID_ARG, write_str(1, nullptr));
  EXPECT_EQ(STATUS_OK, write_str(closed_fd(), ""));
  EXPECT_EQ(EBADF, write_str(closed_fd(), "x"));
  EXPECT_EQ(STATUS_INVALID_ARG, write_fmt(-1, "x"));
  EXPECT_EQ(STATUS_INVALID_ARG, write_libc_fmt(-1, "x"));
  EXPECT_EQ(STATUS_OK, write_fmt(closed_fd(), "%s", ""));
  EXPECT_EQ(STATUS_OK, write_libc_fmt(closed_fd(), "%s", ""));
}

TEST(WriteAll, ErrorsComeBackAsErrno) {
  int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(ENOSPC, write_str(full, "abc"));
  EXPECT_EQ(ENOSPC, write_fmt(full, "%d", 1));
  EXPECT_EQ(ENOSPC, write_libc_fmt(full, "%d", 1));
  close(full);

  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  int p[2];
  ASSERT_EQ(0, pipe(p));
  close(p[0]);
  EXPECT_EQ(EPIPE, write_str(p[1], "abc"));
  close(p[1]);
  sigaction(SIGPIPE, &old, nullptr);
}

// The writer is interrupted again and again by a signal without SA_RESTART while a slow reader drains
// the pipe one byte per read: the kernel then returns short counts and EINTR, and every byte must
// still arrive once, in order.
TEST(WriteAll, ShortAndInterruptedWritesLoseNothing) {
  struct sigaction action = {}, old = {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &old));

  int p[2];
  ASSERT_EQ(0, pipe(p));
  fcntl(p[1], F_SETPIPE_SZ, 4096);
  std::vector<char> data(96 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i * 7 + i / 251);

  std::string received;
  std::atomic<size_t> progress{0};
  std::thread reader([&] {
    char byte;
    while (read(p[0], &byte, 1) == 1) {
      received.push_back(byte);
      progress.store(received.size());
    }
  });
  std::atomic<bool> done{false};
  pthread_t writer_thread = pthread_self();
  g_signals = 0;
  // Each signal waits for some bytes to have moved, so that a slow (emulated) writer still makes
  // progress between interruptions.
  std::thread signaller([&] {
    while (!done.load()) {
      size_t seen = progress.load();
      pthread_kill(writer_thread, SIGUSR1);
      usleep(200);
      while (!done.load() && progress.load() == seen) usleep(100);
    }
  });

  StatusCode status = write_all(p[1], data.data(), data.size());
  done = true;
  signaller.join();
  close(p[1]);
  reader.join();
  close(p[0]);
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(STATUS_OK, status);
  EXPECT_GT(g_signals.load(), 0);
  ASSERT_EQ(data.size(), received.size());
  EXPECT_TRUE(memcmp(data.data(), received.data(), data.size()) == 0);
}

// A socket with the smallest send buffer: the writer blocks often and the reader drains one byte at
// a time.
TEST(WriteAll, TinySocketBuffer) {
  int s[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, s));
  int one = 1;
  setsockopt(s[0], SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
  std::string data;
  for (int i = 0; i < 20000; ++i) data.push_back((char)('a' + i % 26));
  std::string received;
  std::thread reader([&] {
    char byte;
    while (read(s[1], &byte, 1) == 1) received.push_back(byte);
  });
  EXPECT_EQ(STATUS_OK, write_all(s[0], data.data(), data.size()));
  shutdown(s[0], SHUT_WR);
  reader.join();
  close(s[0]);
  close(s[1]);
  EXPECT_EQ(data, received);
}

std::string through_pipe(StatusCode (*write_fn)(int fd), StatusCode* status) {
  int p[2];
  EXPECT_EQ(0, pipe(p));
  fcntl(p[1], F_SETPIPE_SZ, 65536);
  *status = write_fn(p[1]);
  close(p[1]);
  std::string out = read_to_end(p[0]);
  close(p[0]);
  return out;
}

TEST(WriteFmt, LongTextIsCutAt1023Bytes) {
  static const std::string long_text(3000, 'q');
  StatusCode status;
  std::string own = through_pipe(
      [](int fd) { return write_fmt(fd, "<%s>", long_text.c_str()); }, &status);
  EXPECT_EQ(STATUS_OK, status);
  EXPECT_EQ("<" + std::string(1022, 'q'), own);

  std::string libc = through_pipe(
      [](int fd) { return write_libc_fmt(fd, "<%s>", long_text.c_str()); }, &status);
  EXPECT_EQ(STATUS_OK, status);
  EXPECT_EQ("<" + std::string(1022, 'q'), libc);

  std::string exact = through_pipe(
      [](int fd) { return write_fmt(fd, "%s", long_text.substr(0, 1023).c_str()); }, &status);
  EXPECT_EQ(1023u, exact.size());
}

TEST(WriteFmt, FormatsThroughEachEngine) {
  StatusCode status;
  // The own formatter: bionic's pointer text on every libc.
  EXPECT_EQ("p=0x0 n=-42 s=(null)",
            through_pipe([](int fd) { return write_fmt(fd, "p=%p n=%d s=%s", (void*)nullptr, -42,
                                                       (const char*)nullptr); },
                         &status));
  EXPECT_EQ(STATUS_OK, status);
  // libc's: field widths from arguments, which the own formatter does not support.
  EXPECT_EQ("[    00ff]", through_pipe([](int fd) { return write_libc_fmt(fd, "[%*s%0*lx]", 4, "",
                                                                             4, 0xfful); },
                                       &status));
  EXPECT_EQ(STATUS_OK, status);
}

}  // namespace
