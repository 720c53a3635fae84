// The whitelist of the other-threads section: which threads it lists, by name.
#pragma once

#include <regex.h>
#include <stdint.h>

// Standard base64 of one whitelist token, characters outside the alphabet ignored. Returns a malloc'd,
// NUL-terminated text, or null when the token is not whole groups of four or has more than two pads.
char* base64_decode(const char* token);

// True when an extended regular expression has an empty branch: the empty pattern, or an empty
// alternative such as "a|", "|a", "a||b" or "(a|)". glibc accepts these, bionic rejects them.
bool regex_has_empty_branch(const char* pattern);

// The usable patterns of a whitelist ("|"-separated base64 tokens).
struct ThreadWhitelist {
  regex_t* patterns;  // one slot per token, filled from the front
  uint32_t count;     // usable patterns; the whitelist is active when this is at least 1
};
// Fills *out; an inactive whitelist has count 0 and nothing allocated.
void thread_whitelist_prepare(const char* text, ThreadWhitelist* out);
bool thread_whitelist_matches(const ThreadWhitelist* whitelist, const char* name);
void thread_whitelist_release(ThreadWhitelist* whitelist);
