// Small helpers for texts that come from uploads and go into the database or out as JSON.
#pragma once

#include <string>
#include <string_view>

namespace collector {

// SHA-256 of data, 32 raw bytes.
std::string sha256(std::string_view data);
std::string to_hex(std::string_view bytes);
// A new secret: 32 random bytes from the kernel, as 64 hex digits.
std::string random_token();

// The text as valid UTF-8 without NUL bytes, as PostgreSQL's text type needs it: every byte that
// is not part of a valid sequence, and every NUL, becomes U+FFFD. Valid text is returned unchanged.
std::string valid_text(std::string_view text);

}  // namespace collector
