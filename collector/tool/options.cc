/*
 * Sorts a subcommand's words into options, flags and operands in one pass of the constructor; the
 * lookups then only read the result. Names are checked against the caller's sets during that pass,
 * so an unknown option or a missing value throws UsageError before the command starts. Values stay
 * text until number() converts and range-checks them.
 */
#include "tool/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace collector {

Args::Args(const std::vector<std::string>& words, const std::set<std::string>& valued,
           const std::set<std::string>& flags, const std::set<std::string>& repeatable) {
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    if (word == "--") {
      operands_.insert(operands_.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
      operands_.push_back(word);
      continue;
    }
    std::optional<std::string> value;
    if (const size_t eq = word.find('='); eq != std::string::npos) {
      // Only the first = splits the word, so a value may contain more of them.
      value = word.substr(eq + 1);
      word.resize(eq);
    }
    const std::string name = word.substr(2);
    if (flags.count(name)) {
      if (value) throw UsageError("option '--" + name + "' takes no value");
      flags_.insert(name);
      continue;
    }
    if (!valued.count(name)) throw UsageError("unrecognized option '--" + name + "'");
    if (!value) {
      if (i + 1 == words.size()) throw UsageError("option '--" + name + "' requires a value");
      // The next word is taken whatever it looks like, so --rate -1 reaches number() as -1.
      value = words[++i];
    }
    auto& list = values_[name];
    if (!list.empty() && !repeatable.count(name))
      throw UsageError("option '--" + name + "' given twice");
    list.push_back(*value);
  }
}

std::optional<std::string> Args::get(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  // A stored list is never empty: the constructor adds a value right after creating it.
  return it->second.front();
}

std::string Args::required(const std::string& name) const {
  auto value = get(name);
  if (!value) throw UsageError("option '--" + name + "' is required");
  return *value;
}

std::vector<std::string> Args::all(const std::string& name) const {
  const auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

double Args::number(const std::string& name, double fallback, double low, double high) const {
  const auto value = get(name);
  if (!value) return fallback;
  char* end = nullptr;
  errno = 0;
  const double n = std::strtod(value->c_str(), &end);
  // strtod stops at the first character it cannot use, so 10k fails on *end. Empty text would pass
  // that test and has its own; nan would pass both range comparisons, so isfinite refuses it.
  if (value->empty() || *end != '\0' || errno != 0 || !std::isfinite(n) || n < low || n > high) {
    throw UsageError("--" + name + " '" + *value + "': not a number from " + std::to_string(low) +
                     " to " + std::to_string(high));
  }
  return n;
}

}  // namespace collector
