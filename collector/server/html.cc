/*
 * Turns text into markup and fills markup patterns. escape() puts its input through valid_text()
 * first and then replaces single characters; fill() copies a pattern and sets ready pieces into
 * its {} holes, so a value must have been escaped before it gets there. url_component() returns a
 * plain string, which format() still escapes on its way into a page.
 */
#include "server/html.h"

#include "store/text.h"

namespace collector::html {

Markup escape(std::string_view text) {
  const std::string valid = valid_text(text);
  std::string out;
  out.reserve(valid.size() + valid.size() / 8);
  for (const char c : valid) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\t':
      case '\n': out += c; break;
      // The cast matters: where char is signed, the bytes of a multi-byte UTF-8 character are
      // negative and would count as controls.
      default:
        // C0 controls, CR (the HTML parser would fold it) and DEL are no text of a page.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += "\xef\xbf\xbd";
        } else {
          out += c;
        }
    }
  }
  return Markup::trusted(std::move(out));
}

Markup number(int64_t value) { return Markup::trusted(std::to_string(value)); }

std::string url_component(std::string_view text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      // Byte 0xE9 becomes %E9.
      out += kDigits[u >> 4];
      out += kDigits[u & 15];
    }
  }
  return out;
}

Markup fill(const Markup& pattern, const Markup* pieces, size_t count) {
  const std::string& p = pattern.str();
  std::string out;
  size_t next = 0;
  size_t at = 0;
  for (size_t hole = p.find("{}"); hole != std::string::npos; hole = p.find("{}", at)) {
    out.append(p, at, hole - at);
    if (next < count) out += pieces[next++].str();
    // The search goes on in the pattern alone, so a {} inside a piece stays text.
    at = hole + 2;
  }
  out.append(p, at, std::string::npos);
  return Markup::trusted(std::move(out));
}

}  // namespace collector::html
