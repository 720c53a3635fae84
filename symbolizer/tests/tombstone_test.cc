// The tombstone reader: frame lines, the capture prefix, threads, the build-id list, archives.
#include "input/tombstone.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace symbolizer {
namespace {

// The lines with their ends, one after the other: the input again.
std::string rejoined(const Capture& capture) {
  std::string text;
  // The line and its end are stored apart, so joining them by index gives the input back only if
  // the reader dropped, changed or added no byte. The limit tests rely on this for text that is
  // not read as part of a crash.
  for (size_t i = 0; i < capture.lines.size(); ++i)
    text += std::string(capture.line(i)) + std::string(capture.line_end(i));
  return text;
}

// One line and what parse_frame_line makes of it. The fields after ok count only when ok is true.
// The location is the text as written: an archive's "!libfoo.so" is still in it, as splitting
// needs the build-id list.
struct FrameCase {
  const char* description;
  const char* line;
  bool ok;
  unsigned number;
  uint64_t pc;
  const char* location;
  const char* function;
  uint64_t offset;
};

TEST(TombstoneFrameLine, ReadsEveryFormTheDumperWrites) {
  // Several cases fix a border of the grammar. "(deleted)" alone belongs to the path, but in
  // "(deleted) (g+8)" the last group is the function. "(a+b)" keeps its whole text as the name
  // with offset 0, because b is no decimal number. The pc 00000000000000001234 has 20 digits and
  // is refused although its value, 0x1234, would fit: the digits count, not the value.
  const FrameCase cases[] = {
      {"function with offset", "    #00 pc 0000000000001234  /system/lib64/libfoo.so (do_it+12)",
       true, 0, 0x1234, "/system/lib64/libfoo.so", "do_it", 12},
      {"function at its start", "    #03 pc 00000000000000a0  /a/b (start)", true, 3, 0xa0, "/a/b",
       "start", 0},
      {"no function", "    #09 pc 000000000002777c  /usr/lib/aarch64-linux-gnu/libc.so.6", true, 9,
       0x2777c, "/usr/lib/aarch64-linux-gnu/libc.so.6", "", 0},
      {"unknown location", "    #01 pc 0000000000000000  <unknown>", true, 1, 0, "<unknown>", "",
       0},
      {"anonymous memory", "    #02 pc 0000ffff8a7c1010  <anonymous:0000ffff8a7c1000>", true, 2,
       0xffff8a7c1010, "<anonymous:0000ffff8a7c1000>", "", 0},
      {"library in an archive", "    #00 pc 0000000000000660  /data/app/x/base.apk!libfoo.so (f+4)",
       true, 0, 0x660, "/data/app/x/base.apk!libfoo.so", "f", 4},
      {"deleted file is part of the location", "    #00 pc 0000000000000660  /tmp/x.so (deleted)",
       true, 0, 0x660, "/tmp/x.so (deleted)", "", 0},
      {"deleted file with a function", "    #00 pc 0000000000000660  /tmp/x.so (deleted) (g+8)",
       true, 0, 0x660, "/tmp/x.so (deleted)", "g", 8},
      {"parentheses inside the function part",
       "    #04 pc 0000000000000010  /l.so (operator()(int) const+8)", true, 4, 0x10, "/l.so",
       "operator()(int) const", 8},
      {"offset that is not a number stays in the name", "    #04 pc 0000000000000010  /l.so (a+b)",
       true, 4, 0x10, "/l.so", "a+b", 0},
      {"path with blanks", "    #05 pc 0000000000000010  /data/my app/lib.so (f+1)", true, 5, 0x10,
       "/data/my app/lib.so", "f", 1},
      {"stack line is not a frame", "    #00  0000ffffc1835b80  0000ffffc1835b90  [stack]", false,
       0, 0, "", "", 0},
      {"pc wider than 64 bits", "    #00 pc 00000000000000001234  /a", false, 0, 0, "", "", 0},
      {"no pc digits", "    #00 pc   /a", false, 0, 0, "", "", 0},
      {"no location", "    #00 pc 0000000000001234  ", false, 0, 0, "", "", 0},
      {"no indentation", "#00 pc 0000000000001234  /a", false, 0, 0, "", "", 0},
      {"frame number overflow", "    #99999999999999999999 pc 0000000000001234  /a", false, 0, 0,
       "", "", 0},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.description);
    // A new Frame for each case, so that a field the parser leaves unset cannot pass with the
    // value of the case before.
    Frame frame;
    ASSERT_EQ(parse_frame_line(c.line, &frame), c.ok);
    // For a refused line only the return value is promised; what the frame then holds is not
    // looked at.
    if (!c.ok) continue;
    EXPECT_EQ(frame.number, c.number);
    EXPECT_EQ(frame.pc, c.pc);
    EXPECT_EQ(frame.location, c.location);
    EXPECT_EQ(frame.function, c.function);
    EXPECT_EQ(frame.function_offset, c.offset);
  }
}

