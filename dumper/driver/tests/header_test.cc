// The header's own time conversion, the root check and the header text.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/tests/read_all.h"
#include "driver/driver.h"
#include "driver/tests/context_bytes.h"
#include "output/tests/hostile_text.h"

namespace {

// ISO text the way the header prints one time.
std::string iso(uint64_t time_us, int64_t utc_offset_s) {
  // Both times get the same value, so the start line is as well formed as the crash line, which
  // alone is read back.
  ContextInput input;
  input.crash_time_us = time_us;
  input.start_time_us = time_us;
  input.utc_offset_s = utc_offset_s;
  std::vector<uint8_t> bytes = context_bytes(input);
  CrashContext c = {};
  memcpy(c.block, bytes.data(), CC_BLOCK_SIZE);
  // Zeroed static storage gives each string pointer an empty, terminated text, so no pointer
  // handed to format_header is null and the header stays far below the 1024 bytes of the buffer.
  static char strings[CC_STRING_COUNT][8] = {};
  for (int i = 0; i < (int)CC_STRING_COUNT; ++i) c.strings[i] = strings[i];
  char buffer[1024];
  format_header(buffer, sizeof buffer, &c, false);
  const char* line = strstr(buffer, "Crash time: '");
  // The marker text makes the comparison in DateTable fail with a readable message instead of
  // doing arithmetic on a null pointer.
  if (line == nullptr) return "<no crash time line>";
  line += strlen("Crash time: '");
  return std::string(line, strcspn(line, "'"));
}

struct TimeCase {
  uint64_t time_us;
  int64_t offset;
  const char* expected;
};

TEST(HeaderTime, DateTable) {
  // Microseconds are cut to milliseconds, not rounded: 1709164800999999 is 2024-02-29
  // 00:00:00.999999 UTC, and 19800 s (5 h 30 min) makes it 05:30:00.999 with the suffix +0530.
  // Time 0 with a negative offset lands before the epoch, so the conversion must cope with
  // negative seconds. At -1800 the hour part of the suffix is 00, yet the minus sign must still be
  // printed.
  const TimeCase cases[] = {
      {1700000000123456ull, 0, "2023-11-14T22:13:20.123+0000"},
      {1700000000123456ull, 28800, "2023-11-15T06:13:20.123+0800"},
      {0, -3600, "1969-12-31T23:00:00.000-0100"},
      {0, 0, "1970-01-01T00:00:00.000+0000"},
      {951782400000000ull, 0, "2000-02-29T00:00:00.000+0000"},
      {1709164800999999ull, 19800, "2024-02-29T05:30:00.999+0530"},
      {1700000000000000ull, -1800, "2023-11-14T21:43:20.000-0030"},
      {1700000000000000ull, -18000, "2023-11-14T17:13:20.000-0500"},
      // Leap-year rules: 1900 and 2100 are not leap years, 2000 is.
      {4107542400000000ull, 0, "2100-03-01T00:00:00.000+0000"},
      {4107542399000000ull, 0, "2100-02-28T23:59:59.000+0000"},
      {978220800000000ull, 0, "2000-12-31T00:00:00.000+0000"},
      {1735689599999000ull, 0, "2024-12-31T23:59:59.999+0000"},
      {1735689599999000ull, 1, "2025-01-01T00:00:00.999+0000"},
      // A full day either way is still a time zone.
      {0, 86400, "1970-01-02T00:00:00.000+2400"},
      {0, -86400, "1969-12-31T00:00:00.000-2400"},
      // Offsets that are no time zone are taken as 0, for the time and its suffix alike.
      {1700000000123456ull, 86401, "2023-11-14T22:13:20.123+0000"},
      {1700000000123456ull, INT64_MAX, "2023-11-14T22:13:20.123+0000"},
      {1700000000123456ull, INT64_MIN, "2023-11-14T22:13:20.123+0000"},
      {1700000000123456ull, 1000000000000000ll, "2023-11-14T22:13:20.123+0000"},
      {1700000000123456ull, -1000000000000000ll, "2023-11-14T22:13:20.123+0000"},
      // The largest time the block can carry: years past 9999 print all their digits.
      {UINT64_MAX, 0, "586524-01-19T08:01:49.551+0000"},
  };
  for (const TimeCase& c : cases) {
    EXPECT_EQ(c.expected, iso(c.time_us, c.offset)) << c.time_us << " at offset " << c.offset;
  }
}

// Owns a directory under /tmp for one test. mkdtemp fills in the X characters in place, hence the
// writable array, and the destructor removes the tree with whatever the test made in it.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/sovrek-root-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { (void)system(("rm -rf " + path).c_str()); }
  std::string touch(const std::string& name) {
    std::string p = path + "/" + name;
    close(open(p.c_str(), O_CREAT | O_WRONLY, 0600));
    return p;
  }
};

