// Test data in the byte order of the formats the dumper reads: a byte string that grows at its end,
// and stores into bytes already laid out. Shared by the tests of every folder.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Bytes as lowercase hex digits, two a byte, as the tombstone writes build ids and digests.
inline std::string hex_text(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The n low bytes of value into b[at, at + n), least significant first.
inline void put_le(std::vector<uint8_t>& b, size_t at, uint64_t value, size_t n) {
  for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

struct ByteWriter {
  std::vector<uint8_t> b;

  ByteWriter& u8(uint64_t v) { return le(v, 1); }
  ByteWriter& le(uint64_t v, size_t n) {
    b.resize(b.size() + n);
    put_le(b, b.size() - n, v, n);
    return *this;
  }
  ByteWriter& u16(uint64_t v) { return le(v, 2); }
  ByteWriter& u32(uint64_t v) { return le(v, 4); }
  ByteWriter& u64(uint64_t v) { return le(v, 8); }
  ByteWriter& uleb(uint64_t v) {
    do {
      uint8_t byte = v & 0x7f;
      v >>= 7;
      b.push_back(byte | (v != 0 ? 0x80 : 0));
    } while (v != 0);
    return *this;
  }
  ByteWriter& sleb(int64_t v) {
    for (;;) {
      uint8_t byte = v & 0x7f;
      v >>= 7;
      bool done = (v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40));
      b.push_back(byte | (done ? 0 : 0x80));
      if (done) return *this;
    }
  }
  ByteWriter& bytes(const std::vector<uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  // The text and its terminating NUL.
  ByteWriter& str(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
  }
  void put(size_t at, uint64_t v, size_t n) { put_le(b, at, v, n); }
  size_t size() const { return b.size(); }
};
