// Small text helpers for /proc files: first line of a file, white-space trimming, strict integers.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/retry.h"
#include "snapshot/snapshot.h"

StatusCode read_small_file(const char* path, char* out, size_t out_size) {
  if (path == nullptr || out == nullptr || out_size == 0) return STATUS_INVALID_ARG;
  const int fd = open_retry(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return status_from_errno();

  char text[256];
  size_t length = 0;
  errno = 0;
  // One byte at a time so that nothing past the first line is consumed; an interrupted read still
  // counts against the bound, so a signal storm cannot keep us here.
  for (int reads = 0; reads < 255; reads++) {
    char byte;
    errno = 0;
    ssize_t n = read(fd, &byte, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      StatusCode status = status_from_errno();
      close(fd);
      return status;
    }
    if (n == 0) break;
    text[length++] = byte;
    if (byte == '\n') break;
  }
  text[length] = '\0';
  close(fd);
  if (text[0] == '\0') return STATUS_UNKNOWN;  // empty file: no errno is left to report

  const char* trimmed = trim_space(text);
  size_t kept = strlen(trimmed);
  if (kept == 0) return STATUS_NO_DATA;
  if (kept > out_size - 1) kept = out_size - 1;
  memcpy(out, trimmed, kept);
  out[kept] = '\0';
  return STATUS_OK;
}

char* trim_space(char* text) {
  if (text == nullptr || *text == '\0') return text;
  while (*text != '\0' && isspace(static_cast<unsigned char>(*text))) text++;
  if (*text == '\0') return text;
  char* last = text + strlen(text) - 1;
  while (last > text && isspace(static_cast<unsigned char>(*last))) last--;
  last[1] = '\0';
  return text;
}

StatusCode parse_int(const char* text, int32_t* out) {
  if (text == nullptr || out == nullptr) return STATUS_INVALID_ARG;
  if (text[0] != '-' && !isdigit(static_cast<unsigned char>(text[0]))) return STATUS_INVALID_ARG;
  for (const char* p = text + 1; *p != '\0'; p++) {
    if (!isdigit(static_cast<unsigned char>(*p))) return STATUS_INVALID_ARG;
  }
  errno = 0;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text) return STATUS_INVALID_ARG;  // "-" alone
  if (errno == ERANGE && (value == LONG_MAX || value == LONG_MIN)) return STATUS_INVALID_ARG;
  if (errno != 0 && value == 0) return STATUS_INVALID_ARG;
  if (value < INT32_MIN || value > INT32_MAX) return STATUS_INVALID_ARG;
  *out = static_cast<int32_t>(value);
  return STATUS_OK;
}