// expected is the number of bytes of line that the prefix takes up, which can differ from the
// model's own length. 0 is a match of nothing and must be kept apart from npos.
struct PrefixCase {
  const char* description;
  const char* model;
  const char* line;
  size_t expected;  // npos: no match
};

TEST(TombstonePrefix, DigitsAndInnerBlanksMayChangeTheRestMayNot) {
  constexpr size_t kNo = std::string::npos;
  // This model is 41 bytes long. With pids of five digits, "11108 11108" takes two bytes more than
  // "  108  108", hence 43 below. A line whose last blank was trimmed ends after the colon, at 40,
  // and still matches. The blanks after the prefix are the frame's indentation, which
  // parse_frame_line requires, so they are not counted in.
  const char* logcat = "12-31 09:10:30.115  108  108 F DEBUG   : ";
  const PrefixCase cases[] = {
      {"the same prefix", logcat, "12-31 09:10:30.115  108  108 F DEBUG   :     #00 pc", 41},
      {"another time stamp and pid width", logcat, "12-31 09:10:31.002 11108 11108 F DEBUG   : x",
       43},
      {"its own indentation is not eaten", logcat,
       "12-31 09:10:30.115  108  108 F DEBUG   :     ", 41},
      {"a trimmed empty line", logcat, "12-31 09:10:30.115  108  108 F DEBUG   :", 40},
      {"another tag", logcat, "12-31 09:10:30.115  108  108 F libc    : x", kNo},
      {"another priority", logcat, "12-31 09:10:30.115  108  108 I DEBUG   : x", kNo},
      {"digits where letters were", logcat, "12-31 09:10:30.115  108  108 1 DEBUG   : x", kNo},
      {"a shorter line", logcat, "12-31 09:10", kNo},
      {"no prefix matches everything", "", "anything", 0},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(match_prefix(c.model, c.line), c.expected);
  }
}

// A dump with the awkward forms in one place: a quote inside the abort message, two libraries of
// one archive, a '!' that is part of a file name, a build id "unknown", a stack line that starts
// like a frame, and a thread name that contains the ">>> <<<" marks. Changing a line here shifts
// the counts and indices that the test below checks.
constexpr const char* kTombstone =
    "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n"
    "ABI: 'arm64'\n"
    "pid: 181, tid: 182, name: crash-worker  >>> /opt/app/bin/demo <<<\n"
    "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0\n"
    "Abort message: 'it's over'\n"
    "    x0  0000000000000000  x1  0000000000000001\n"
    "\n"
    "backtrace:\n"
    "    #00 pc 0000000000000660  /data/app/x/base.apk!libone.so (one+16)\n"
    "    #01 pc 0000000000000680  /data/app/x/base.apk!libtwo.so (two+12)\n"
    "    #02 pc 0000000000004974  /opt/app/bin/demo (main+148)\n"
    "    #03 pc 0000000000001000  /opt/app/lib/lib!odd.so\n"
    "\n"
    "build id:\n"
    "    /data/app/x/base.apk (BuildId: 37a65f40. FileSize: 71456. LastModified: "
    "2026-12-31T10:48:27.000+0000)\n"
    "    /opt/app/bin/demo (BuildId: unknown. FileSize: 4. LastModified: "
    "2026-12-31T10:48:27.000+0000)\n"
    "    /opt/app/lib/lib!odd.so (BuildId: 0ee6bb84. OPEN error: errno = 2, errmsg = No such file "
    "or directory)\n"
    "\n"
    "stack:\n"
    "    #00  0000ffffc1835b80  0000ffffc1835b90  [stack]\n"
    "\n"
    "--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---\n"
    "pid: 181, tid: 183, name: spin-1  >>> /opt/app/bin/demo <<<\n"
    "backtrace:\n"
    "    #00 pc 0000000000000aa0  /opt/app/lib/libspin.so (spin+4)\n"
    "--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---\n"
    "pid: 181, tid: 184, name: named  >>> weird <<< name  >>> /opt/app/bin/demo <<<\n";

