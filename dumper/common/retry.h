// System calls that a signal can interrupt, retried while they fail with EINTR. errno is cleared
// before each try, so that after a failure it holds the call's own error or 0 (status_from_errno).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// call() until it fails with anything but EINTR or does not fail (a negative result is a failure).
template <typename Call>
static inline auto retry_interrupted(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    errno = 0;
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

static inline int open_retry(const char* path, int flags) {
  return retry_interrupted([&] { return open(path, flags); });
}

static inline pid_t waitpid_retry(pid_t pid, int* status, int options) {
  return retry_interrupted([&] { return waitpid(pid, status, options); });
}

// One read or write; a short count is the caller's to loop over.
static inline ssize_t read_retry(int fd, void* buffer, size_t count) {
  return retry_interrupted([&] { return read(fd, buffer, count); });
}

static inline ssize_t write_retry(int fd, const void* buffer, size_t count) {
  return retry_interrupted([&] { return write(fd, buffer, count); });
}