TEST(RootCheck, AnyExistingPathCounts) {
  TempDir dir;
  std::string missing1 = dir.path + "/data/local/su", missing2 = dir.path + "/nothing/su";
  std::string last = dir.touch("su");
  std::string unreadable_dir = dir.path + "/locked";
  // Mode 0 denies reading and searching the directory itself, but its entry in the parent can
  // still be looked up, and the last check below relies on that.
  mkdir(unreadable_dir.c_str(), 0);
  std::string inside_locked = unreadable_dir + "/su";

  const char* none[] = {missing1.c_str(), missing2.c_str()};
  EXPECT_EQ(0, root_check_paths(none, 2));
  EXPECT_EQ(0, root_check_paths(none, 0));
  // The one existing path stands last, so a result of 1 shows that the walk goes on past missing
  // entries.
  const char* last_only[] = {missing1.c_str(), missing2.c_str(), last.c_str()};
  EXPECT_EQ(1, root_check_paths(last_only, 3));
  EXPECT_EQ(0, root_check_paths(last_only, 2));  // the table's length bounds the walk
  // A directory counts as well: only existence is tested.
  const char* dir_only[] = {unreadable_dir.c_str()};
  EXPECT_EQ(1, root_check_paths(dir_only, 1));
}

TEST(RootCheck, ResultIsCachedForTheRun) {
  // g_rooted is the cache: 1 and 0 are known answers, -1 means not checked yet. Getting both
  // preset answers back on the same machine shows that the device is not examined again.
  g_rooted = 1;
  EXPECT_TRUE(device_is_rooted());
  g_rooted = 0;
  EXPECT_FALSE(device_is_rooted());
  // From -1 the real check has to run. Its answer depends on the machine, so the test only asks
  // that 0 or 1 is stored and that the second call agrees with the first.
  g_rooted = -1;
  bool first = device_is_rooted();
  EXPECT_TRUE(g_rooted == 0 || g_rooted == 1);
  EXPECT_EQ(first, device_is_rooted());
  // The cache is global to the test process, so it is emptied again for whichever test runs next.
  g_rooted = -1;
}

// Keeps the string storage next to the context that points into it, so the context stays valid
// after the ContextInput is gone.
struct HeaderFixture : ::testing::Test {
  std::vector<std::string> strings;
  CrashContext context = {};
  void build(const ContextInput& input) {
    std::vector<uint8_t> bytes = context_bytes(input);
    memcpy(context.block, bytes.data(), CC_BLOCK_SIZE);
    strings = input.strings;
    // The pointers are taken only after the vector has been assigned, since the assignment may
    // move the strings. An empty string still yields a pointer to its terminator.
    for (int i = 0; i < (int)CC_STRING_COUNT; ++i) context.strings[i] = &strings[i][0];
  }
};

