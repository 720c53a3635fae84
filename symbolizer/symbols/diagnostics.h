// Warnings and errors for standard error, in the form elfutils' tools use:
// "sovrek_symbolize: WHAT: message".
#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>

namespace symbolizer {

class Diagnostics {
 public:
  explicit Diagnostics(std::ostream& out) : out_(out) {}

  // File names, build ids and server answers come from others: their control bytes reach the
  // terminal as octal escapes (\033), the kernel's convention for names in /proc.
  static std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte != 0x7f) {
        out += c;
      } else {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\%03o", byte);
        out += escape;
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
