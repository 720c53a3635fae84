// Text eight bytes at a time. A line of /proc text is a few dozen bytes, most of them blanks that
// pad a field, and a byte loop over them is most of the cost of reading the line (several times
// more so under an emulated CPU).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Eight bytes from p as a little-endian word: the first byte in memory is the lowest, so that a
// borrow or carry runs from earlier bytes to later ones on every CPU. p need not be aligned.
static inline uint64_t text_word(const char* p) {
  uint64_t word;
  memcpy(&word, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

// The high bit of each byte of word below n (at most 0x80). Bits above the lowest one may be
// false (a borrow runs on past such a byte), so only the lowest one is to be trusted.
static inline uint64_t bytes_below(uint64_t word, uint8_t n) {
  return (word - 0x0101010101010101ULL * n) & ~word & 0x8080808080808080ULL;
}
static inline uint64_t zero_bytes(uint64_t word) { return bytes_below(word, 1); }

// The index of the lowest byte (first in memory) of a nonzero word whose byte is nonzero: of the
// first mark of a mask that bytes_below gives, or of the first byte that differs in a ^ b.
static inline size_t first_marked_byte(uint64_t mask) {
  return static_cast<size_t>(__builtin_ctzll(mask)) / 8;
}

// The byte at index i (0 to 7) of word.
static inline unsigned char word_byte(uint64_t word, size_t i) {
  return static_cast<unsigned char>(word >> (8 * i));
}

// The first n (at most 8) bytes of text as text_word loads them, the other bytes zero; with
// text_mask, a compile-time key for comparing a word with a literal.
constexpr uint64_t text_key(const char* text, size_t n) {
  uint64_t key = 0;
  for (size_t i = 0; i < n && i < 8; ++i) {
    key |= static_cast<uint64_t>(static_cast<unsigned char>(text[i])) << (8 * i);
  }
  return key;
}
constexpr uint64_t text_mask(size_t n) { return n >= 8 ? ~0ULL : (1ULL << (8 * n)) - 1; }

// The first byte from p on that is not a blank, or end when all are: p <= end, and the bytes
// up to end are readable.
static inline const char* skip_blanks(const char* p, const char* end) {
  constexpr uint64_t BLANKS = 0x2020202020202020ULL;
  for (; end - p >= 8; p += 8) {
    const uint64_t other = text_word(p) ^ BLANKS;
    if (other != 0) return p + first_marked_byte(other);
  }
  while (p < end && *p == ' ') ++p;
  return p;
}