TEST(TombstoneCapture, ReadsTheCrashItsThreadsAndItsBuildIds) {
  const Capture capture = parse_capture(kTombstone);
  ASSERT_EQ(capture.crashes.size(), 1u);
  const Crash& crash = capture.crashes[0];
  EXPECT_EQ(crash.pid, 181);
  EXPECT_EQ(crash.process, "/opt/app/bin/demo");
  ASSERT_TRUE(crash.signal.has_value());
  EXPECT_EQ(crash.signal->number, 11);
  EXPECT_EQ(crash.signal->name, "SIGSEGV");
  EXPECT_EQ(crash.signal->code_name, "SEGV_MAPERR");
  EXPECT_EQ(crash.signal->fault_addr, "0x0");
  // The message ends at the last quote of the line, not at the first one after the opening quote,
  // which would leave only "it".
  EXPECT_EQ(crash.abort_message, "it's over");

  ASSERT_EQ(crash.threads.size(), 3u);
  EXPECT_TRUE(crash.threads[0].crashed);
  EXPECT_EQ(crash.threads[0].tid, 182);
  EXPECT_EQ(crash.threads[0].frames.size(), 4u);
  EXPECT_FALSE(crash.threads[1].crashed);
  EXPECT_EQ(crash.threads[1].name, "spin-1");
  ASSERT_EQ(crash.threads[1].frames.size(), 1u);
  // A thread holds indices into crash.frames, not the frames themselves. The frames of the threads
  // lie there one after the other, so the first frame of this thread is index 4, after the four of
  // the crashed thread.
  EXPECT_EQ(crash.frames[crash.threads[1].frames[0]].function, "spin");
  // The process is taken from the last ">>>" of the line; what stands before it, marks included,
  // is the thread's name.
  EXPECT_EQ(crash.threads[2].name, "named  >>> weird <<< name");

  // Four frames of the crashed thread, one of spin-1 and none of the last thread. The "#00" line
  // under "stack:" has no "pc" and must not make a sixth.
  ASSERT_EQ(crash.frames.size(), 5u);
  // Two libraries of one archive share its single build-id entry: it cannot say whose it is.
  EXPECT_EQ(crash.frames[0].file, "/data/app/x/base.apk");
  EXPECT_EQ(crash.frames[0].soname, "libone.so");
  EXPECT_EQ(crash.frames[0].build_id, "37a65f40");
  EXPECT_TRUE(crash.frames[0].build_id_ambiguous);
  EXPECT_EQ(crash.frames[1].soname, "libtwo.so");
  EXPECT_TRUE(crash.frames[1].build_id_ambiguous);
  // "unknown" is no build id.
  EXPECT_EQ(crash.frames[2].build_id, "");
  // A '!' that the build-id list shows to be part of the path splits nothing.
  EXPECT_EQ(crash.frames[3].file, "/opt/app/lib/lib!odd.so");
  EXPECT_EQ(crash.frames[3].soname, "");
  EXPECT_EQ(crash.frames[3].build_id, "0ee6bb84");
  // Files missing from the list have no build id.
  EXPECT_EQ(crash.frames[4].build_id, "");
}

TEST(TombstoneCapture, OneArchiveLibraryOwnsTheArchiveEntry) {
  // The counterpart of the shared archive above: two frames, but both of libone.so. What makes an
  // entry ambiguous is a second library in the archive, not a second frame.
  const Capture capture = parse_capture(
      "backtrace:\n"
      "    #00 pc 0000000000000660  /data/app/x/base.apk!libone.so (one+16)\n"
      "    #01 pc 0000000000000664  /data/app/x/base.apk!libone.so (one+20)\n"
      "\n"
      "build id:\n"
      "    /data/app/x/base.apk (BuildId: 37a65f40. FileSize: 1. LastModified: x)\n");
  ASSERT_EQ(capture.crashes.size(), 1u);
  for (const Frame& frame : capture.crashes[0].frames) {
    EXPECT_EQ(frame.build_id, "37a65f40");
    EXPECT_FALSE(frame.build_id_ambiguous);
  }
}

TEST(TombstoneCapture, LogcatPrefixIsFoundKeptAndOtherLinesAreLeftAlone) {
  // The fourth line holds a well-formed frame under another tag and priority. It comes between
  // lines of the dump, so only the prefix can keep it out.
  const std::string capture_text =
      "12-31 09:10:30.100  900  900 I ActivityManager: Start proc\n"
      "12-31 09:10:30.115  108  108 F DEBUG   : *** *** *** *** *** *** *** *** *** *** *** *** "
      "*** *** *** ***\n"
      "12-31 09:10:30.115  108  108 F DEBUG   : pid: 5, tid: 5, name: app  >>> app <<<\n"
      "12-31 09:10:30.120  900  901 I ActivityManager:     #07 pc 0000000000001234  /x (y+1)\n"
      "12-31 09:10:30.116  108  108 F DEBUG   : backtrace:\n"
      "12-31 09:10:30.116  108  108 F DEBUG   :     #00 pc 0000000000001234  "
      "/system/lib64/libfoo.so (f+4)\n";
  const Capture capture = parse_capture(capture_text);
  // The prefix is kept as the dump's first line has it. The later lines carry .116 instead of .115
  // and still match, since digits may change.
  EXPECT_EQ(capture.prefix, "12-31 09:10:30.115  108  108 F DEBUG   : ");
  ASSERT_EQ(capture.crashes.size(), 1u);
  ASSERT_EQ(capture.crashes[0].frames.size(), 1u);
  EXPECT_EQ(capture.crashes[0].frames[0].number, 0u);
  EXPECT_EQ(capture.crashes[0].frames[0].line, 5u);
  EXPECT_FALSE(capture.lines[0].in_capture);
  EXPECT_FALSE(capture.lines[3].in_capture);
  // The 41 bytes stop before the frame's four blanks of indentation.
  EXPECT_EQ(capture.lines[5].prefix_length, 41u);
}

