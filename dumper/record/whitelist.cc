// The thread whitelist of the crash context: base64 tokens of extended regular expressions, read
// as bionic's regcomp would take them.
#include "record/whitelist.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Value of a base64 character, 64 for the pad, -1 for anything outside the alphabet.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 64;
  return -1;
}

// Skips a bracket expression starting at p (on the '['); returns the position after its ']', or the
// end of the text when it is not closed (regcomp then rejects the pattern anyway).
const char* skip_bracket(const char* p) {
  ++p;
  if (*p == '^') ++p;
  if (*p == ']') ++p;  // a leading ']' is a literal
  while (*p != '\0' && *p != ']') {
    if (p[0] == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
      char kind = p[1];
      p += 2;
      while (*p != '\0' && !(p[0] == kind && p[1] == ']')) ++p;
      if (*p != '\0') p += 2;
      continue;
    }
    ++p;
  }
  return *p == ']' ? p + 1 : p;
}

// The text of a compilable pattern is never longer than the whitelist, so nesting is bounded by it;
// deeper nesting than this is left to regcomp.
constexpr int MAX_GROUP_DEPTH = 64;

// A restored copy for strtok_r, which writes into the text it splits.
struct TextCopy {
  char* text;
  explicit TextCopy(const char* source) : text(strdup(source)) {}
  ~TextCopy() { free(text); }
  TextCopy(const TextCopy&) = delete;
  TextCopy& operator=(const TextCopy&) = delete;
};

}  // namespace

char* base64_decode(const char* token) {
  if (token == nullptr) return nullptr;
  uint64_t count = 0;
  for (const char* p = token; *p != '\0'; ++p) {
    if (base64_value(*p) >= 0) ++count;
  }
  if (count == 0 || count % 4 != 0) return nullptr;
  char* out = (char*)malloc(count / 4 * 3 + 1);
  if (out == nullptr) return nullptr;

  uint64_t length = 0;
  int group[4];
  int filled = 0, pads = 0;
  for (const char* p = token; *p != '\0'; ++p) {
    int v = base64_value(*p);
    if (v < 0) continue;
    if (v == 64) {
      ++pads;
      v = 0;
    }
    group[filled++] = v;
    if (filled < 4) continue;
    uint32_t bits = (uint32_t)group[0] << 18 | (uint32_t)group[1] << 12 | (uint32_t)group[2] << 6 |
                    (uint32_t)group[3];
    char bytes[3] = {(char)(bits >> 16), (char)(bits >> 8), (char)bits};
    filled = 0;
    if (pads > 2) {
      free(out);
      return nullptr;
    }
    int keep = 3 - pads;
    memcpy(out + length, bytes, (size_t)keep);
    length += (uint64_t)keep;
    if (pads > 0) break;
  }
  out[length] = '\0';
  return out;
}

bool regex_has_empty_branch(const char* pattern) {
  // Per open group: whether its current branch is still empty and whether it has had a '|'.
  bool empty[MAX_GROUP_DEPTH + 1];
  bool had_bar[MAX_GROUP_DEPTH + 1];
  int depth = 0;
  empty[0] = true;
  had_bar[0] = false;
  for (const char* p = pattern; *p != '\0';) {
    switch (*p) {
      case '\\':
        empty[depth] = false;
        p += p[1] != '\0' ? 2 : 1;
        continue;
      case '[':
        empty[depth] = false;
        p = skip_bracket(p);
        continue;
      case '(':
        empty[depth] = false;
        if (depth == MAX_GROUP_DEPTH) return false;
        ++depth;
        empty[depth] = true;
        had_bar[depth] = false;
        break;
      case ')':
        if (depth == 0) {
          empty[0] = false;  // unmatched: regcomp's to judge
          break;
        }
        // "()" is a valid empty group on bionic too; "(a|)" is not.
        if (empty[depth] && had_bar[depth]) return true;
        --depth;
        break;
      case '|':
        if (empty[depth]) return true;
        had_bar[depth] = true;
        empty[depth] = true;
        break;
      default:
        empty[depth] = false;
        break;
    }
    ++p;
  }
  // The whole pattern's last branch (and so the empty pattern); an unclosed group is regcomp's.
  return depth == 0 && empty[0];
}

void thread_whitelist_prepare(const char* text, ThreadWhitelist* out) {
  out->patterns = nullptr;
  out->count = 0;
  if (text == nullptr || text[0] == '\0') return;
  uint64_t slots = 1;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '|') ++slots;
  }
  regex_t* patterns = (regex_t*)calloc(slots, sizeof(regex_t));
  if (patterns == nullptr) return;
  TextCopy copy(text);
  if (copy.text == nullptr) {
    free(patterns);
    return;
  }
  uint32_t count = 0;
  char* save = nullptr;
  for (char* token = strtok_r(copy.text, "|", &save); token != nullptr && count < slots;
       token = strtok_r(nullptr, "|", &save)) {
    char* pattern = base64_decode(token);
    if (pattern == nullptr) continue;
    // Skipped where bionic's regcomp would refuse it, so that glibc keeps the same threads.
    if (!regex_has_empty_branch(pattern) &&
        regcomp(&patterns[count], pattern, REG_EXTENDED | REG_NOSUB) == 0) {
      ++count;
    }
    free(pattern);
  }
  if (count == 0) {
    free(patterns);
    return;
  }
  out->patterns = patterns;
  out->count = count;
}

bool thread_whitelist_matches(const ThreadWhitelist* whitelist, const char* name) {
  if (name == nullptr) name = "";
  for (uint32_t i = 0; i < whitelist->count; ++i) {
    if (regexec(&whitelist->patterns[i], name, 0, nullptr, 0) == 0) return true;
  }
  return false;
}

void thread_whitelist_release(ThreadWhitelist* whitelist) {
  for (uint32_t i = 0; i < whitelist->count; ++i) regfree(&whitelist->patterns[i]);
  free(whitelist->patterns);
  whitelist->patterns = nullptr;
  whitelist->count = 0;
}
