// HTML as the pages build it. Markup comes only from this program's string literals; every other
// text (and every text of an upload is hostile: signatures, function and thread names, app ids,
// versions, device names) goes in through escape(), which makes it safe both as element text and
// as a double-quoted attribute value. Pages quote every attribute with double quotes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace collector::html {

class Markup;
Markup escape(std::string_view text);

class Markup {
 public:
  Markup() = default;
  // A string literal of this program (implicit, so that format() and += read naturally).
  template <size_t N>
  Markup(const char (&literal)[N])
      : text_(literal, N - 1) {}  // NOLINT(google-explicit-constructor)

  Markup& operator+=(const Markup& other) {
    text_ += other.text_;
    return *this;
  }
  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  friend Markup escape(std::string_view text);
  friend Markup number(int64_t value);
  friend Markup fill(const Markup& pattern, const Markup* pieces, size_t count);
  static Markup trusted(std::string text) {
    Markup m;
    m.text_ = std::move(text);
    return m;
  }
  std::string text_;
};

// The text with & < > " ' as character references, control characters other than tab and
// newline as U+FFFD, and bytes that are not UTF-8 as U+FFFD.
Markup escape(std::string_view text);
Markup number(int64_t value);

// A text as one percent-encoded component of a URL (a query value), all but A-Z a-z 0-9 - . _ ~
// encoded; put into an attribute through format(), like every other text.
std::string url_component(std::string_view text);

Markup fill(const Markup& pattern, const Markup* pieces, size_t count);

template <typename T>
Markup piece(const T& value) {
  if constexpr (std::is_same_v<T, Markup>) {
    return value;
  } else if constexpr (std::is_integral_v<T>) {
    return number(static_cast<int64_t>(value));
  } else {
    return escape(std::string_view(value));
  }
}

// The pattern (literal markup) with each {} replaced by the next argument: Markup as it is,
// integers in decimal, every other text escaped. Too few arguments leave the rest of the {}
// empty; extra arguments are dropped.
template <typename... Args>
Markup format(const Markup& pattern, const Args&... args) {
  const Markup pieces[] = {Markup(), piece(args)...};
  return fill(pattern, pieces + 1, sizeof...(Args));
}

}  // namespace collector::html
