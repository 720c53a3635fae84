// The log tail section over rings laid out by hand: what a genuine ring gives (against the C
// library's printf of the platform's log line), and a table of forged rings that must give no
// line or well-formed lines.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/log_tail.h"
#include "record/tests/log_ring_builder.h"
#include "record/tests/record_fixtures.h"

namespace {

// Builds log rings as bytes, runs them through write_log_ring and compares the complete output, so
// an extra, missing or misplaced line fails as well as a wrong one. RingSpec lays out the bytes,
// section() returns what was written, and printf_line gives the expected line independently of the
// code under test. A slot counts when its even sequence 2t+2 names a ticket t that belongs in that
// slot and is below next_ticket; the forged rings break such rules one by one.
constexpr uint64_t T0 = 1709184600123ull;  // 2024-02-29 05:30:00.123 UTC
constexpr char HEAD[] = "--------- tail end of log main\n";

std::string section(const std::vector<uint8_t>& ring, int64_t utc_offset_s = 0) {
  Capture out;
  EXPECT_EQ(STATUS_OK, write_log_ring(ring.data(), ring.size(), utc_offset_s, out.fd));
  return out.text();
}

// The platform's line by the C library, for plain texts.
std::string printf_line(uint64_t time_ms, int64_t offset, int pid, int tid, char letter,
                        const std::string& tag, const std::string& message) {
  // The offset is added before gmtime_r, so the time zone of the machine running the test has no
  // say. T0 with -34200 (nine and a half hours west) is 20:00 on 28 February, with 19800 it is
  // 11:00 on the 29th.
  const time_t shifted = static_cast<time_t>(time_ms / 1000) + offset;
  struct tm tm;
  gmtime_r(&shifted, &tm);
  char text[2048];
  // The widths are minimums: a six-digit tid or a ten-letter tag makes the line longer and is not
  // cut.
  snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d.%03d %5d %5d %c %-8s: %s\n", tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(time_ms % 1000), pid, tid,
           letter, tag.c_str(), message.c_str());
  return text;
}

TEST(LogTail, GenuineRingInTicketOrder) {
  // A ring that went round: slot i holds the newest ticket of its residue.
  RingSpec ring;
  ring.slot_count = 4;
  ring.next_ticket = 10;
  // With four slots and next_ticket 10 the ring holds tickets 6 to 9, each in slot t % 4: 8 and 9
  // in slots 0 and 1, 6 and 7 in slots 2 and 3. The output must start at slot 2 and wrap. The "%"
  // and ": " in one message show that texts are not taken as a format or split.
  ring.slots = {ring_line(8, T0 + 8, 1234, 1240, 4, "net", "eight"),
                ring_line(9, T0 + 9, 1234, 1241, 6, "a-long-tag", "nine: 100% done"),
                ring_line(6, T0 + 6, 1234, 1234, 2, "", "six"),
                ring_line(7, T0 + 7, 99999, 123456, 5, "db", "")};
  // One offset on each side of UTC, neither a whole number of hours; the western one also moves
  // the date back a day.
  for (const int64_t offset : {0, 19800, -34200}) {
    SCOPED_TRACE(offset);
    const std::string expected =
        std::string(HEAD) + printf_line(T0 + 6, offset, 1234, 1234, 'V', "", "six") +
        printf_line(T0 + 7, offset, 99999, 123456, 'W', "db", "") +
        printf_line(T0 + 8, offset, 1234, 1240, 'I', "net", "eight") +
        printf_line(T0 + 9, offset, 1234, 1241, 'E', "a-long-tag", "nine: 100% done") + "\n";
    EXPECT_EQ(expected, section(ring.bytes(), offset));
  }
}

TEST(LogTail, LastFiftyOfAFullRing) {
  RingSpec ring;
  // That is 202, so the last 50 are tickets 152 to 201.
  ring.next_ticket = 64 * 3 + 10;  // three turns and ten lines
  for (uint64_t slot = 0; slot < 64; ++slot) {
    // Slots 0 to 9 were overwritten in the fourth turn and hold 192 to 201; the others still hold
    // 138 to 191 from the third. The expected lines therefore begin in slot 24 and run past slot
    // 63 back to slot 9.
    const uint64_t ticket = slot < 10 ? 64 * 3 + slot : 64 * 2 + slot;
    ring.slots.push_back(
        ring_line(ticket, T0 + ticket, 7, 8, 3, "t", "line " + std::to_string(ticket)));
  }
  std::string expected = HEAD;
  for (uint64_t ticket = ring.next_ticket - 50; ticket < ring.next_ticket; ++ticket) {
    expected += printf_line(T0 + ticket, 0, 7, 8, 'D', "t", "line " + std::to_string(ticket));
  }
  EXPECT_EQ(expected + "\n", section(ring.bytes()));
}

