// Little-endian loads and overflow-checked arithmetic for parsers of untrusted bytes.
#pragma once

#include <stdint.h>
#include <string.h>

static inline uint16_t load_le16(const void* p) {
  const uint8_t* b = (const uint8_t*)p;
  return (uint16_t)(b[0] | (b[1] << 8));
}
static inline uint32_t load_le32(const void* p) {
  const uint8_t* b = (const uint8_t*)p;
  return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}
static inline uint64_t load_le64(const void* p) {
  return (uint64_t)load_le32(p) | ((uint64_t)load_le32((const uint8_t*)p + 4) << 32);
}

// a + b, false when it wraps.
static inline bool checked_add(uint64_t a, uint64_t b, uint64_t* out) {
  return !__builtin_add_overflow(a, b, out);
}
// a * b, false when it wraps.
static inline bool checked_mul(uint64_t a, uint64_t b, uint64_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}
// [off, off + len) lies inside [0, size).
static inline bool range_fits(uint64_t off, uint64_t len, uint64_t size) {
  return off <= size && len <= size - off;
}
