#include "grouping/rules.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace grouping {

extern const char kDefaultRulesText[];  // default_rules.json, compiled in

namespace {

constexpr size_t kMaxName = 1024;     // bytes of a function name that normalisation reads
constexpr size_t kMaxFrames = 1024;   // frames of the crashed thread that are read

bool starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}
bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::vector<std::string> pattern_list(const nlohmann::json& doc, const char* key) {
  std::vector<std::string> out;
  if (!doc.contains(key)) return out;
  const nlohmann::json& list = doc[key];
  if (!list.is_array()) throw RulesError(std::string("\"") + key + "\" is not a list");
  for (const nlohmann::json& item : list) {
    if (!item.is_string() || item.get<std::string>().empty())
      throw RulesError(std::string("\"") + key + "\" holds an entry that is not a non-empty string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

size_t positive(const nlohmann::json& doc, const char* key, size_t fallback) {
  if (!doc.contains(key)) return fallback;
  const nlohmann::json& v = doc[key];
  if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 100000)
    throw RulesError(std::string("\"") + key + "\" is not a positive integer");
  return static_cast<size_t>(v.get<int64_t>());
}

const nlohmann::json* field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
std::string string_field(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = field(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string demangle(const std::string& name) {
  if (!starts_with(name, "_Z")) return name;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

// "lib/libfoo.so" -> "libfoo.so"; the soname of a library inside an archive. What changes from
// run to run goes: the address in "<anonymous: ffff98d81000>", the " (deleted)" of a replaced file.
std::string module_of(const nlohmann::json& frame) {
  const std::string soname = string_field(frame, "soname");
  std::string file = soname.empty() ? string_field(frame, "file") : soname;
  constexpr std::string_view kDeleted = " (deleted)";
  if (ends_with(file, kDeleted)) file.resize(file.size() - kDeleted.size());
  if (starts_with(file, "<")) {
    const size_t colon = file.find(':');
    return colon == std::string::npos ? file : file.substr(0, colon) + ">";
  }
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// One entry per frame the signature may use: every function inlined at the pc (innermost
// first), then the function holding it, each a frame of its own as the source shows it.
struct Candidate {
  std::string name;    // normalised, or module@0xoffset
  std::string module;
  bool named = false;
};

void add_candidates(const nlohmann::json& frame, std::vector<Candidate>* out) {
  const std::string module = module_of(frame);
  const nlohmann::json* inlined = field(frame, "inlined");
  if (inlined != nullptr && inlined->is_array()) {
    for (const nlohmann::json& source : *inlined) {
      const std::string function = string_field(source, "function");
      if (!function.empty()) out->push_back({normalise_function(function), module, true});
    }
  }
  std::string function = string_field(frame, "function");
  if (function.empty()) function = demangle(string_field(frame, "tombstone_function"));
  if (!function.empty()) {
    out->push_back({normalise_function(function), module, true});
    return;
  }
  std::string pc = string_field(frame, "pc");
  if (pc.empty()) pc = "0x?";
  out->push_back({(module.empty() ? std::string("?") : module) + "@" + pc, module, false});
}

bool matches_any(const std::vector<std::string>& patterns, const std::string& text) {
  for (const std::string& p : patterns) {
    if (glob_match(p, text)) return true;
  }
  return false;
}

// Cuts text to at most limit characters (code points), never inside a UTF-8 sequence.
std::string cut(std::string text, size_t limit) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (characters == limit) {
      text.resize(i);
      break;
    }
    ++characters;
  }
  return text;
}

// The control bytes of a name (already escaped by the dumper, but a document may come from
// anywhere) would break the one-line forms.
std::string one_line(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return text;
}

uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The end of the bracketed part that starts at open (a '<', '(' or '['), or npos.
size_t matching(std::string_view text, size_t open) {
  const char o = text[open];
  const char c = o == '<' ? '>' : o == '(' ? ')' : o == '[' ? ']' : '}';
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == o) ++depth;
    if (text[i] == c && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Whether text ends in an operator's name, so a blank after it is part of the name ("operator
// new", "operator< <int>").
bool names_operator(std::string_view text) {
  while (!text.empty() && std::string_view("<>=!+-*/%^&|~[]()").find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return ends_with(text, "operator");
}

// Whether the '<' at i belongs to an operator name (operator<, operator<<, operator<=>...).
bool operator_angle(std::string_view text, size_t i) {
  size_t start = i;
  while (start > 0 && (text[start - 1] == '<' || text[start - 1] == '>' || text[start - 1] == '=' ||
                       text[start - 1] == '-')) {
    --start;
  }
  return ends_with(text.substr(0, start), "operator");
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice, never exponential.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string normalise_function(std::string_view name) {
  // Names come from tombstones: hostile, and of any length. A signature keeps 255 characters;
  // what lies past kMaxName never reaches it.
  std::string text(name.substr(0, kMaxName));
  // " [clone .constprop.0]" and friends, wherever they are.
  for (size_t at = text.find(" [clone "); at != std::string::npos; at = text.find(" [clone ")) {
    const size_t end = matching(text, at + 1);
    text.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
  }
  // Qualifiers after the parameter list, then the parameter list itself.
  for (bool again = true; again;) {
    again = false;
    for (const char* q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (ends_with(text, q)) {
        text.resize(text.size() - std::string_view(q).size());
        again = true;
      }
    }
  }
  if (!text.empty() && text.back() == ')') {
    int depth = 0;
    for (size_t i = text.size(); i-- > 0;) {
      if (text[i] == ')') ++depth;
      if (text[i] == '(' && --depth == 0) {
        // A name without parameters: "operator()" keeps its own parentheses.
        if (!ends_with(std::string_view(text).substr(0, i), "operator")) text.resize(i);
        break;
      }
    }
  }
  // Template argument lists, outermost only: "a<b<c>>::f<int>" -> "a<T>::f<T>"; one pass.
  std::string collapsed;
  int angle = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (angle > 0) {
      angle += c == '<' ? 1 : c == '>' ? -1 : 0;
      continue;
    }
    if (c == '<' && !operator_angle(text, i)) {
      collapsed += "<T>";
      angle = 1;
      continue;
    }
    collapsed += c;
  }
  // A return type: the part before the last blank outside brackets, unless that blank belongs
  // to an operator's name ("operator new", "operator delete[]", conversion operators).
  int depth = 0;
  size_t split = std::string::npos;
  for (size_t i = 0; i < collapsed.size(); ++i) {
    const char c = collapsed[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') ++depth;
    if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0) --depth;
    if (c == ' ' && depth == 0 && !names_operator(std::string_view(collapsed).substr(0, i))) {
      split = i;
    }
  }
  if (split != std::string::npos) {
    const std::string_view after = std::string_view(collapsed).substr(split + 1);
    // "(anonymous namespace)::f" has its blank inside parentheses; "unsigned long f" splits.
    if (!after.empty()) collapsed = std::string(after);
  }
  return collapsed;
}

std::string normalise_message(std::string_view message) {
  std::string out;
  auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  auto is_word = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  size_t i = 0;
  while (i < message.size()) {
    if (!is_word(message[i])) {
      out += message[i++];
      continue;
    }
    size_t end = i;
    while (end < message.size() && is_word(message[end])) ++end;
    const std::string_view word = message.substr(i, end - i);
    bool has_digit = false, all_hex = true;
    for (char c : word) {
      has_digit = has_digit || (c >= '0' && c <= '9');
      all_hex = all_hex && is_hex(c);
    }
    const bool hex_prefixed = word.size() > 2 && (word.substr(0, 2) == "0x" || word.substr(0, 2) == "0X");
    bool hex_rest = hex_prefixed;
    for (size_t k = 2; hex_prefixed && k < word.size(); ++k) hex_rest = hex_rest && is_hex(word[k]);
    if (hex_rest || (has_digit && all_hex)) {
      out += '?';
    } else {
      out += word;
    }
    i = end;
  }
  return out;
}

Rules parse_rules(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw RulesError(std::string("not JSON: ") + e.what());
  }
  if (!doc.is_object()) throw RulesError("not a JSON object");
  static const char* const kKnown[] = {"version", "irrelevant", "prefix", "irrelevant_modules",
                                       "max_frames", "max_length", "separator"};
  for (const auto& item : doc.items()) {
    bool known = false;
    for (const char* k : kKnown) known = known || item.key() == k;
    if (!known) throw RulesError("unknown key \"" + item.key() + "\"");
  }
  Rules rules;
  const nlohmann::json* version = field(doc, "version");
  if (version == nullptr || !version->is_number_integer() || version->get<int64_t>() < 1 ||
      version->get<int64_t>() > INT32_MAX) {
    throw RulesError("\"version\" must be a positive integer");
  }
  rules.version = static_cast<int>(version->get<int64_t>());
  rules.irrelevant = pattern_list(doc, "irrelevant");
  rules.prefix = pattern_list(doc, "prefix");
  rules.irrelevant_modules = pattern_list(doc, "irrelevant_modules");
  rules.max_frames = positive(doc, "max_frames", rules.max_frames);
  rules.max_length = positive(doc, "max_length", rules.max_length);
  if (doc.contains("separator")) {
    if (!doc["separator"].is_string() || doc["separator"].get<std::string>().empty())
      throw RulesError("\"separator\" must be a non-empty string");
    rules.separator = doc["separator"].get<std::string>();
  }
  return rules;
}

const Rules& default_rules() {
  static const Rules rules = parse_rules(kDefaultRulesText);
  return rules;
}

Rules load_rules(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RulesError("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return parse_rules(text.str());
  } catch (const RulesError& e) {
    throw RulesError(path + ": " + e.what());
  }
}

std::string signature(const nlohmann::json& crash, const Rules& rules) {
  std::vector<std::string> parts;
  const nlohmann::json* signal = field(crash, "signal");
  const nlohmann::json* message = field(crash, "abort_message");
  if (signal != nullptr && string_field(*signal, "name") == "SIGABRT" && message != nullptr &&
      message->is_string()) {
    parts.push_back("abort");
    parts.push_back(one_line(normalise_message(message->get<std::string>())));
  }
  std::vector<Candidate> candidates;
  const nlohmann::json* threads = field(crash, "threads");
  if (threads != nullptr && threads->is_array()) {
    for (const nlohmann::json& thread : *threads) {
      const nlohmann::json* crashed = field(thread, "crashed");
      const nlohmann::json* frames = field(thread, "frames");
      if (crashed == nullptr || !crashed->is_boolean() || !crashed->get<bool>() ||
          frames == nullptr || !frames->is_array()) {
        continue;
      }
      for (size_t i = 0; i < frames->size() && i < kMaxFrames; ++i) {
        add_candidates((*frames)[i], &candidates);
      }
      break;
    }
  }
  const size_t fixed = parts.size();
  for (const Candidate& c : candidates) {
    if (parts.size() - fixed >= rules.max_frames) break;
    if (matches_any(rules.irrelevant_modules, c.module)) continue;
    // Nameless frames match as module@0xoffset: a system library's frame without symbols
    // ("libc.so.6@0x80990") moves with every build of that library.
    if (matches_any(rules.irrelevant, c.name)) continue;
    parts.push_back(one_line(c.name));
    if (!c.named || !matches_any(rules.prefix, c.name)) break;
  }
  // Nothing but skipped frames: the innermost one still tells crashes apart.
  if (parts.size() == fixed && !candidates.empty()) parts.push_back(one_line(candidates[0].name));
  if (parts.size() == fixed) {
    const std::string name = signal != nullptr ? string_field(*signal, "name") : "";
    parts.push_back((name.empty() ? std::string("no signal") : name) + " without frames");
  }
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : rules.separator) + part;
  return cut(std::move(text), rules.max_length);
}

std::string signature_line(const std::string& signature) {
  char hash[20];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(signature)));
  return std::string(hash) + " " + signature;
}

}  // namespace grouping