TEST(TombstoneCapture, EveryBannerStartsAnotherCrash) {
  const std::string one =
      "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n"
      "pid: 1, tid: 1, name: a  >>> a <<<\n"
      "signal 6 (SIGABRT), code -6 (SI_TKILL from pid 1, uid 0), fault addr --------\n"
      "backtrace:\n"
      "    #00 pc 0000000000001234  /a.so\n";
  // Both copies have the same pid and tid, so nothing but the second banner tells the crashes
  // apart. If they were joined by pid, there would be one crash with two frames.
  const Capture capture = parse_capture(one + one);
  ASSERT_EQ(capture.crashes.size(), 2u);
  for (const Crash& crash : capture.crashes) {
    EXPECT_EQ(crash.threads.size(), 1u);
    EXPECT_TRUE(crash.threads[0].crashed);
    ASSERT_TRUE(crash.signal.has_value());
    EXPECT_EQ(crash.signal->code, -6);
    EXPECT_EQ(crash.signal->code_name, "SI_TKILL");
    // "SI_TKILL from pid 1, uid 0" is taken apart into the code's name and the sender. A uid of 0
    // is a real value here and not a sign that the sender is missing.
    EXPECT_EQ(crash.signal->sender_pid, 1);
    EXPECT_EQ(crash.signal->sender_uid, 0);
    // "--------" is how the dump says that there is no fault address, so the field stays empty
    // instead of holding the dashes.
    EXPECT_FALSE(crash.signal->fault_addr.has_value());
  }
}

TEST(TombstoneCapture, TextWithoutATombstoneHasNoCrash) {
  // Near misses as well as empty text: "backtrace" lacks its colon, and "zz" is no hex pc, so
  // neither opens a crash.
  for (const char* text : {"", "\n\n", "hello\nworld", "backtrace", "    #00 pc zz  /a"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_capture(text).crashes.empty());
  }
}

TEST(TombstoneCapture, CrlfLineEndsAreNotPartOfTheText) {
  // A '\r' left on a line would stand after the closing parenthesis of the frame and of the
  // build-id entry, and after the "<<<" of the process. Each of the checks below would notice one
  // of these. There is no banner either: the pid line is enough to open the crash.
  const Capture capture = parse_capture(
      "pid: 1, tid: 1, name: a  >>> a <<<\r\n"
      "backtrace:\r\n"
      "    #00 pc 0000000000001234  /system/lib64/libfoo.so (f+4)\r\n"
      "\r\n"
      "build id:\r\n"
      "    /system/lib64/libfoo.so (BuildId: 0123abcd. FileSize: 1. LastModified: x)\r\n");
  ASSERT_EQ(capture.crashes.size(), 1u);
  const Crash& crash = capture.crashes[0];
  EXPECT_EQ(crash.process, "a");
  ASSERT_EQ(crash.frames.size(), 1u);
  EXPECT_EQ(crash.frames[0].file, "/system/lib64/libfoo.so");
  EXPECT_EQ(crash.frames[0].function, "f");
  EXPECT_EQ(crash.frames[0].build_id, "0123abcd");
  EXPECT_EQ(capture.line_end(2), "\r\n");
}

