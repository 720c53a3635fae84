// The command line of sovrek_collect: SUBCOMMAND then --name value options.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace collector {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Options of one subcommand: each --name takes a value (--name=value or --name value) unless it
// is a flag; repeatable ones collect every value; other words are operands.
class Args {
 public:
  Args(const std::vector<std::string>& words, const std::set<std::string>& valued,
       const std::set<std::string>& flags, const std::set<std::string>& repeatable);
  std::optional<std::string> get(const std::string& name) const;
  std::string required(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;
  bool flag(const std::string& name) const { return flags_.count(name) != 0; }
  const std::vector<std::string>& operands() const { return operands_; }
  // A number within [low, high], or fallback when the option is absent.
  double number(const std::string& name, double fallback, double low, double high) const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
  std::set<std::string> flags_;
  std::vector<std::string> operands_;
};

}  // namespace collector
