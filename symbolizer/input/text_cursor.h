// A read position in one line of untrusted text. Every consumer goes through it, so no caller
// indexes past the end of a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace symbolizer {

class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  size_t position() const { return pos_; }
  std::string_view rest() const { return text_.substr(pos_); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  // Consumes literal when the text continues with it.
  bool eat(std::string_view literal) {
    if (rest().substr(0, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
  }
  size_t skip_spaces() {
    return skip_while([](char c) { return c == ' '; });
  }

  // A decimal number, optionally signed; nothing is consumed on failure or overflow.
  std::optional<int64_t> decimal() {
    const size_t start = pos_;
    const bool negative = eat("-");
    const size_t digits = pos_;
    uint64_t value = 0;
    while (!at_end() && is_digit(peek())) {
      const uint64_t digit = static_cast<uint64_t>(peek() - '0');
      if (value > (UINT64_MAX - digit) / 10 || value * 10 + digit > uint64_t{INT64_MAX}) break;
      value = value * 10 + digit;
      ++pos_;
    }
    if (pos_ == digits || (!at_end() && is_digit(peek()))) {
      pos_ = start;
      return std::nullopt;
    }
    const int64_t signed_value = static_cast<int64_t>(value);
    return negative ? -signed_value : signed_value;
  }

  // Up to 16 hex digits (a 64-bit value); nothing is consumed when there are none or more.
  std::optional<uint64_t> hex64() {
    const size_t start = pos_;
    uint64_t value = 0;
    while (!at_end() && hex_value(peek()) >= 0) {
      if (pos_ - start == 16) {
        pos_ = start;
        return std::nullopt;
      }
      value = value << 4 | static_cast<uint64_t>(hex_value(peek()));
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return value;
  }

  // The text up to (not including) the first occurrence of stop; everything left when absent.
  std::string_view until(std::string_view stop) {
    const size_t found = text_.find(stop, pos_);
    const size_t end = found == std::string_view::npos ? text_.size() : found;
    std::string_view part = text_.substr(pos_, end - pos_);
    pos_ = end;
    return part;
  }

  template <typename Predicate>
  size_t skip_while(Predicate predicate) {
    const size_t start = pos_;
    while (!at_end() && predicate(peek())) ++pos_;
    return pos_ - start;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace symbolizer