TEST(TombstoneCapture, LinesKeepTheirEnds) {
  // "\r\n" is taken as one end, while a '\r' before anything else is an end by itself. So
  // "b\r\r\n" is the line "b" ended by "\r", then an empty line ended by "\r\n". After a final
  // line end there is no further empty line: "\n" is one line, not two.
  const struct {
    const char* text;
    std::vector<std::pair<std::string, std::string>> lines;  // (line, its end)
  } cases[] = {
      {"a\r\nb", {{"a", "\r\n"}, {"b", ""}}},
      {"a\rb\r", {{"a", "\r"}, {"b", "\r"}}},
      {"a\n\r\nb\r\r\n", {{"a", "\n"}, {"", "\r\n"}, {"b", "\r"}, {"", "\r\n"}}},
      {"\n", {{"", "\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Capture capture = parse_capture(c.text);
    std::vector<std::pair<std::string, std::string>> got;
    for (size_t i = 0; i < capture.lines.size(); ++i)
      got.emplace_back(capture.line(i), capture.line_end(i));
    // Comparing the whole list also catches a line too many or too few.
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(rejoined(capture), c.text);
  }
}

TEST(TombstoneCapture, CrOnlyLineEndsAreLineEnds) {
  // If '\r' alone did not end a line, this whole text would be a single line and no frame would
  // start at a line's beginning.
  const Capture capture = parse_capture(
      "pid: 1, tid: 1, name: a  >>> a <<<\rbacktrace:\r"
      "    #00 pc 0000000000001234  /system/lib64/libfoo.so (f+4)\r"
      "    #01 pc 0000000000001238  /system/lib64/libfoo.so (f+8)\r");
  ASSERT_EQ(capture.crashes.size(), 1u);
  ASSERT_EQ(capture.crashes[0].frames.size(), 2u);
  EXPECT_EQ(capture.crashes[0].frames[1].pc, 0x1238u);
  EXPECT_EQ(capture.crashes[0].frames[1].location, "/system/lib64/libfoo.so");
}

TEST(TombstoneCapture, BuildIdsAreLowerCaseAndNonHexIsUnknown) {
  // Three entries, one per rule: mixed case is lowered, "37zz" has letters outside hex, and "123"
  // has an odd number of digits, so it cannot be whole bytes.
  const Capture capture = parse_capture(
      "backtrace:\n"
      "    #00 pc 0000000000000660  /a.so\n"
      "    #01 pc 0000000000000660  /b.so\n"
      "    #02 pc 0000000000000660  /c.so\n"
      "\n"
      "build id:\n"
      "    /a.so (BuildId: 37A65F40Ab. FileSize: 1. LastModified: x)\n"
      "    /b.so (BuildId: 37zz. FileSize: 1. LastModified: x)\n"
      "    /c.so (BuildId: 123. FileSize: 1. LastModified: x)\n");
  ASSERT_EQ(capture.crashes.size(), 1u);
  const Crash& crash = capture.crashes[0];
  EXPECT_EQ(crash.frames[0].build_id, "37a65f40ab");
  EXPECT_EQ(crash.frames[1].build_id, "");
  EXPECT_EQ(crash.frames[2].build_id, "");
  // The two that are no build id are listed (as unknown) and said so.
  EXPECT_EQ(crash.build_ids.count("/b.so"), 1u);
  // One warning for /b.so and one for /c.so, in the order of the list. The wording is part of the
  // check and quotes the id as it was written.
  ASSERT_EQ(capture.warnings.size(), 2u);
  EXPECT_EQ(capture.warnings[0], "the build id of /b.so is not hex: '37zz' (read as unknown)");
}

// Two crash dumps under one tag at the same time: each pid's lines are a dump of their own.
TEST(TombstoneCapture, InterleavedDumpsAreSplitByPid) {
  // The two prefixes differ only in digits, which match_prefix lets vary, so each would accept the
  // other's lines. Only the pid, 108 against 2117, can tell the dumps apart.
  const char* a = "12-31 09:10:30.115  108  108 F DEBUG   : ";
  const char* b = "12-31 09:10:30.116 2117 2117 F DEBUG   : ";
  const std::pair<const char*, const char*> lines[] = {
      {a, "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***"},
      {b, "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***"},
      {a, "pid: 10, tid: 11, name: one  >>> one <<<"},
      {a, "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0"},
      {b, "pid: 20, tid: 20, name: two  >>> two <<<"},
      {b, "signal 6 (SIGABRT), code -6 (SI_TKILL), fault addr --------"},
      {a, "backtrace:"},
      {b, "backtrace:"},
      {a, "    #00 pc 0000000000001000  /one.so"},
      {b, "    #00 pc 0000000000002000  /two.so"},
      {a, "    #01 pc 0000000000001004  /one.so"},
      {b, "    #01 pc 0000000000002004  /two.so"},
      {b, "--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---"},
      {b, "pid: 20, tid: 21, name: two-b  >>> two <<<"},
      {a, ""},
      {a, "build id:"},
      {b, "backtrace:"},
      {a, "    /one.so (BuildId: 0101. FileSize: 1. LastModified: x)"},
      {b, "    #00 pc 0000000000002008  /two.so"},
  };
  std::string text;
  for (const auto& line : lines) text += std::string(line.first) + line.second + "\n";
  const Capture capture = parse_capture(text);
  // The crashes come in the order of their banners, so the dump of pid 108 is the first. Its
  // crash.pid is 10: the pid in the prefix is the dumper's, the one in the text is the crashed
  // process's.
  ASSERT_EQ(capture.crashes.size(), 2u);
  const Crash& one = capture.crashes[0];
  const Crash& two = capture.crashes[1];
  EXPECT_EQ(one.pid, 10);
  EXPECT_EQ(one.signal->name, "SIGSEGV");
  // The separator and the second pid line belong to the other dump and must not open a thread
  // here.
  ASSERT_EQ(one.threads.size(), 1u);
  ASSERT_EQ(one.frames.size(), 2u);
  EXPECT_EQ(one.frames[1].pc, 0x1004u);
  // The "build id:" header and its entry have the other dump's "backtrace:" between them. The
  // section a dump is in must therefore be remembered for each dump, or this entry would be lost.
  EXPECT_EQ(one.frames[1].build_id, "0101");
  EXPECT_EQ(two.pid, 20);
  EXPECT_EQ(two.signal->name, "SIGABRT");
  ASSERT_EQ(two.threads.size(), 2u);
  EXPECT_EQ(two.threads[0].frames.size(), 2u);
  ASSERT_EQ(two.threads[1].frames.size(), 1u);
  // The other dump's frames 0 and 1 belong to its first thread, so this one is index 2 in its own
  // list, whatever the first dump added meanwhile.
  EXPECT_EQ(two.frames[two.threads[1].frames[0]].pc, 0x2008u);
  EXPECT_TRUE(two.frames[0].build_id.empty());
}

// The sections some tombstones add, in the forms the dumper writes them.
TEST(TombstoneSections, MemoryNearLogTailFaultMarkerAndCause) {
  const std::string text = std::string(
      "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n"
      "pid: 1, tid: 1, name: a  >>> a <<<\n"
      "signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0000aaaae93c2008\n"
      "Cause: null pointer dereference\n"
      "backtrace:\n"
      "    #00 pc 0000000000000660  /a.so\n"
      "\n"
      "stack:\n"
      "         0000ffffc1835b20  0000000000000000\n"
      "\n"
      "memory near x1 (/lib/a (b).so (deleted)):\n"
      "    0000ffffa69905e0 d503201fd503201f a9bf7bfdd503233f  . ... ..?#...{..\n"
      "    0000ffffa69905f0 6c6c6568910003fd 0a646c726f77206f  ....hello world.\n"
      "    0000ffffa6990700 0000000000000001  ................\n"
      "\n"
      "memory near sp:\n"
      "    0000ffffc1835b60 0000000000000001  ................\n"
      "\n"
      "--------- tail end of log main\n"
      "12-31 10:49:52.500   181   183 I demo    : starting: worker 3\n"
      "12-31 10:49:52.502 12345 12346 E averylongtag: value\n"
      "12-31 10:49:52.503   181   183 W a: b    : the tag holds a colon\n"
      "\n"
      "memory map:\n"
      "    0000aaaab68d0000-0000aaaab68da000 r-x      0   a000 /opt/sovrek/bin/sovrek_demo\n"
      "--->0000aaaae93c2000-0000aaaae93e3000 rw-      0  21000 [heap]\n");
  const Capture capture = parse_capture(text);
  ASSERT_EQ(capture.crashes.size(), 1u);
  const Crash& crash = capture.crashes[0];
  EXPECT_EQ(crash.cause, "null pointer dereference");
  // Three blocks from two headers. The row at ...05f0 follows ...05e0 by 16 bytes and joins it;
  // the next would have to be at ...0600, so the row at ...0700 starts a new block under the same
  // header. The third is the one near sp.
  ASSERT_EQ(crash.memory_near.size(), 3u);
  EXPECT_EQ(crash.memory_near[0].register_name, "x1");
  EXPECT_EQ(crash.memory_near[0].map, "/lib/a (b).so (deleted)");
  EXPECT_EQ(crash.memory_near[0].address, 0xffffa69905e0u);
  ASSERT_EQ(crash.memory_near[0].bytes.size(), 32u);
  // Little-endian words: the lowest byte of each comes first.
  EXPECT_EQ(crash.memory_near[0].bytes.substr(0, 4), std::string("\x1f\x20\x03\xd5", 4));
  // The second row starts at byte 16. Its first word, 6c6c6568910003fd, gives fd 03 00 91 and then
  // "hell"; the second, 0a646c726f77206f, gives "o world" and the line feed. The text therefore
  // starts at 20 and is 12 bytes long.
  EXPECT_EQ(crash.memory_near[0].bytes.substr(20, 12), "hello world\n");
  // A line that does not continue the block is a block of its own, at its own address.
  EXPECT_EQ(crash.memory_near[1].register_name, "x1");
  EXPECT_EQ(crash.memory_near[1].address, 0xffffa6990700u);
  // This row has a single word, so the block is 8 bytes. The length is given because the string
  // would otherwise end at its first zero byte.
  EXPECT_EQ(crash.memory_near[1].bytes, std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(crash.memory_near[2].register_name, "sp");
  EXPECT_FALSE(crash.memory_near[2].map.has_value());
  ASSERT_TRUE(crash.log_buffer.has_value());
  EXPECT_EQ(*crash.log_buffer, "main");
  ASSERT_EQ(crash.log_lines.size(), 3u);
  EXPECT_EQ(crash.log_lines[0].time, "12-31 10:49:52.500");
  EXPECT_EQ(crash.log_lines[0].pid, 181);
  EXPECT_EQ(crash.log_lines[0].tid, 183);
  EXPECT_EQ(crash.log_lines[0].priority, 'I');
  EXPECT_EQ(crash.log_lines[0].tag, "demo");
  EXPECT_EQ(crash.log_lines[0].message, "starting: worker 3");
  EXPECT_EQ(crash.log_lines[1].tag, "averylongtag");
  EXPECT_EQ(crash.log_lines[1].pid, 12345);
  // Neither the first nor the last colon can simply be the separator: this tag has a colon inside,
  // and the message "starting: worker 3" has one too. The short tags are padded to eight
  // characters before the separator, and a longer one such as averylongtag runs straight into it.
  EXPECT_EQ(crash.log_lines[2].tag, "a: b");
  EXPECT_EQ(crash.log_lines[2].message, "the tag holds a colon");
  ASSERT_TRUE(crash.fault_in_maps.has_value());
  EXPECT_EQ(crash.fault_in_maps->where, "inside");
  // The fault address 0xaaaae93c2008 is 8 bytes into this mapping. The "--->" mark is cut off, so
  // the line reads like the unmarked ones.
  EXPECT_EQ(crash.fault_in_maps->map_line, "0000aaaae93c2000-0000aaaae93e3000 rw-      0  21000 [heap]");
  ASSERT_EQ(crash.frames.size(), 1u);

  // The other three places a fault can fall, where the marker is a line of its own with the
  // address in it. The first element spells out the tuple type because the list's type is deduced
  // from it; the other two are converted to it.
  for (const auto& [line, where, address] :
       {std::tuple<const char*, const char*, uint64_t>{
            "--->Fault address falls at 0x0000000000000010 before any mapped regions", "before", 0x10},
        {"--->Fault address falls at 0x0000aaaab68db000 between mapped regions", "between",
         0xaaaab68db000},
        {"--->Fault address falls at 0x0000ffffffff0000 after any mapped regions", "after",
         0xffffffff0000}}) {
    // There is no signal line in these dumps, so the address can only come from the marker.
    const Capture marked =
        parse_capture(std::string("backtrace:\n    #00 pc 0000000000000660  /a.so\n\nmemory map:\n") +
                      line + "\n");
    ASSERT_TRUE(marked.crashes[0].fault_in_maps.has_value()) << line;
    EXPECT_EQ(marked.crashes[0].fault_in_maps->where, where);
    EXPECT_EQ(marked.crashes[0].fault_in_maps->address, address);
  }
}

TEST(TombstoneSections, MalformedLinesAreNotRead) {
  // Each section gets lines that are nearly right. The first memory row has a text column of 5
  // characters instead of 16, the second an address of 12 digits instead of 16, and the marker's
  // address has 2 digits. "Cause:" is well formed but stands after the backtrace.
  const Capture capture = parse_capture(
      "backtrace:\n"
      "    #00 pc 0000000000000660  /a.so\n"
      "\n"
      "memory near x1:\n"
      "    0000ffffa69905e0 d503201fd503201f a9bf7bfdd503233f  short\n"
      "    ffffa69905e0 d503201fd503201f a9bf7bfdd503233f  ................\n"
      "--------- tail end of log main\n"
      "12-31 10:49:52.500   181   183 I demo    no colon\n"
      "12-31 10:49:52.501   181   183 I demo    : after the end\n"
      "memory map:\n"
      "--->Fault address falls at 0x10 before any mapped regions\n"
      "Cause: not in the head\n");
  ASSERT_EQ(capture.crashes.size(), 1u);
  const Crash& crash = capture.crashes[0];
  // The header alone makes the block, so it is there, with no bytes.
  ASSERT_EQ(crash.memory_near.size(), 1u);
  EXPECT_TRUE(crash.memory_near[0].bytes.empty());
  // The second log line is well formed, yet it is not read: the line without a colon before it has
  // ended the section.
  EXPECT_TRUE(crash.log_lines.empty());
  EXPECT_FALSE(crash.fault_in_maps.has_value());
  EXPECT_FALSE(crash.cause.has_value());
}

TEST(TombstonePrefix, PidIsTheFirstRunOfDigitsStandingApart) {
  // The result is the index of a run of digits, not a column, so it still fits when a line has
  // wider numbers. In the first prefix 12, 31, 09, 10, 30 and 115 are runs 0 to 5, each touching a
  // '-', ':' or '.', and 108 is run 6. SIZE_MAX says that no run stands apart, as in a bare time
  // stamp.
  EXPECT_EQ(pid_run("12-31 09:10:30.115  108  108 F DEBUG   : "), 6u);
  EXPECT_EQ(pid_run("F/DEBUG   (  108): "), 0u);
  EXPECT_EQ(pid_run("12-31 09:10:30.115 F/DEBUG   ( 108): "), 6u);
  EXPECT_EQ(pid_run(""), SIZE_MAX);
  EXPECT_EQ(pid_run("[2026-12-31 10:00:00] "), SIZE_MAX);
}

TEST(TombstoneLimits, PastEachLimitTheRestIsPassedThroughWithOneWarning) {
  std::string text = "backtrace:\n";
  char line[80];
  // Five frames more than a thread may have. They come before the first pid line and so fill a
  // thread that has none.
  for (size_t i = 0; i < kMaxFramesPerThread + 5; ++i) {
    snprintf(line, sizeof line, "    #%02zu pc %016zx  /a.so\n", i, i * 4);
    text += line;
  }
  // Longer than a line may be, whatever the path's few other characters add.
  text += "    #00 pc 0000000000001234  /" + std::string(kMaxLineBytes, 'x') + ".so\n";
  // The thread of the frames above already takes one place, so of these threads
  // kMaxThreadsPerCrash - 1 fit and three are left over, with their frames.
  for (size_t t = 0; t < kMaxThreadsPerCrash + 2; ++t) {
    snprintf(line, sizeof line, "pid: 1, tid: %zu, name: t  >>> p <<<\n", t + 2);
    text += line;
    text += "    #00 pc 0000000000000010  /b.so\n";
  }
  const Capture capture = parse_capture(text);
  ASSERT_EQ(capture.crashes.size(), 1u);
  const Crash& crash = capture.crashes[0];
  EXPECT_EQ(crash.threads.size(), kMaxThreadsPerCrash);
  EXPECT_EQ(crash.threads[0].frames.size(), kMaxFramesPerThread);
  // The first thread is full and each of the other kept threads has one frame. Frames of a dropped
  // thread must not be added to the last kept one.
  EXPECT_EQ(crash.frames.size(), kMaxFramesPerThread + kMaxThreadsPerCrash - 1);
  // One for each limit passed (frames, line length, threads), not one for each thing left out.
  EXPECT_EQ(capture.warnings.size(), 3u);
  EXPECT_EQ(rejoined(capture), text);
}

TEST(TombstoneLimits, PastTheCrashLimitTheRestIsNotRead) {
  std::string text;
  // The short banner of three groups is enough to start a crash. Two dumps are over the limit
  // here, and still a single warning is expected.
  for (size_t c = 0; c < kMaxCrashesPerInput + 2; ++c)
    text += "*** *** ***\n    #00 pc 0000000000000010  /a.so\n";
  // A dump past the limit is not read into the crash its pid had before.
  const std::string a = "01-01 00:00:00.000   10   10 F DEBUG   : ";
  const std::string capture_text = a + "*** *** ***\n" + a + "    #00 pc 0000000000000010  /a.so\n";
  std::string capture_lines;
  for (size_t c = 0; c < kMaxCrashesPerInput + 1; ++c) capture_lines += capture_text;
  // Once as plain text and once with a log prefix. In the second input each dump has pid 10, so
  // finding the crash by pid alone would put the extra dump's frame into the last crash, which
  // would then have two.
  for (const std::string& input : {text, capture_lines}) {
    const Capture capture = parse_capture(input);
    ASSERT_EQ(capture.crashes.size(), kMaxCrashesPerInput);
    EXPECT_EQ(capture.crashes.back().frames.size(), 1u);
    // The number is written out in the message, so a change of kMaxCrashesPerInput has to be made
    // here too.
    EXPECT_EQ(capture.warnings,
              std::vector<std::string>{"more than 65536 tombstones in one input: the rest is not read"});
    EXPECT_EQ(rejoined(capture), input);
  }
}

// The last piece of an overlong line is no line of its own, whatever it looks like.
TEST(TombstoneLimits, NoPieceOfAnOverlongLineIsRead) {
  const std::string head = "Abort message: '";
  // The head and the x's together are exactly kMaxLineBytes long. If the line is cut there, the
  // next piece starts with the four blanks of indentation and reads as a well-formed frame.
  const std::string text = "backtrace:\n    #00 pc 0000000000000010  /a.so\n" + head +
                           std::string(kMaxLineBytes - head.size(), 'x') +
                           "    #01 pc 0000000000001234  /forged.so'\n";
  const Capture capture = parse_capture(text);
  ASSERT_EQ(capture.crashes.size(), 1u);
  ASSERT_EQ(capture.crashes[0].frames.size(), 1u);
  EXPECT_EQ(capture.crashes[0].frames[0].location, "/a.so");
  // The first piece is not read either, so half a message is not reported as the abort message.
  EXPECT_FALSE(capture.crashes[0].abort_message.has_value());
  EXPECT_EQ(capture.warnings.size(), 1u);
  EXPECT_EQ(rejoined(capture), text);
}

}  // namespace
}  // namespace symbolizer