TEST(LogTail, EveryPriorityLetter) {
  RingSpec ring;
  // Indexed by priority: 2 to 8 have letters, and those on either side print "?".
  const char letters[] = "??VDIWEFS???";
  for (uint8_t p = 0; p < 12; ++p) {
    // The last slot takes 255 in place of 11, the largest value the one-byte field can hold.
    ring.slots.push_back(ring_line(p, T0, 1, 1, p == 11 ? 255 : p, "p", "m"));
  }
  ring.next_ticket = 12;
  std::string expected = HEAD;
  for (uint8_t p = 0; p < 12; ++p) expected += printf_line(T0, 0, 1, 1, letters[p], "p", "m");
  EXPECT_EQ(expected + "\n", section(ring.bytes()));
}

// Texts of the process are escaped as every other: a newline cannot start a line of its own.
TEST(LogTail, TextsAreEscaped) {
  RingSpec ring;
  ring.next_ticket = 1;
  // The expected text is spelled out because printf_line does not escape. Control bytes and 0x7f
  // become a backslash and three octal digits, while the two bytes of a UTF-8 letter pass
  // unchanged. The tag is padded by its escaped length: "a\012b" has six characters and gets two
  // blanks.
  ring.slots = {ring_line(0, T0, 5, 6, 4, "a\nb", "x\r\n*** *** ***\033[2J\x7f\xc3\xa9")};
  EXPECT_EQ(std::string(HEAD) +
                "02-29 05:30:00.123     5     6 I a\\012b  : "
                "x\\015\\012*** *** ***\\033[2J\\177\xc3\xa9\n\n",
            section(ring.bytes()));
}

