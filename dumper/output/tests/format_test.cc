// The formatter against libc where the two must agree, and on its own deliberate differences.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "output/output.h"

namespace {

// Tests the formatter behind safe_format and safe_vformat on its text, its returned length and the
// bytes it leaves alone. A table row pairs a format with one tagged Arg, and ours() and libc()
// unpack that Arg into a real variadic call, both through run(), which supplies a guarded buffer.
// Rows in kAgree are compared with snprintf at each buffer size around the full length, while rows
// in kOwn carry their expected text. The remaining tests call the formatter directly for mixed
// conversions, tiny buffers, huge widths and a null format.
struct Arg {
  enum Kind { NONE, INT, LONG, STR, PTR } kind;
  int64_t number;
  const char* text;
};
Arg none() { return {Arg::NONE, 0, nullptr}; }
// Unsigned values in the tables are narrowed to int here and keep their bits: 3000000000u is
// stored as -1294967296, and %u prints it as 3000000000 again.
Arg i32(int v) { return {Arg::INT, v, nullptr}; }
Arg i64(int64_t v) { return {Arg::LONG, v, nullptr}; }
Arg str(const char* s) { return {Arg::STR, 0, s}; }
Arg ptr(uintptr_t v) { return {Arg::PTR, (int64_t)v, nullptr}; }

// Runs one formatter over a buffer of the given size with a sentinel past its end; "size" bytes are the
// only ones it may touch.
template <typename F>
std::string run(F&& format_fn, size_t size, int64_t* total) {
  // Must stay larger than any size passed in (2048 at most here), or no sentinel bytes are left to
  // check.
  char buffer[2200];
  memset(buffer, '#', sizeof buffer);
  *total = format_fn(buffer, size);
  for (size_t i = size; i < sizeof buffer; ++i) {
    if (buffer[i] != '#') ADD_FAILURE() << "byte " << i << " written past size " << size;
  }
  // With size 0 not even a terminator may be written, so there is no string to read; the marker
  // makes both formatters compare equal.
  if (size == 0) return "<untouched>";
  // The bounded length keeps a result without a terminator from being read past size; it comes
  // back size bytes long and so differs from a terminated one.
  return std::string(buffer, strnlen(buffer, size));
}

std::string ours(const char* format, const Arg& a, size_t size, int64_t* total) {
  return run(
      [&](char* b, size_t n) -> int64_t {
        // A variadic argument must have the type its conversion reads, so the kind picks the cast.
        // The h and hh rows pass an int too, as promotion would make it: %hhd with 200 prints -56.
        switch (a.kind) {
          // The 0 is a spare argument that no conversion in a NONE row takes.
          case Arg::NONE: return safe_format(b, n, format, 0);
          case Arg::INT: return safe_format(b, n, format, (int)a.number);
          case Arg::LONG: return safe_format(b, n, format, (long)a.number);
          case Arg::STR: return safe_format(b, n, format, a.text);
          case Arg::PTR: return safe_format(b, n, format, (void*)(uintptr_t)a.number);
        }
        return -1;
      },
      size, total);
}

// Must unpack each kind exactly as ours() does, otherwise a difference could come from the
// argument and not from the formatter.
std::string libc(const char* format, const Arg& a, size_t size, int64_t* total) {
  return run(
      [&](char* b, size_t n) -> int64_t {
        switch (a.kind) {
          case Arg::NONE: return snprintf(b, n, format, 0);
          case Arg::INT: return snprintf(b, n, format, (int)a.number);
          case Arg::LONG: return snprintf(b, n, format, (long)a.number);
          case Arg::STR: return snprintf(b, n, format, a.text);
          case Arg::PTR: return snprintf(b, n, format, (void*)(uintptr_t)a.number);
        }
        return -1;
      },
      size, total);
}

struct AgreeCase {
  const char* format;
  Arg arg;
};

// Formats where the dumper's output must be exactly libc's, also when cut at any buffer size.
const AgreeCase kAgree[] = {
    {"plain text", none()},
    {"", none()},
    {"%%", none()},
    {"a%%b%%", none()},
    {"%d", i32(0)},
    {"%d", i32(42)},
    {"%d", i32(-1)},
    {"%d", i32(INT_MAX)},
    {"%d", i32(INT_MIN)},
    {"%i", i32(-12345)},
    {"%u", i32(-1)},
    {"%u", i32(3000000000u)},
    {"%x", i32(0xdeadbeef)},
    {"%X", i32(0xdeadbeef)},
    {"%o", i32(8)},
    {"%o", i32(0)},
    {"%5d", i32(42)},
    {"%-5d|", i32(42)},
    {"%05d", i32(42)},
    {"%2d", i32(12345)},
    {"%ld", i64(INT64_MIN)},
    {"%ld", i64(INT64_MAX)},
    {"%lu", i64(-1)},
    {"%lld", i64(-9000000000LL)},
    {"%llx", i64(0x123456789abcdefLL)},
    {"%lo", i64(INT64_MAX)},
    {"%016lx", i64(0x1234)},
    {"%16lx", i64(0x1234)},
    {"%-16lx|", i64(0x1234)},
    {"%016lx", i64(-1)},
    {"%zu", i64(123456789012LL)},
    {"%zx", i64(0xabcdef)},
    {"%td", i64(-77)},
    {"%hhd", i32(200)},
    {"%hhu", i32(0x1ff)},
    {"%hhx", i32(0x1ff)},
    {"%hd", i32(-40000)},
    {"%hu", i32(0x12345)},
    {"%hx", i32(0x12345)},
    {"%s", str("")},
    {"%s", str("abc")},
    {"[%10s]", str("abc")},
    {"[%-10s]", str("abc")},
    {"[%2s]", str("abcdef")},
    {"%c", i32('A')},
    {"[%3c]", i32('z')},
    {"[%-3c]", i32('z')},
    {"%c", i32(0x141)},
};

TEST(SafeFormat, AgreesWithSnprintfAtEverySize) {
  for (const AgreeCase& c : kAgree) {
    int64_t want_total = 0;
    std::string full = libc(c.format, c.arg, 2048, &want_total);
    // Runs from an untouched buffer through every cut to the first size that fits text and
    // terminator, plus one more. For "%d" with 42 the total is 2, so sizes 0 to 4 are tried.
    for (size_t size = 0; size <= (size_t)want_total + 2; ++size) {
      int64_t got_total = 0, libc_total = 0;
      std::string got = ours(c.format, c.arg, size, &got_total);
      std::string want = libc(c.format, c.arg, size, &libc_total);
      EXPECT_EQ(want, got) << "format \"" << c.format << "\" size " << size;
      // The total is the uncut length at every size, so it must match even where the text was cut.
      EXPECT_EQ(libc_total, got_total) << "format \"" << c.format << "\" size " << size;
    }
  }
}

TEST(SafeFormat, SeveralConversionsAgreeWithSnprintf) {
  char want[256], got[256];
  // The full line is 62 bytes long, so sizes up to 62 cut it somewhere, in literals, padding and
  // arguments alike, and from 63 on it fits.
  for (size_t size = 0; size < sizeof want; ++size) {
    memset(want, '#', sizeof want);
    memset(got, '#', sizeof got);
    int w = snprintf(want, size, "    #%02zu pc %016lx  %s (%s+%lu)\n", (size_t)3, 0x1234ul,
                     "/system/lib64/libc.so", "abort", 12ul);
    int64_t g = safe_format(got, size, "    #%02zu pc %016lx  %s (%s+%lu)\n", (size_t)3, 0x1234ul,
                            "/system/lib64/libc.so", "abort", 12ul);
    ASSERT_EQ(w, g);
    // Compares the whole arrays, so bytes after the terminator must also be left as snprintf
    // leaves them.
    ASSERT_EQ(0, memcmp(want, got, sizeof want)) << "size " << size;
  }
}

struct OwnCase {
  const char* format;
  Arg arg;
  const char* expected;
  int64_t expected_total;  // -1: the length of expected
};

// Where the dumper deliberately differs from libc, or where libc has no defined answer.
const OwnCase kOwn[] = {
    {"%p", ptr(0), "0x0", -1},
    {"%p", ptr(0x7f00), "0x7f00", -1},
    {"%p", ptr(UINTPTR_MAX), "0xffffffffffffffff", -1},
    {"%s", str(nullptr), "(null)", -1},
    {"%5%", none(), "    %", -1},
    {"%-3%|", none(), "%  |", -1},
    {"%05d", i32(-42), "00-42", -1},
    {"%o", i32(-8), "-10", -1},
    {"%lo", i64(INT64_MIN), "-1000000000000000000000", -1},
    {"[%c]", i32(0), "[]", -1},
    {"[%3c]", i32(0x100), "[   ]", -1},
    // A sign flag or a precision ends the output after the argument was taken.
    {"a%+db", i32(1), "a", 1},
    {"a% db", i32(1), "a", 1},
    {"x%.3sy", str("abc"), "x", 1},
    {"x%.dy", i32(5), "x", 1},
    {"x%+%y", none(), "x", 1},
    // Anything outside the subset stops the output.
    {"x%*dy", i32(3), "x", 1},
    {"x%fy", none(), "x", 1},
    {"x%ny", none(), "x", 1},
    {"x%#xy", i32(1), "x", 1},
    {"x%jdy", i32(1), "x", 1},
    {"x%Lxy", i32(1), "x", 1},
    {"x%qdy", i32(1), "x", 1},
    {"x%5", none(), "x", 1},
    {"x%5.", none(), "x", 1},
    {"x%l", none(), "x", 1},
    // A format that ends right after the '%' (and its flags) prints that '%'.
    {"abc%", none(), "abc%", 4},
    {"abc%-0", none(), "abc%", 4},
    {"%", none(), "%", 1},
};

TEST(SafeFormat, OwnRules) {
  for (const OwnCase& c : kOwn) {
    int64_t total = 0;
    std::string got = ours(c.format, c.arg, 256, &total);
    EXPECT_EQ(c.expected, got) << "format \"" << c.format << "\"";
    // Size 256 cuts none of these rows, so the total equals the length of the text: "-10" gives 3.
    int64_t want_total = c.expected_total >= 0 ? c.expected_total : (int64_t)strlen(c.expected);
    EXPECT_EQ(want_total, total) << "format \"" << c.format << "\"";
  }
}

TEST(SafeFormat, SmallBuffers) {
  char buffer[16];
  memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(10, safe_format(buffer, 0, "abcdefghij"));
  EXPECT_EQ('#', buffer[0]);
  EXPECT_EQ(10, safe_format(buffer, 1, "abcdefghij"));
  EXPECT_EQ('\0', buffer[0]);
  EXPECT_EQ('#', buffer[1]);
  // The cut falls inside the argument: three literal bytes, four of "defghij", then the terminator
  // in byte 7.
  EXPECT_EQ(10, safe_format(buffer, 8, "abc%s", "defghij"));
  EXPECT_STREQ("abcdefg", buffer);
  EXPECT_EQ('#', buffer[8]);
}

TEST(SafeFormat, HugeWidthIsCutNotHungOrOverflowed) {
  char buffer[64];
  // The total counts the full width although only 63 spaces and a terminator fit; the digit lies
  // far beyond the cut.
  EXPECT_EQ(2000000000, safe_format(buffer, sizeof buffer, "%2000000000d", 7));
  EXPECT_EQ(std::string(63, ' '), buffer);
  // A width past the 32-bit range saturates rather than wrapping negative.
  // Through a variable so that the compiler's own format check does not reject the width.
  const char* volatile huge = "%-99999999999999d|";
  // The saturated width is INT32_MAX and the '|' adds one, giving 2147483648. The cast comes
  // before the addition because that sum overflows an int.
  EXPECT_EQ((int64_t)INT32_MAX + 1, safe_format(buffer, sizeof buffer, huge, 7));
  EXPECT_EQ('7', buffer[0]);
}

// Turns a plain call into the va_list that safe_vformat takes, which lets the null format reach it
// directly.
int64_t format_v(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int64_t total = safe_vformat(buffer, size, format, args);
  va_end(args);
  return total;
}

TEST(SafeFormat, NullFormatIsEmpty) {
  // Starts non-empty, so the empty string checked below proves that a terminator was written.
  char buffer[4] = "xyz";
  EXPECT_EQ(0, format_v(buffer, sizeof buffer, nullptr));
  EXPECT_STREQ("", buffer);
}

}  // namespace
