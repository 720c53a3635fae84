// Writers into the tombstone descriptor. Their only state is the tombstone output's, which a signal
// handler may use while the main sequence is interrupted; the formatting is on the caller's stack.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/retry.h"
#include "output/output.h"

namespace {
constexpr size_t WRITE_BUFFER_SIZE = 1024;
}

StatusCode write_all(int fd, const void* data, size_t length) {
  if (fd < 0) return STATUS_INVALID_ARG;
  if (length == 0) return STATUS_OK;
  if (data == nullptr) return STATUS_INVALID_ARG;
  if (output_is_bound(fd)) return output_write(data, length);
  const char* p = (const char*)data;
  while (length > 0) {
    const ssize_t n = write_retry(fd, p, length);
    if (n <= 0) return status_from_errno();
    p += n;
    length -= (size_t)n;
  }
  return STATUS_OK;
}

StatusCode write_str(int fd, const char* text) {
  if (fd < 0 || text == nullptr) return STATUS_INVALID_ARG;
  if (text[0] == '\0') return STATUS_OK;
  return write_all(fd, text, strlen(text));
}

// Writes what a formatter left in a WRITE_BUFFER_SIZE buffer: nothing for an empty text or a
// formatting error, the cut text when the full one did not fit.
static StatusCode write_formatted(int fd, const char* buffer, int64_t total) {
  if (total < 1) return STATUS_OK;
  size_t length = (uint64_t)total < WRITE_BUFFER_SIZE ? (size_t)total : WRITE_BUFFER_SIZE - 1;
  return write_all(fd, buffer, length);
}

StatusCode write_fmt(int fd, const char* format, ...) {
  if (fd < 0) return STATUS_INVALID_ARG;
  char buffer[WRITE_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  int64_t total = safe_vformat(buffer, sizeof buffer, format, args);
  va_end(args);
  return write_formatted(fd, buffer, total);
}

StatusCode write_libc_fmt(int fd, const char* format, ...) {
  if (fd < 0) return STATUS_INVALID_ARG;
  char buffer[WRITE_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  int total = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return write_formatted(fd, buffer, total);
}
