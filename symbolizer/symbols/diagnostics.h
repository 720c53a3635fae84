// Warnings and errors for standard error, in the form elfutils' tools use:
// "sovrek_symbolize: WHAT: message".
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>

namespace symbolizer {

// Length of the valid UTF-8 sequence at text[i], or 0.
inline size_t utf8_length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length;
  uint32_t minimum;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  uint32_t code = lead & (0x7f >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code = code << 6 | (byte(i + k) & 0x3f);
  }
  if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

class Diagnostics {
 public:
  explicit Diagnostics(std::ostream& out) : out_(out) {}

  // File names, build ids and server answers come from others: their control bytes and bytes
  // that are not UTF-8 reach the terminal as octal escapes (\033), the kernel's convention for
  // names in /proc.
  static std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      const auto byte = static_cast<unsigned char>(text[i]);
      const size_t length = utf8_length(text, i);
      if (length != 0 && byte >= 0x20 && byte != 0x7f) {
        out.append(text.substr(i, length));
        i += length;
      } else {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\%03o", byte);
        out += escape;
        ++i;
      }
    }
    return out;
  }

  void warn(const std::string& what, const std::string& message) {
    out_ << "sovrek_symbolize: " << escaped(what) << ": " << escaped(message) << '\n';
    ++count_;
  }
  // The same problem with one file is reported once, however many frames meet it. The memory of
  // what was said is bounded: a run over many thousands of files may say a thing again.
  void warn_once(const std::string& what, const std::string& message) {
    if (reported_.size() >= kMaxRemembered) reported_.clear();
    if (reported_.insert(what + '\n' + message).second) warn(what, message);
  }
  // A frame left unsymbolized for want of descriptors or memory: an error of the run.
  void resource_error(const std::string& what, const std::string& message) {
    ++resource_errors_;
    warn_once(what, message);
  }
  unsigned count() const { return count_; }
  unsigned long resource_errors() const { return resource_errors_; }

 private:
  static constexpr size_t kMaxRemembered = 16384;
  std::ostream& out_;
  std::unordered_set<std::string> reported_;
  unsigned count_ = 0;
  unsigned long resource_errors_ = 0;
};

}  // namespace symbolizer
