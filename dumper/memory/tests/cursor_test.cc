// The bounded byte cursor: where reads stop (the cursor's end, the source's end, the top of the
// 64-bit space), what each refusal reports, and that a refused read leaves the position alone.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/cursor.h"

namespace {

// A buffer source whose offset 0x10 holds the bytes and which ends right after them.
struct Bytes {
  // The struct keeps only the source: the malloc'd block is handed over to it and not touched
  // again here.
  MemorySource* source;
  explicit Bytes(const std::vector<uint8_t>& bytes) {
    uint8_t* data = static_cast<uint8_t*>(malloc(0x10 + bytes.size()));
    // Filler in front of the bytes makes a read from the wrong offset visible: 0xa5 differs from
    // what the tests expect, and as a LEB128 byte it has the continuation bit set.
    memset(data, 0xa5, 0x10);
    // An empty vector may return a null data(), which memcpy must not be given even for a length
    // of zero.
    if (!bytes.empty()) memcpy(data + 0x10, bytes.data(), bytes.size());
    source = buffer_memory_create(data, 0x10 + bytes.size());
  }
  ~Bytes() { memory_source_release(source); }
  // A copy would hold the same source pointer, and both destructors would release it.
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
};

TEST(Cursor, Leb128) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t end;  // the cursor's size from 0x10; CURSOR_NO_END: bounded by the source alone
    bool is_signed;
    StatusCode status;
    // Signed results are stored here as their two's complement bits, so one column serves both
    // decoders.
    uint64_t value;
    uint64_t advance;
  };
  const uint64_t none = CURSOR_NO_END;
  // Each byte adds seven bits, lowest first: e5 8e 26 is 0x65 + (0x0e << 7) + (0x26 << 14) = 101 +
  // 1792 + 622592 = 624485. In a signed value, bit 6 of the last byte is the sign: 80 7f gives
  // 16256, less 16384, so -128, while 3f has that bit clear and stays 63. The status tells which
  // bound stopped the read: STATUS_NO_DATA for the source, STATUS_BAD_FORMAT for the cursor's own
  // end.
  const Case cases[] = {
      {"one byte", {0x02}, none, false, 0, 2, 1},
      {"three bytes", {0xe5, 0x8e, 0x26}, none, false, 0, 624485, 3},
      {"signed -1", {0x7f}, none, true, 0, (uint64_t)-1, 1},
      {"signed -128", {0x80, 0x7f}, none, true, 0, (uint64_t)-128, 2},
      {"signed 63", {0x3f}, none, true, 0, 63, 1},
      {"ten bytes: the whole 64-bit range", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       none, false, 0, ~0ull, 10},
      {"INT64_MIN needs ten bytes; its sign bit is already bit 63",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, none, true, 0, 1ull << 63, 10},
      {"eleven bytes: the shift is taken modulo 64, so the 11th byte lands in bits 13..19",
       {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, none, false, 0,
       1 | (1ull << 6), 11},
      {"runs into the end of the source", {0x80, 0x80}, none, false, STATUS_NO_DATA, 0, 0},
      {"nothing to read", {}, none, true, STATUS_NO_DATA, 0, 0},
      {"runs past the cursor's end", {0x80, 0x80, 0x01}, 2, false, STATUS_BAD_FORMAT, 0, 0},
      {"ends exactly at the cursor's end", {0x80, 0x01, 0x01}, 2, false, 0, 128, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b(c.bytes);
    ByteCursor cursor = c.end == none ? cursor_from(b.source, 0x10) : cursor_over(b.source, 0x10, c.end);
    uint64_t value = 0;
    StatusCode status;
    if (c.is_signed) {
      int64_t s = 0;
      status = cursor_sleb128(&cursor, &s);
      value = (uint64_t)s;
    } else {
      status = cursor_uleb128(&cursor, &value);
    }
    EXPECT_EQ(status, c.status);
    if (status == STATUS_OK) {
      EXPECT_EQ(value, c.value);
    }
    // Checked for refusals too: after 80 80 the decoder has already gone through two bytes, yet
    // the position must be back at 0x10.
    EXPECT_EQ(cursor.position, 0x10 + c.advance);
  }
}

TEST(Cursor, FixedReadsStopAtTheEndOrTheSource) {
  struct Case {
    const char* name;
    // An absolute source offset, whereas size counts from it: start 0x10 with size 3 ends at 0x13.
    uint64_t start;
    uint64_t size;  // CURSOR_NO_END: a cursor from start without an end
    uint64_t count;
    StatusCode status;
  };
  // The source holds 0x10 filler bytes and then 1, 2, 3, 4.
  const Case cases[] = {
      {"inside", 0x10, 4, 4, 0},
      {"one byte past the end", 0x10, 3, 4, STATUS_BAD_FORMAT},
      {"past the source, inside the end", 0x10, 8, 5, STATUS_NO_DATA},
      {"past the source without an end", 0x10, CURSOR_NO_END, 5, STATUS_NO_DATA},
      {"an end that wraps is cut at the top", 0x10, ~0ull, 4, 0},
      {"at the top of the space", ~0ull - 1, CURSOR_NO_END, 2, STATUS_NO_DATA},
      {"empty cursor", 0x14, 0, 1, STATUS_BAD_FORMAT},
      {"zero bytes at the end", 0x14, 0, 0, 0},
  };
  // The source ends at 0x14. A cursor of size 3 therefore refuses a fourth byte that the source
  // does have, and one of size 8 lets five bytes through its own check, only for the source to
  // come up short.
  Bytes b({1, 2, 3, 4});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteCursor cursor =
        c.size == CURSOR_NO_END ? cursor_from(b.source, c.start) : cursor_over(b.source, c.start, c.size);
    uint8_t out[8] = {};
    EXPECT_EQ(cursor_read(&cursor, out, c.count), c.status);
    // Fixed reads are all or nothing: even when four of the five bytes wanted exist, the position
    // stays at start.
    EXPECT_EQ(cursor.position, c.start + (c.status == 0 ? c.count : 0));
  }
}

