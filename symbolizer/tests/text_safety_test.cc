// Text of others on our own lines: no line ends or terminal controls, valid JSON strings.
#include "report/text_safety.h"

#include <gtest/gtest.h>

namespace symbolizer {
namespace {

TEST(TextSafety, PrintableHidesControlCharacters) {
  EXPECT_EQ(printable("f\n    #00 pc 0000  /forged\x1b[2J\x7f"), "f?    #00 pc 0000  /forged?[2J?");
  EXPECT_EQ(printable("ns::f<\xc3\xa9>()"), "ns::f<\xc3\xa9>()");
}

TEST(TextSafety, JsonStringsAreEscapedAndValidUtf8) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\t\x01", "\"\\u000a\\u0009\\u0001\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xff", "\"\\ufffd\""},
      {"\xc3", "\"\\ufffd\""},                        // cut sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json_string(c.in), c.out);
  }
}

}  // namespace
}  // namespace symbolizer
