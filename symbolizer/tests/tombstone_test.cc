// The tombstone reader: frame lines, the capture prefix, threads, the build-id list, archives.
#include "input/tombstone.h"

#include <gtest/gtest.h>

#include <string>

namespace symbolizer {
namespace {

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
    Frame frame;
    ASSERT_EQ(parse_frame_line(c.line, &frame), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(frame.number, c.number);
    EXPECT_EQ(frame.pc, c.pc);
    EXPECT_EQ(frame.location, c.location);
    EXPECT_EQ(frame.function, c.function);
    EXPECT_EQ(frame.function_offset, c.offset);
  }
}

struct PrefixCase {
  const char* description;
  const char* model;
  const char* line;
  size_t expected;  // npos: no match
};

TEST(TombstonePrefix, DigitsAndInnerBlanksMayChangeTheRestMayNot) {
  constexpr size_t kNo = std::string::npos;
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
  EXPECT_EQ(crash.abort_message, "it's over");

  ASSERT_EQ(crash.threads.size(), 3u);
  EXPECT_TRUE(crash.threads[0].crashed);
  EXPECT_EQ(crash.threads[0].tid, 182);
  EXPECT_EQ(crash.threads[0].frames.size(), 4u);
  EXPECT_FALSE(crash.threads[1].crashed);
  EXPECT_EQ(crash.threads[1].name, "spin-1");
  ASSERT_EQ(crash.threads[1].frames.size(), 1u);
  EXPECT_EQ(crash.frames[crash.threads[1].frames[0]].function, "spin");
  EXPECT_EQ(crash.threads[2].name, "named  >>> weird <<< name");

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
  EXPECT_EQ(capture.prefix, "12-31 09:10:30.115  108  108 F DEBUG   : ");
  ASSERT_EQ(capture.crashes.size(), 1u);
  ASSERT_EQ(capture.crashes[0].frames.size(), 1u);
  EXPECT_EQ(capture.crashes[0].frames[0].number, 0u);
  EXPECT_EQ(capture.crashes[0].frames[0].line, 5u);
  EXPECT_FALSE(capture.lines[0].in_capture);
  EXPECT_FALSE(capture.lines[3].in_capture);
  EXPECT_EQ(capture.lines[5].prefix_length, 41u);
}

TEST(TombstoneCapture, EveryBannerStartsAnotherCrash) {
  const std::string one =
      "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n"
      "pid: 1, tid: 1, name: a  >>> a <<<\n"
      "signal 6 (SIGABRT), code -6 (SI_TKILL from pid 1, uid 0), fault addr --------\n"
      "backtrace:\n"
      "    #00 pc 0000000000001234  /a.so\n";
  const Capture capture = parse_capture(one + one);
  ASSERT_EQ(capture.crashes.size(), 2u);
  for (const Crash& crash : capture.crashes) {
    EXPECT_EQ(crash.threads.size(), 1u);
    EXPECT_TRUE(crash.threads[0].crashed);
    ASSERT_TRUE(crash.signal.has_value());
    EXPECT_EQ(crash.signal->code, -6);
    EXPECT_EQ(crash.signal->code_name, "SI_TKILL");
    EXPECT_EQ(crash.signal->sender_pid, 1);
    EXPECT_EQ(crash.signal->sender_uid, 0);
    EXPECT_FALSE(crash.signal->fault_addr.has_value());
  }
}

TEST(TombstoneCapture, TextWithoutATombstoneHasNoCrash) {
  for (const char* text : {"", "\n\n", "hello\nworld", "backtrace", "    #00 pc zz  /a"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_capture(text).crashes.empty());
  }
}

TEST(TombstoneCapture, CrlfLineEndsAreNotPartOfTheText) {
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
  EXPECT_EQ(capture.lines[2].text.back(), '\r');
}

TEST(TombstoneCapture, LinesKeepTheirEnds) {
  const Capture capture = parse_capture("a\r\nb");
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_EQ(capture.lines[0].text, "a\r");
  EXPECT_TRUE(capture.lines[0].has_newline);
  EXPECT_FALSE(capture.lines[1].has_newline);
}

}  // namespace
}  // namespace symbolizer
