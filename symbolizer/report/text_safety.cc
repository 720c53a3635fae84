/*
 * Rewrites foreign text for output byte by byte: printable() keeps the length, while json_string()
 * escapes and checks UTF-8.
 */
#include "report/text_safety.h"

#include "symbols/diagnostics.h"

#include <cstdint>
#include <cstdio>

namespace symbolizer {

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // As a signed char, bytes from 0x80 up would be negative and pass for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      ++i;
    } else if (const size_t length = utf8_length(text, i); length != 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      // Only one byte is skipped, so two bad bytes give two replacements.
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
  return out;
}

}  // namespace symbolizer