// Forged rings: each gives nothing, or exactly the lines that the checks let through.
TEST(LogTail, ForgedRings) {
  const RingSlotSpec good = ring_line(0, T0, 10, 11, 4, "ok", "kept");
  const std::string good_line = printf_line(T0, 0, 10, 11, 'I', "ok", "kept");
  struct Case {
    const char* name;
    RingSpec ring;
    std::string expected;  // "" or the lines (HEAD and the last empty line are added)
    size_t cut = 0;        // bytes taken off the end of the ring
  };
  // Starts from a valid ring with one line and applies a single forgery, so an empty result can be
  // put down to that change.
  auto with = [&](auto forge) {
    RingSpec r;
    r.next_ticket = 1;
    r.slots = {good};
    forge(r);
    return r;
  };
  // These fill their fields of 32 and 448 bytes and leave no room for the NUL; the cases that drop
  // one character, giving 31 and 447, are the longest texts that fit.
  const std::string full_tag(32, 'T'), full_message(448, 'M');
  // The real_ fields keep the bytes laid out normally while the header lies: 65 claimed slots need
  // 33344 bytes, but only 32832 are there. Some sequences pass all checks but one. 2 * 64 + 3
  // halves to ticket 64, which does belong in slot 0, so only its being odd rejects it; 2 * 65 + 2
  // is even, but ticket 65 belongs in slot 1.
  const std::vector<Case> cases = {
      {"a genuine one-line ring", with([](RingSpec&) {}), good_line},
      {"wrong magic", with([](RingSpec& r) { r.magic ^= 1; }), ""},
      {"another version", with([](RingSpec& r) { r.version = 2; }), ""},
      {"slot count 0", with([](RingSpec& r) { r.slot_count = 0, r.real_slot_count = 64; }), ""},
      {"huge slot count",
       with([](RingSpec& r) { r.slot_count = 0xffffffff, r.real_slot_count = 64; }), ""},
      {"slot count past the bytes",
       with([](RingSpec& r) { r.slot_count = 65, r.real_slot_count = 64; }), ""},
      {"huge slot size",
       with([](RingSpec& r) { r.slot_size = 0xffffffff, r.real_slot_size = 512; }), ""},
      {"slot size that overflows with the count", with([](RingSpec& r) {
         // Twice 0x80000000 is 2^32, which is 0 in 32 bits: a size check done in that width would
         // accept this ring.
         r.slot_size = 0x80000000, r.slot_count = 2, r.real_slot_size = 512;
       }),
       ""},
      {"slot smaller than its fields",
       with([](RingSpec& r) { r.slot_size = 100, r.real_slot_size = 512; }), ""},
      {"huge tag field", with([](RingSpec& r) { r.tag_size = 0xfffffff0, r.real_tag_size = 32; }),
       ""},
      {"header size past the bytes", with([](RingSpec& r) { r.header_size = 0xffffffff; }), ""},
      {"header size below its fields", with([](RingSpec& r) { r.header_size = 16; }), ""},
      {"a ring cut short", with([](RingSpec&) {}), "", 100},
      {"only the header", with([](RingSpec&) {}), "", 64 * 512},
      {"a slot being written", with([](RingSpec& r) { r.slots[0].sequence = 1; }), ""},
      {"an odd sequence that names the slot's own ticket",
       with([](RingSpec& r) { r.slots[0].sequence = 2 * 64 + 3, r.next_ticket = 100; }), ""},
      {"never written", with([](RingSpec& r) { r.slots[0].sequence = 0; }), ""},
      {"a ticket not yet handed out", with([](RingSpec& r) { r.next_ticket = 0; }), ""},
      {"a ticket of another slot",
       with([](RingSpec& r) { r.slots[0].sequence = 2 * 65 + 2, r.next_ticket = 100; }), ""},
      {"the largest sequence",
       with([](RingSpec& r) { r.slots[0].sequence = UINT64_MAX - 1, r.next_ticket = UINT64_MAX; }),
       ""},
      {"a tag without its NUL", with([&](RingSpec& r) { r.slots[0].tag = full_tag; }), ""},
      {"a message without its NUL", with([&](RingSpec& r) { r.slots[0].message = full_message; }),
       ""},
      {"texts that just fit", with([&](RingSpec& r) {
         r.slots[0].tag = full_tag.substr(1), r.slots[0].message = full_message.substr(1);
       }),
       printf_line(T0, 0, 10, 11, 'I', full_tag.substr(1), full_message.substr(1))},
      {"a NUL inside a text ends it",
       with([](RingSpec& r) { r.slots[0].message = std::string("ab\0cd", 5); }),
       printf_line(T0, 0, 10, 11, 'I', "ok", "ab")},
      {"the largest time and negative ids", with([](RingSpec& r) {
         // Extremes that are odd but not invalid, so the line must still come: the time ends in
         // .615 and INT32_MIN takes eleven columns.
         r.slots[0].time_ms = UINT64_MAX, r.slots[0].pid = -5, r.slots[0].tid = INT32_MIN;
       }),
       printf_line(UINT64_MAX, 0, -5, INT32_MIN, 'I', "ok", "kept")},
      {"one good line among forged slots", with([&](RingSpec& r) {
         r.slot_count = 4, r.next_ticket = 7;
         // Only slot 0 is good. Sequence 11 is odd, so ticket 5 is still being written; slot 2
         // gets a tag without a NUL below; ticket 7 equals next_ticket and has not been handed
         // out. Bad slots must not take the good line with them.
         r.slots = {ring_line(4, T0, 1, 1, 4, "a", "four"),
                    RingSlotSpec{11, T0, 1, 1, 4, "b", "being written"},
                    ring_line(2, T0, 1, 1, 4, "c", "of slot 2, in slot 2"),
                    ring_line(7, T0, 1, 1, 4, "d", "ticket 7 not handed out")};
         r.slots[2].tag = full_tag;
       }),
       printf_line(T0, 0, 1, 1, 'I', "a", "four")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.ring.bytes();
    // Shortens the finished bytes and leaves the header's claims as they were; a cut of 64 * 512
    // leaves the 64 header bytes alone.
    bytes.resize(bytes.size() - c.cut);
    // With no line to show, the output must be wholly empty, without the head line or the closing
    // empty line.
    EXPECT_EQ(c.expected.empty() ? "" : std::string(HEAD) + c.expected + "\n", section(bytes));
  }
}

TEST(LogTail, NothingForNoBytes) {
  Capture out;
  // A null pointer with size 0 is a valid call that succeeds and writes nothing.
  EXPECT_EQ(STATUS_OK, write_log_ring(nullptr, 0, 0, out.fd));
  EXPECT_EQ("", out.text());
}

}  // namespace
