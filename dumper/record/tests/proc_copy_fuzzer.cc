// The copies of /proc texts in the memory info section (meminfo, status, limits) on arbitrary file
// contents: each block against a model (the title, every non-blank piece of the file trimmed and
// indented, the closing "-"), and the whole section around them. A line whose text holds control
// characters is only held to its shape, so that escaping them keeps this target valid.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/tests/fuzz_input_file.h"
#include "common/tests/read_all.h"
#include "record/memory_info.h"

namespace {

constexpr size_t PROC_LINE_SIZE = 512;  // the section's line buffer
const char TITLE[] = " Process Status (From: /proc/PID/status)\n";

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_plain(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The texts the copy shows: pieces as fgets hands them over, cut at their first NUL, trimmed.
std::vector<std::string> model_texts(const std::string& data) {
  std::vector<std::string> texts;
  for (size_t at = 0; at < data.size();) {
    size_t take = std::min(PROC_LINE_SIZE - 1, data.size() - at);
    const size_t newline = data.find('\n', at);
    if (newline != std::string::npos && newline < at + take) take = newline - at + 1;
    std::string text = data.substr(at, take);
    at += take;
    text.resize(strnlen(text.c_str(), text.size()));
    size_t first = 0, last = text.size();
    while (first < last && is_space(text[first])) ++first;
    while (last > first && is_space(text[last - 1])) --last;
    if (last > first) texts.push_back(text.substr(first, last - first));
  }
  return texts;
}

// Checks one copied block at *at of out and moves past it.
void check_block(const std::string& out, size_t* at, const char* title,
                 const std::vector<std::string>& texts) {
  if (out.compare(*at, strlen(title), title) != 0) abort();
  *at += strlen(title);
  for (const std::string& text : texts) {
    const size_t end = out.find('\n', *at);
    if (end == std::string::npos) abort();
    const std::string line = out.substr(*at, end - *at);
    *at = end + 1;
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || is_space(line[2]) ||
        is_space(line.back())) {
      abort();
    }
    if (is_plain(text) && line.compare(2, std::string::npos, text) != 0) abort();
  }
  if (out.compare(*at, 2, "-\n") != 0) abort();
  *at += 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static FuzzInputFile input("proc_copy_in");
  static FuzzInputFile output("proc_copy_out");
  input.fill(bytes, size);
  output.fill(nullptr, 0);
  const char* path = input.path();
  const int out = output.fd();
  const std::vector<std::string> texts =
      model_texts(std::string(reinterpret_cast<const char*>(bytes), size));

  if (copy_proc_file(out, path, TITLE) != STATUS_OK) abort();
  std::string text = read_all(out);
  size_t at = 0;
  check_block(text, &at, TITLE, texts);
  if (at != text.size()) abort();

  // The whole section with the same text as every file: the three copies in order, then the
  // tables of whatever the smaps parser made of it.
  if (ftruncate(out, 0) != 0 || lseek(out, 0, SEEK_SET) != 0) abort();
  const MemoryInfoPaths paths = {path, path, path, path};
  if (write_memory_info_from(&paths, out) != STATUS_OK) abort();
  text = read_all(out);
  at = 0;
  if (text.compare(0, 9, "meminfo:\n") != 0) abort();
  at = 9;
  check_block(text, &at, " System Summary (From: /proc/meminfo)\n", texts);
  check_block(text, &at, TITLE, texts);
  check_block(text, &at, " Process Limits (From: /proc/PID/limits)\n", texts);
  static const char TABLES[] = " Process Details (From: /proc/PID/smaps)\n";
  if (text.compare(at, strlen(TABLES), TABLES) != 0) abort();
  if (text.size() < at + 3 || text.compare(text.size() - 3, 3, "-\n\n") != 0) abort();
  return 0;
}
