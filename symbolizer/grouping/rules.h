// Crash signatures for grouping: which frames of the crashed thread name a crash, read from the
// symbolizer's JSON document of that crash. The same rules and the same code serve
// `sovrek_symbolize --signature`, its JSON "signature" field and the collector's groups, so one
// crash gets one signature everywhere.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace grouping {

class RulesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Rules {
  int version = 0;
  // Glob patterns ('*' matches any run of characters) over normalised function names.
  std::vector<std::string> irrelevant;  // frames that never identify a crash: skipped
  std::vector<std::string> prefix;      // frames kept, and the next frame added
  // Glob patterns over a frame's module (the file's base name, or the soname inside an archive):
  // every frame of such a module is skipped.
  std::vector<std::string> irrelevant_modules;
  size_t max_frames = 10;     // frames joined at most (a long prefix chain)
  size_t max_length = 255;    // characters of the whole signature
  std::string separator = " | ";
};

// The rules compiled into both tools (grouping/default_rules.json).
const Rules& default_rules();
// Reads a rules file's text; throws RulesError naming what is wrong.
Rules parse_rules(std::string_view text);
// Reads a rules file; throws RulesError.
Rules load_rules(const std::string& path);

// The signature text of one crash document (the symbolizer's --json schema): frames joined with
// the separator, at most max_length characters. Throws nothing for any document; missing fields
// count as absent.
std::string signature(const nlohmann::json& crash, const Rules& rules);

// "HASH SIGNATURE": the text with a 16-hex-digit hash of it in front, as --signature prints it.
std::string signature_line(const std::string& signature);

// C++ name normalisation: parameters, return type and "[clone ...]" dropped, every template
// argument list collapsed to <T>. "long ns::twice<long>(long) [clone .constprop.0]" -> "ns::twice<T>".
std::string normalise_function(std::string_view name);
// The abort message with every number and hex word replaced by '?'.
std::string normalise_message(std::string_view message);
// '*' matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace grouping
