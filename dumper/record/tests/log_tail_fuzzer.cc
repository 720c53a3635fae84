// The log tail section over fuzzed ring bytes (seeds: rings written by libzelklog itself and their
// forgeries). Whatever the bytes, the section is empty or has its shape: the head line, 1 to 50
// lines of the platform's log line format with every text escaped, and an empty line.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "common/tests/read_all.h"
#include "record/log_tail.h"

namespace {

constexpr char HEAD[] = "--------- tail end of log main\n";

bool digits(const std::string& line, size_t at, size_t count) {
  for (size_t i = at; i < at + count; ++i) {
    if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
  }
  return true;
}

// "%5d " as the section writes a pid or tid: at least five columns, right-aligned, and a blank.
// Returns the position after the blank, or 0.
size_t padded_int(const std::string& line, size_t at) {
  size_t p = at;
  while (p < line.size() && line[p] == ' ') ++p;
  if (p < line.size() && line[p] == '-') ++p;
  size_t end = p;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  if (end == p || end >= line.size() || line[end] != ' ' || end - at < 5) return 0;
  return end + 1;
}

void check_line(const std::string& line) {
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7f) abort();  // a text of the process was not escaped
  }
  // "MM-DD HH:MM:SS.mmm "
  if (!digits(line, 0, 2) || line[2] != '-' || !digits(line, 3, 2) || line[5] != ' ' ||
      !digits(line, 6, 2) || line[8] != ':' || !digits(line, 9, 2) || line[11] != ':' ||
      !digits(line, 12, 2) || line[14] != '.' || !digits(line, 15, 3) || line[18] != ' ') {
    abort();
  }
  const int month = atoi(line.substr(0, 2).c_str()), day = atoi(line.substr(3, 2).c_str());
  if (month < 1 || month > 12 || day < 1 || day > 31) abort();
  const size_t after_pid = padded_int(line, 19);
  const size_t after_tid = after_pid != 0 ? padded_int(line, after_pid) : 0;
  if (after_tid == 0) abort();
  if (after_tid + 2 > line.size() || strchr("?VDIWEFS", line[after_tid]) == nullptr ||
      line[after_tid + 1] != ' ') {
    abort();
  }
  // The tag, padded to eight columns, then ": " (a tag may hold ": " itself).
  if (line.find(": ", after_tid + 2 + 8) == std::string::npos) abort();
}

void check(const std::string& out) {
  if (out.empty()) return;
  if (out.compare(0, sizeof HEAD - 1, HEAD) != 0 || out.size() < sizeof HEAD + 1 ||
      out.compare(out.size() - 2, 2, "\n\n") != 0) {
    abort();
  }
  size_t lines = 0;
  for (size_t at = sizeof HEAD - 1; at < out.size() - 1;) {
    const size_t newline = out.find('\n', at);
    check_line(out.substr(at, newline - at));
    ++lines;
    at = newline + 1;
  }
  if (lines == 0 || lines > LOG_TAIL_LINES) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("log_tail", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) abort();
  // A half-hour offset west: the day and month move under it as well.
  if (write_log_ring(data, size, -34200, fd) != STATUS_OK) abort();
  check(read_all(fd));
  return 0;
}
