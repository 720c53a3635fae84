/*
 * Computes MD5 digests over a buffer in memory, either in one go or in pieces that stop at a
 * deadline. Both entry points set the state with the total size, run the compression function over
 * the whole 64-byte blocks straight from the caller's buffer, then hand the 0 to 63 bytes left
 * over to one shared finishing step. The size must be known at the start, because the length field
 * at the end is built from it.
 */
#include "record/md5.h"

#include <string.h>

#include "common/bytes.h"
#include "common/deadline.h"

static constexpr uint32_t MD5_SINES[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Indexed by step, like the sines; the values lie between 4 and 23, so neither shift in
// rotate_left reaches 32, which would be undefined.
static constexpr uint8_t MD5_SHIFTS[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

static inline uint32_t rotate_left(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

void md5_init(Md5State* state, uint64_t byte_count) {
  memset(state, 0, sizeof *state);
  // The split lets the bit length be rebuilt without overflowing 32 bits: 2^29 + 1 bytes give
  // count {1, 1}, and md5_finish makes 2^32 + 8 bits of them.
  state->count[0] = static_cast<uint32_t>(byte_count & 0x1fffffff);
  state->count[1] = static_cast<uint32_t>(byte_count >> 29);
  state->a = 0x67452301;
  state->b = 0xefcdab89;
  state->c = 0x98badcfe;
  state->d = 0x10325476;
}

const uint8_t* md5_transform(Md5State* state, const uint8_t* data, size_t length) {
  for (size_t done = 0; done + 64 <= length; done += 64, data += 64) {
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) words[i] = load_le32(data + 4 * i);
    uint32_t a = state->a, b = state->b, c = state->c, d = state->d;
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        // Each round of 16 steps reads all 16 words once in its own order; here steps 16, 17 and
        // 18 take words 1, 6 and 11.
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      const uint32_t rotated = rotate_left(a + f + MD5_SINES[i] + words[g], MD5_SHIFTS[i]);
      // The order matters: each variable is copied before it is overwritten, and b changes last
      // because c needs its old value.
      a = d;
      d = c;
      c = b;
      b = b + rotated;
    }
    state->a += a;
    state->b += b;
    state->c += c;
    state->d += d;
  }
  return data;
}

static void store_le32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Must stay a multiple of 64, or md5_transform would leave the tail of a piece unhashed.
static constexpr uint64_t MD5_CHUNK = uint64_t{1} << 20;

// The padding and length after the last whole block, the digest out, the state cleared.
static void md5_finish(Md5State* state, const uint8_t* rest, uint64_t size,
                       uint64_t whole, uint8_t digest[16]) {
  size_t used = static_cast<size_t>(size - whole);
  if (used != 0) memcpy(state->block, rest, used);

  state->block[used++] = 0x80;
  // The length needs the last 8 bytes of a block. With 55 bytes left over, the 0x80 makes 56 and
  // it still fits; with 56 it makes 57, so this block is zero-filled and hashed, and the length
  // goes into another.
  if (64 - used < 8) {
    memset(state->block + used, 0, 64 - used);
    md5_transform(state, state->block, 64);
    used = 0;
  }
  memset(state->block + used, 0, 56 - used);
  const uint64_t bits = ((static_cast<uint64_t>(state->count[1]) << 32) |
                         static_cast<uint64_t>(state->count[0]) << 3);
  for (int i = 0; i < 8; ++i) state->block[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
  md5_transform(state, state->block, 64);

  store_le32(digest, state->a);
  store_le32(digest + 4, state->b);
  store_le32(digest + 8, state->c);
  store_le32(digest + 12, state->d);
  memset(state, 0, sizeof *state);
}

void md5_digest(const uint8_t* data, uint64_t size, uint8_t digest[16]) {
  Md5State state;
  md5_init(&state, size);
  const uint64_t whole = size & ~static_cast<uint64_t>(63);
  md5_finish(&state, md5_transform(&state, data, whole), size, whole, digest);
}

bool md5_digest_before(const uint8_t* data, uint64_t size, uint32_t deadline_mark_ms,
                       uint8_t digest[16]) {
  Md5State state;
  md5_init(&state, size);
  const uint64_t whole = size & ~static_cast<uint64_t>(63);
  const uint8_t* rest = data;
  // Input under 64 bytes has no whole block, so it is hashed without looking at the deadline.
  for (uint64_t done = 0; done < whole;) {
    if (deadline_passed(deadline_mark_ms)) {
      memset(&state, 0, sizeof state);
      return false;
    }
    const uint64_t piece = whole - done < MD5_CHUNK ? whole - done : MD5_CHUNK;
    rest = md5_transform(&state, rest, static_cast<size_t>(piece));
    done += piece;
  }
  md5_finish(&state, rest, size, whole, digest);
  return true;
}
