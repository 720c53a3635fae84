// The escaping of text that comes from the crashed process: control bytes as octal escapes, all else
// as it is, and cuts that never split an escape.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "output/output.h"
#include "output/tests/hostile_text.h"

namespace {

// Escapes into a buffer of size bytes with a sentinel past it; returns the text and checks the length.
std::string escaped(const std::string& text, size_t size) {
  char buffer[256];
  memset(buffer, '#', sizeof buffer);
  const size_t length = escape_text(buffer, size, text.c_str());
  for (size_t i = size; i < sizeof buffer; ++i) {
    if (buffer[i] != '#') ADD_FAILURE() << "byte " << i << " written past size " << size;
  }
  if (size == 0) {
    EXPECT_EQ(length, 0u);
    return "<untouched>";
  }
  EXPECT_EQ(buffer[length], '\0');
  EXPECT_EQ(length, strlen(buffer));
  return std::string(buffer, length);
}

TEST(EscapeText, ControlBytesBecomeOctalEscapes) {
  const struct {
    const char* what;
    std::string text;
    const char* expected;
  } cases[] = {
      {"plain text is unchanged", "/system/lib64/libc.so", "/system/lib64/libc.so"},
      {"empty", "", ""},
      {"newline as the kernel writes it in maps", "a\nb", "a\\012b"},
      {"forged lines", HOSTILE_TEXT, HOSTILE_SHOWN},
      {"the lowest control byte", "\x01", "\\001"},
      {"tab, carriage return, escape", "\t\r\x1b[2J", "\\011\\015\\033[2J"},
      {"the highest control byte and DEL", "\x1f\x7f", "\\037\\177"},
      {"a blank is no control byte", "a b", "a b"},
      {"backslashes stay as they are", "C:\\dir\\012", "C:\\dir\\012"},
      {"bytes from 0x80 up stay (UTF-8)", "caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.text, 200), c.expected) << c.what;
  }
}

TEST(EscapeText, CutsAtTheBufferWithoutSplittingAnEscape) {
  const struct {
    std::string text;
    size_t size;
    const char* expected;
  } cases[] = {
      {"abcdef", 4, "abc"},
      {"ab\ncd", 7, "ab\\012"},   // the escape just fits
      {"ab\ncd", 6, "ab"},        // it does not: nothing of it, nor anything after it
      {"ab\ncd", 3, "ab"},
      {"\n", 4, ""},
      {"\n", 5, "\\012"},
      {"x", 1, ""},
      {"x", 0, "<untouched>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.text, c.size), c.expected) << "size " << c.size;
  }
}

// A control byte or DEL at every place of a longer text and every cut of it, against escaping one
// byte at a time: plain bytes go eight at a time, so that the places and cuts around each group
// of eight are where a fault would show.
TEST(EscapeText, EveryPlaceAndCutAsOneByteAtATime) {
  const auto one_at_a_time = [](const std::string& text, size_t size) {
    std::string out;
    for (unsigned char c : text) {
      const bool control = (c >= 0x01 && c <= 0x1f) || c == 0x7f;
      const size_t need = control ? 4 : 1;
      if (size - 1 - out.size() < need) break;
      if (!control) {
        out += static_cast<char>(c);
        continue;
      }
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
    return out;
  };
  for (unsigned char odd : {0x01, 0x0a, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff}) {
    for (size_t at = 0; at < 20; ++at) {
      std::string text = "/data/app/base.apk!lib.so";
      text[at] = static_cast<char>(odd);
      for (size_t size = 1; size <= 40; ++size) {
        SCOPED_TRACE(testing::Message() << "byte " << int{odd} << " at " << at << " size " << size);
        EXPECT_EQ(escaped(text, size), one_at_a_time(text, size));
      }
    }
  }
}

TEST(EscapeText, NullTextIsEmpty) {
  char buffer[8] = "xyz";
  EXPECT_EQ(escape_text(buffer, sizeof buffer, nullptr), 0u);
  EXPECT_STREQ(buffer, "");
}

}  // namespace
