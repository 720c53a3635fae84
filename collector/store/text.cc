/*
 * Turns raw bytes into forms the database can store: digests as raw bytes, tokens as hex digits,
 * uploaded text as valid UTF-8. No function keeps state between calls, so their order does not
 * matter. A failing hash or random source throws, so no caller goes on with a partial digest or
 * token; bad text is repaired instead of refused.
 */
#include "store/text.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace collector {

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  // The length goes along because a digest may hold zero bytes, which would end a C string early.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string to_hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a negative char would give a negative index; 0xe9 gives 14 and 9, so "e9".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string random_token() {
  unsigned char raw[32];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all 32 are filled.
  while (got < sizeof raw) {
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("getrandom failed");
    got += static_cast<size_t>(n);
  }
  return to_hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

namespace {

// Length of the valid UTF-8 sequence at text[i] (overlong forms, surrogates and code points past
// U+10FFFF are not valid), or 0.
size_t sequence_length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t code, minimum;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1f, minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0f, minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // is not read past it.
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code = code << 6 | (byte(i + k) & 0x3f);
  }
  // The bytes e0 80 80 decode to 0, below the minimum 0x800; ed a0 80 gives the surrogate 0xd800.
  if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

std::string valid_text(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Runs of ASCII other than NUL, most of any text, in one piece.
    size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) - 1u < 0x7fu) ++run;
    // In the loop above, NUL minus 1u wraps to the largest unsigned value, so one comparison stops
    // at both NUL and bytes from 0x80 up.
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    const size_t length = text[i] == '\0' ? 0 : sequence_length(text, i);
    if (length == 0) {
      out += kReplacement;
      // Only one byte is skipped, so a valid character right after a stray lead byte is kept.
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace collector