TEST(Cursor, ValuesAreLittleEndian) {
  Bytes b({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f});
  // The widths 1 + 2 + 4 + 8 use up the 15 bytes exactly, and the leading single byte puts the
  // wider reads at the odd offsets 0x11, 0x13 and 0x17.
  ByteCursor cursor = cursor_over(b.source, 0x10, 15);
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  // ASSERT, because each read starts where the one before it stopped; after a failure the later
  // values would mean nothing.
  ASSERT_EQ(cursor_u8(&cursor, &u8), 0);
  ASSERT_EQ(cursor_u16(&cursor, &u16), 0);
  ASSERT_EQ(cursor_u32(&cursor, &u32), 0);
  ASSERT_EQ(cursor_u64(&cursor, &u64), 0);
  EXPECT_EQ(u8, 0x01);
  EXPECT_EQ(u16, 0x0302);
  EXPECT_EQ(u32, 0x07060504u);
  EXPECT_EQ(u64, 0x0f0e0d0c0b0a0908ull);
  // Cursor and source both end at 0x1f here, and the cursor's end is the one reported.
  EXPECT_EQ(cursor_u8(&cursor, &u8), STATUS_BAD_FORMAT);
  EXPECT_EQ(u8, 0x01);  // a refused read stores nothing
}

TEST(Cursor, ReadSomeTakesWhatTheEndAndTheSourceAllow) {
  Bytes b({1, 2, 3, 4, 5, 6});
  uint8_t out[8] = {};
  // This end, 0x14, lies two bytes before the source's, so the cursor is what cuts the read to 4;
  // for the open cursor below, the source does, at 0x16.
  ByteCursor bounded = cursor_over(b.source, 0x10, 4);
  EXPECT_EQ(cursor_read_some(&bounded, out, 8), 4u);
  EXPECT_EQ(bounded.position, 0x14u);
  EXPECT_EQ(cursor_read_some(&bounded, out, 8), 0u);
  ByteCursor open = cursor_from(b.source, 0x12);
  EXPECT_EQ(cursor_read_some(&open, out, 8), 4u);
  // The bounded read left 1 in this slot, so 3 proves that the second read stored its own bytes
  // from offset 0x12.
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(open.position, 0x16u);
}

