// The small /proc text helpers and the line reader on arbitrary file contents, each against a plain
// model of what it promises: the first line of a small file (thread and process names), trimming,
// strict integers (thread ids), and the pieces and lines of a /proc text file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/tests/fuzz_input_file.h"
#include "snapshot/line_reader.h"
#include "snapshot/snapshot.h"

namespace {

// What C's isspace accepts in the "C" locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string c_string(const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); }

std::string trimmed(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && is_space(text[first])) ++first;
  while (last > first && is_space(text[last - 1])) --last;
  return text.substr(first, last - first);
}

void check_small_file(const char* path, const std::string& data, size_t out_size) {
  // At most 255 bytes are read, up to and including the first newline.
  std::string line = data.substr(0, 255);
  if (line.find('\n') != std::string::npos) line.resize(line.find('\n') + 1);
  const std::string text = c_string(line);
  const std::string kept = trimmed(text);

  std::vector<char> out(out_size + 1, 'X');
  const StatusCode status = read_small_file(path, out.data(), out_size);
  if (text.empty()) {
    if (status != STATUS_UNKNOWN) abort();
  } else if (kept.empty()) {
    if (status != STATUS_NO_DATA) abort();
  } else {
    if (status != STATUS_OK) abort();
    if (std::string(out.data()) != kept.substr(0, out_size - 1)) abort();
  }
  if (out[out_size] != 'X') abort();  // nothing past the caller's buffer
}

void check_trim(const std::string& data) {
  std::string text = c_string(data);
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  const char* result = trim_space(buffer.data());
  if (result < buffer.data() || result > buffer.data() + text.size()) abort();
  if (std::string(result) != trimmed(text)) abort();
}

// A decimal int32 with an optional '-' and nothing else, or nothing.
bool model_int(const std::string& text, int32_t* value) {
  size_t at = text.size() > 0 && text[0] == '-' ? 1 : 0;
  if (at == text.size()) return false;
  int64_t magnitude = 0;
  for (size_t i = at; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > (int64_t{1} << 31)) magnitude = (int64_t{1} << 31) + 1;  // out of range anyway
  }
  const int64_t v = at == 1 ? -magnitude : magnitude;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

void check_int(const std::string& text) {
  int32_t expected = 0, got = 0;
  const bool valid = model_int(text, &expected);
  const StatusCode status = parse_int(text.c_str(), &got);
  if (valid != (status == STATUS_OK)) abort();
  if (valid && got != expected) abort();
}

// The pieces fgets would hand over with a buffer of line_size bytes.
std::vector<std::string> model_pieces(const std::string& data, size_t line_size) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < data.size();) {
    size_t take = std::min(line_size - 1, data.size() - at);
    const size_t newline = data.find('\n', at);
    if (newline != std::string::npos && newline < at + take) take = newline - at + 1;
    pieces.push_back(data.substr(at, take));
    at += take;
  }
  return pieces;
}

void check_line_reader(int fd, const std::string& data, size_t line_size) {
  const std::vector<std::string> pieces = model_pieces(data, line_size);
  std::vector<char> line(line_size + 1, 'X');

  LineReader reader;
  lseek(fd, 0, SEEK_SET);
  line_reader_init(&reader, fd, line.data(), line_size);
  size_t n = 0;
  while (line_reader_next_piece(&reader)) {
    if (n >= pieces.size()) abort();
    const std::string& piece = pieces[n++];
    if (memcmp(line.data(), piece.data(), piece.size()) != 0 || line[piece.size()] != '\0') abort();
  }
  if (n != pieces.size() || line[line_size] != 'X') abort();
  line_reader_close(&reader);

  // Lines: the first piece of each line; the pieces that continue a cut line are dropped. A NUL
  // ends the text of a line for every reader of it (/proc texts hold none), so only texts without
  // one are held to this model.
  if (data.find('\0') != std::string::npos) return;
  lseek(fd, 0, SEEK_SET);
  line_reader_init(&reader, fd, line.data(), line_size);
  bool continuation = false;
  for (const std::string& piece : pieces) {
    const bool skip = continuation;
    continuation = piece.back() != '\n';
    if (skip) continue;
    if (!line_reader_next_line(&reader) || piece != line.data()) abort();
  }
  if (line_reader_next_line(&reader)) abort();
  line_reader_close(&reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static FuzzInputFile input("proc_text");
  input.fill(bytes, size);
  const char* path = input.path();
  const std::string data(reinterpret_cast<const char*>(bytes), size);

  // The buffer sizes of the callers: a thread's comm (64), the command line (256), and a tiny one.
  for (size_t out_size : {1, 16, 64, 256}) check_small_file(path, data, out_size);
  check_trim(data);
  check_int(c_string(data));
  check_int(trimmed(c_string(data)));
  // Line sizes from the smallest the reader takes to past one read of the file.
  const size_t line_size = size > 0 ? 2 + bytes[0] * 17 % 4200 : 2;
  check_line_reader(input.fd(), data, line_size);
  check_line_reader(input.fd(), data, 512);
  return 0;
}
