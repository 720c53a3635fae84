// Warnings and errors for standard error, in the form elfutils' tools use:
// "sovrek_symbolize: WHAT: message".
#pragma once

#include <ostream>
#include <set>
#include <string>

namespace symbolizer {

class Diagnostics {
 public:
  explicit Diagnostics(std::ostream& out) : out_(out) {}

  void warn(const std::string& what, const std::string& message) {
    out_ << "sovrek_symbolize: " << what << ": " << message << '\n';
    ++count_;
  }
  // The same problem with one file is reported once, however many frames meet it.
  void warn_once(const std::string& what, const std::string& message) {
    if (reported_.insert(what + '\n' + message).second) warn(what, message);
  }
  unsigned count() const { return count_; }

 private:
  std::ostream& out_;
  std::set<std::string> reported_;
  unsigned count_ = 0;
};

}  // namespace symbolizer