TEST_F(HeaderFixture, WholeText) {
  ContextInput input;
  input.start_time_us = 1699999990000000ull;
  input.crash_time_us = 1700000000123456ull;
  input.utc_offset_s = 28800;
  input.api_level = 22;
  build(input);
  char buffer[1024];
  int64_t total = format_header(buffer, sizeof buffer, &context, true);
  const char* expected =
      "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n"
      "Tombstone maker: 'Sovrek 3.1.0'\n"
      "Crash type: 'native'\n"
      "Start time: '2023-11-15T06:13:10.000+0800'\n"
      "Crash time: '2023-11-15T06:13:20.123+0800'\n"
      "App ID: 'com.acme.app'\n"
      "App version: '1.2.3'\n"
      "Rooted: 'Yes'\n"
      "API level: '22'\n"
      "OS version: '14'\n"
      "Kernel version: '5.10.0'\n"
      "ABI list: 'arm64-v8a'\n"
      "Manuf: 'Acme'\n"
      "Brd: 'AcmeBrd'\n"
      "Model: 'Model X'\n"
      "Build_f: 'acme/x/x:14'\n"
      "ABI: 'arm64'\n";
  EXPECT_STREQ(expected, buffer);
  // The returned total counts the text without its terminating NUL, just as strlen does.
  EXPECT_EQ((int64_t)strlen(expected), total);
  // The root state comes from the argument, not from the context: the same context now prints
  // 'No'.
  format_header(buffer, sizeof buffer, &context, false);
  EXPECT_NE(nullptr, strstr(buffer, "\nRooted: 'No'\n"));
}

TEST_F(HeaderFixture, StringsAreEscaped) {
  ContextInput input;
  input.strings[CC_STR_MODEL] = HOSTILE_TEXT;
  // ESC is byte 0x1b, octal 033, and comes out as the four characters \033, while the printable
  // [8m after it stays as it is.
  input.strings[CC_STR_APP_ID] = "com.acme\x1b[8m";
  build(input);
  char buffer[1024];
  format_header(buffer, sizeof buffer, &context, false);
  const std::string text = buffer;
  EXPECT_NE(text.find(std::string("\nModel: '") + HOSTILE_SHOWN + "'\nBuild_f: "), std::string::npos) << text;
  EXPECT_NE(text.find("\nApp ID: 'com.acme\\033[8m'\n"), std::string::npos) << text;
  // The header has 17 lines, each ended by one newline, so a raw newline let through from a string
  // would raise the count.
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 17u);
}

TEST_F(HeaderFixture, LongStringsCutAt1023Bytes) {
  ContextInput input;
  // These three strings alone take 1000 bytes, so together with the fixed labels the header must
  // exceed 1023.
  input.strings[CC_STR_BUILD_FINGERPRINT] = std::string(300, 'f');
  input.strings[CC_STR_KERNEL_VERSION] = std::string(400, 'k');
  input.strings[CC_STR_MODEL] = std::string(300, 'm');
  build(input);
  int p[2];
  ASSERT_EQ(0, pipe(p));
  // write_header takes no root argument, so the cache is preset to match the false given to
  // format_header below. Otherwise the two texts could differ on a rooted machine.
  g_rooted = 0;
  ASSERT_EQ(STATUS_OK, write_header(p[1], &context));
  g_rooted = -1;
  // read_to_end sees the end of the data only once the last write end of the pipe is closed.
  close(p[1]);
  const std::string written = read_to_end(p[0]);
  close(p[0]);

  char full[4096];
  int64_t total = format_header(full, sizeof full, &context, false);
  // Also guards the next line, which reads 1023 bytes of the buffer whatever the length of the
  // text.
  ASSERT_GT(total, 1023);
  EXPECT_EQ(std::string(full, 1023), written);
  EXPECT_EQ(std::string::npos, written.find("ABI: 'arm64'"));  // the last lines are lost
}

TEST_F(HeaderFixture, WriteFailureIsReported) {
  ContextInput input;
  build(input);
  // Every write to /dev/full fails with ENOSPC, and write_header must hand that errno value back
  // as its status.
  int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(ENOSPC, write_header(fd, &context));
  close(fd);
  EXPECT_EQ(STATUS_INVALID_ARG, write_header(-1, &context));
}

}  // namespace