TEST(Cursor, SeekSkipAndLimitStayInside) {
  Bytes b({1, 2, 3, 4, 5, 6, 7, 8});
  ByteCursor cursor = cursor_over(b.source, 0x10, 8);
  EXPECT_EQ(cursor_skip(&cursor, 9), STATUS_BAD_FORMAT);
  EXPECT_EQ(cursor.position, 0x10u);
  EXPECT_EQ(cursor_skip(&cursor, 2), 0);
  // The limit counts from the position, not the start: at 0x12 six bytes are left, so 7 is refused
  // and 3 moves the end to 0x15.
  EXPECT_EQ(cursor_limit(&cursor, 7), STATUS_BAD_FORMAT);  // would widen past the end
  EXPECT_EQ(cursor.end, 0x18u);
  EXPECT_EQ(cursor_limit(&cursor, 3), 0);
  EXPECT_EQ(cursor.end, 0x15u);
  EXPECT_EQ(cursor_left(&cursor), 3u);
  // Offset 0x16 was inside the original end of 0x18; once narrowed, the cursor no longer reaches
  // it.
  EXPECT_EQ(cursor_seek(&cursor, 0x16), STATUS_BAD_FORMAT);
  EXPECT_EQ(cursor_seek(&cursor, 0x15), 0);  // the end itself: nothing left to read
  EXPECT_EQ(cursor_left(&cursor), 0u);
  uint8_t byte = 0;
  EXPECT_EQ(cursor_u8(&cursor, &byte), STATUS_BAD_FORMAT);
  // Added to position 0x15 this count wraps to 0x14, which looks like it is inside the end, so the
  // count has to be compared with what is left instead of the sum with the end.
  EXPECT_EQ(cursor_skip(&cursor, ~0ull), STATUS_BAD_FORMAT);
}

TEST(Cursor, Strings) {
  struct Case {
    const char* name;
    // Built with an explicit length, since a plain literal would be cut at its first NUL.
    std::string bytes;  // from offset 0x10; the source ends after them
    uint64_t size;      // of the cursor
    uint64_t buffer;
    StatusCode status;
    const char* text;
  };
  // Running out of cursor or of buffer before a NUL both give STATUS_NO_SPACE, unlike the fixed
  // reads, which report STATUS_BAD_FORMAT at the cursor's end. The buffer must have room for the
  // NUL as well, so one byte is just enough for an empty string.
  const Case cases[] = {
      {"terminated inside", std::string("abc\0def", 7), 7, 16, 0, "abc"},
      {"empty string", std::string("\0x", 2), 2, 16, 0, ""},
      {"the NUL is the last byte before the end", std::string("abc\0", 4), 4, 16, 0, "abc"},
      {"no NUL before the end", std::string("abc\0", 4), 3, 16, STATUS_NO_SPACE, nullptr},
      {"no NUL within the buffer", std::string("abcdef\0", 7), 7, 4, STATUS_NO_SPACE, nullptr},
      {"a buffer of one on an empty string", std::string("\0", 1), 1, 1, 0, ""},
      {"the source ends first", std::string("abc", 3), 8, 16, STATUS_NO_DATA, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
    ByteCursor cursor = cursor_over(b.source, 0x10, c.size);
    // As large as the largest buffer value in the table; a case with a bigger one needs this
    // raised too.
    char buffer[16];
    EXPECT_EQ(cursor_string(&cursor, buffer, c.buffer), c.status);
    if (c.status == 0) {
      EXPECT_STREQ(buffer, c.text);
      // The NUL is consumed with the text: "abc" leaves the cursor at 0x14, ready for whatever
      // follows.
      EXPECT_EQ(cursor.position, 0x10 + strlen(c.text) + 1);
    } else {
      EXPECT_EQ(cursor.position, 0x10u);
    }
  }
}

}  // namespace
