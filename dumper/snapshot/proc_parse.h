// Reading the fields of /proc texts as scanf reads them, without scanf: the digit table, number
// scanning and the fields of a maps line. Included only by the parsers of those texts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/status.h"

// The fields of one line of /proc/PID/maps; the header line of an smaps entry has the same form.
struct MapsLine {
  uint64_t start;
  uint64_t end;
  char perms[5];
  uint64_t offset;
  char* name;  // inside the line: the text after the inode field, untrimmed
};
// 0 when the line has every field up to the inode; STATUS_NOT_FOUND when it is no maps line.
StatusCode maps_line_parse(char* line, MapsLine* out);
// Whether the line begins with an address range (in smaps: a new entry starts there).
inline bool maps_line_has_range(const char* line);
// False for most lines that do not begin with a range, cheaply; true for every line that does.
inline bool maps_line_may_have_range(const char* line);
// maps_line_has_range read in full, without the cheap test first.
bool maps_line_reads_range(const char* line);

// White space as isspace gives it in the C locale, which the dumper never leaves.
static inline bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// The value of each byte as a digit of base 16 (the base-10 digits among them), else 0xff.
struct DigitTable {
  uint8_t value[256];
  constexpr DigitTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = 0xff;
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<uint8_t>(c - 'A' + 10);
  }
};
inline constexpr DigitTable DIGIT_VALUES{};
static inline unsigned digit_value(char c) {
  return DIGIT_VALUES.value[static_cast<unsigned char>(c)];
}
static inline bool is_hex_digit(char c) { return digit_value(c) < 16; }

// The digits of base (16 or 10) from p on, as scan_number reads them: *any is set when there was
// one, *overflow when their value passes 64 bits. Always inline: out of line, the flags would go
// through memory.
template <unsigned BASE>
const char* scan_digits(const char* p, uint64_t* value, bool* any, bool* overflow);

// In base 16 a digit overflows when the value before it has a bit in its top four: gathering
// every such value into one word leaves a branch out of the loop.
template <>
__attribute__((always_inline)) inline const char* scan_digits<16>(const char* p, uint64_t* value,
                                                                  bool* any, bool* overflow) {
  const char* const first = p;
  uint64_t v = 0, before = 0;
  for (unsigned d; (d = digit_value(*p)) < 16; ++p) {
    before |= v;
    v = v << 4 | d;
  }
  if (p != first) *any = true;
  if (before >> 60 != 0) *overflow = true;
  *value = v;
  return p;
}

template <>
__attribute__((always_inline)) inline const char* scan_digits<10>(const char* p, uint64_t* value,
                                                                  bool* any, bool* overflow) {
  // v * 10 + d passes 64 bits exactly when v is above LIMIT, or at it with d above LAST.
  constexpr uint64_t LIMIT = UINT64_MAX / 10;
  constexpr uint64_t LAST = UINT64_MAX % 10;
  const char* const first = p;
  uint64_t v = 0;
  bool over = false;
  for (unsigned d; (d = digit_value(*p)) < 10; ++p) {
    if (v >= LIMIT && (v > LIMIT || d > LAST)) over = true;
    v = v * 10 + d;
  }
  if (p != first) *any = true;
  if (over) *overflow = true;
  *value = v;
  return p;
}

// The digits of base that begin right at p, and the position after them: what scan_number reads
// there when p[0] is a digit, unless their value overflows. Null for no digit at p or an
// overflow, where the caller lets scan_number read the text in full. (A 0x stops the digits at
// its x, for the caller to see.)
template <unsigned BASE>
__attribute__((always_inline)) inline const char* plain_digits(const char* p, uint64_t* value) {
  bool any = false, overflow = false;
  p = scan_digits<BASE>(p, value, &any, &overflow);
  return any && !overflow ? p : nullptr;
}
inline bool maps_line_may_have_range(const char* line) {
  // A letter past f cannot begin a number of base 16, and a first digit can be followed only by
  // a digit, the '-' or the x of 0x. Inline: in smaps every line but the headers goes no further.
  const char c = static_cast<char>(line[0] | 0x20);
  if (c >= 'g' && c <= 'z') return false;
  return !is_hex_digit(line[0]) || is_hex_digit(line[1]) || line[1] == '-' ||
         (line[1] | 0x20) == 'x';
}
inline bool maps_line_has_range(const char* line) {
  return maps_line_may_have_range(line) && maps_line_reads_range(line);
}
inline const char* skip_space(const char* text) {
  // Blanks first: they pad every number of an smaps line.
  while (*text == ' ') ++text;
  while (is_c_space(*text)) ++text;
  return text;
}
// A number in base 16, or else 10, as scanf's %lu or %lx reads it: white space skipped, an
// optional sign, in base 16 an optional 0x, at least one digit; a value beyond 64 bits gives
// UINT64_MAX (as strtoul), a negative one wraps. Returns the position after the number, or null
// when there was none; a null text gives null, so that the fields of a line can be read by one
// chain of calls.
const char* scan_number(const char* text, unsigned base, uint64_t* value);
