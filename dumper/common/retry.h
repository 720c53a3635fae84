// System calls that a signal can interrupt, retried while they fail with EINTR. errno is cleared
// before each try, so that after a failure it holds the call's own error or 0 (status_from_errno).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static inline int open_retry(const char* path, int flags) {
  int fd;
  do {
    errno = 0;
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

static inline pid_t waitpid_retry(pid_t pid, int* status, int options) {
  pid_t result;
  do {
    errno = 0;
    result = waitpid(pid, status, options);
  } while (result < 0 && errno == EINTR);
  return result;
}

// One read or write, retried while it is interrupted before it moved a byte. A short count is the
// caller's to loop over.
static inline ssize_t read_retry(int fd, void* buffer, size_t count) {
  ssize_t n;
  do {
    errno = 0;
    n = read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

static inline ssize_t write_retry(int fd, const void* buffer, size_t count) {
  ssize_t n;
  do {
    errno = 0;
    n = write(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}
