// Small text helpers for /proc files: first line of a file, white-space trimming, strict integers,
// numbers as scanf reads them.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/retry.h"
#include "snapshot/proc_parse.h"
#include "snapshot/snapshot.h"

StatusCode read_small_file(const char* path, char* out, size_t out_size) {
  if (path == nullptr || out == nullptr || out_size == 0) return STATUS_INVALID_ARG;
  const int fd = open_retry(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return status_from_errno();

  char text[256];
  size_t length = 0;
  errno = 0;
  // As many bytes as the buffer takes at a time, so that a name costs one read; only the first
  // line is kept. An interrupted read still counts against the bound, so a signal storm cannot
  // keep us here.
  for (int reads = 0; reads < 255 && length < sizeof text - 1; reads++) {
    errno = 0;
    ssize_t n = read(fd, text + length, sizeof text - 1 - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      StatusCode status = status_from_errno();
      close(fd);
      return status;
    }
    if (n == 0) break;
    const char* newline = static_cast<const char*>(memchr(text + length, '\n', static_cast<size_t>(n)));
    if (newline != nullptr) {
      length = static_cast<size_t>(newline - text) + 1;
      break;
    }
    length += static_cast<size_t>(n);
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

const char* scan_number(const char* text, unsigned base, uint64_t* value) {
  if (text == nullptr) return nullptr;
  // Most numbers of /proc text begin right away with a digit: nothing to skip, no sign, no 0x.
  const unsigned first = digit_value(text[0]);
  if (first < (base == 16 ? 16u : 10u) && !(base == 16 && first == 0 && (text[1] | 0x20) == 'x')) {
    bool any = false, overflow = false;
    uint64_t v = 0;
    const char* end = base == 16 ? scan_digits<16>(text, &v, &any, &overflow)
                                 : scan_digits<10>(text, &v, &any, &overflow);
    *value = overflow ? UINT64_MAX : v;
    return end;
  }
  const char* p = skip_space(text);
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  bool digits = false, overflow = false;
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    digits = true;  // scanf takes the 0 for the number when no digit follows the x
    p += 2;
  }
  uint64_t v = 0;
  p = base == 16 ? scan_digits<16>(p, &v, &digits, &overflow)
                  : scan_digits<10>(p, &v, &digits, &overflow);
  if (!digits) return nullptr;
  *value = overflow ? UINT64_MAX : negative ? 0 - v : v;
  return p;
}
