// The logger's ring read by the dumper's log tail section: lines logged through the shared
// library come out as the platform's log lines, found in this process through the library's
// dynamic symbol table where the loader itself finds the ring.
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogRing.h"
#include "ZelkLog.h"
#include "memory/tests/self_reads.h"
#include "record/log_tail.h"
#include "record/tests/record_fixtures.h"
#include "tests/ring_access.h"

namespace {

constexpr int64_t OFFSET = 19800;  // +05:30

std::string stamp(uint64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000) + OFFSET;
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[32];
  snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

struct Logged {
  int tid;
  char letter;
  std::string tag, message;  // as the ring keeps and the section escapes them
};

class RingReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ZelkLog::setLogLevel(5);
    ZelkLog::setLogWriteType(static_cast<WRITETYPE>(7));  // the ring alone
  }
  void TearDown() override {
    ZelkLog::setLogLevel(3);
    ZelkLog::setLogWriteType(WRITE_MEMORY);
  }

  // 60 lines, every third from a thread of its own, with tags and messages that the ring cuts
  // and the section escapes; returns the last 50 as the section must show them.
  std::vector<Logged> log_lines() {
    const char letters[] = " EWIDV";
    std::vector<Logged> all;
    for (int i = 0; i < 60; ++i) {
      const int level = 1 + i % 5;
      std::string tag = "t" + std::to_string(i % 4), message = "line " + std::to_string(i);
      std::string shown_tag = tag, shown_message = message;
      if (i == 52) {
        tag = std::string(40, 'g');
        shown_tag = tag.substr(0, 31);
      } else if (i == 55) {
        message = "two\nlines\t%s";
        shown_message = "two\\012lines\\011%s";
      } else if (i == 58) {
        message = std::string(600, 'm');
        shown_message = message.substr(0, 447);
      }
      int tid = gettid();
      auto log = [&] {
        tid = gettid();
        ZelkLog::log(level, tag.c_str(), "%s", message.c_str());
      };
      if (i % 3 == 0) {
        std::thread(log).join();
      } else {
        log();
      }
      all.push_back(Logged{tid, letters[level], shown_tag, shown_message});
    }
    return std::vector<Logged>(all.end() - 50, all.end());
  }

  // The section's lines against what was logged, each time stamp one of the window's.
  void expect_section(const std::string& text, const std::vector<Logged>& lines, uint64_t before,
                      uint64_t after) {
    std::set<std::string> stamps;
    for (uint64_t ms = before; ms <= after; ++ms) stamps.insert(stamp(ms));
    const std::string head = "--------- tail end of log main\n";
    ASSERT_EQ(head, text.substr(0, head.size()));
    size_t at = head.size();
    for (const Logged& l : lines) {
      const size_t newline = text.find('\n', at);
      ASSERT_NE(std::string::npos, newline);
      const std::string line = text.substr(at, newline - at);
      char rest[2048];
      snprintf(rest, sizeof rest, " %5d %5d %c %-8s: %s", getpid(), l.tid, l.letter, l.tag.c_str(),
               l.message.c_str());
      EXPECT_EQ(1u, stamps.count(line.substr(0, 18))) << line;
      EXPECT_EQ(rest, line.substr(18));
      at = newline + 1;
    }
    EXPECT_EQ("\n", text.substr(at));
  }
};

TEST_F(RingReader, SectionShowsTheLastFiftyLinesLogged) {
  const uint64_t before = now_ms();
  const std::vector<Logged> lines = log_lines();
  const uint64_t after = now_ms();
  const ZelkLogRing* ring = library_ring();
  ASSERT_NE(nullptr, ring);
  Capture out;
  ASSERT_EQ(STATUS_OK,
            write_log_ring(reinterpret_cast<const uint8_t*>(ring), sizeof *ring, OFFSET, out.fd));
  expect_section(out.text(), lines, before, after);
}

// The whole section as a dump makes it: the ring found through the maps of this process, read in
// one read, printed.
TEST_F(RingReader, FoundThroughTheMapsWhereTheLoaderHasIt) {
  SKIP_WITHOUT_SELF_READS();
  const uint64_t before = now_ms();
  const std::vector<Logged> lines = log_lines();
  const uint64_t after = now_ms();

  MapList* maps = map_list_create(getpid());
  ASSERT_NE(nullptr, maps);
  ASSERT_EQ(STATUS_OK, map_list_load_path(maps, "/proc/self/maps"));
  uint64_t address = 0, size = 0;
  ASSERT_TRUE(find_log_ring(maps, getpid(), &address, &size));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(library_ring()), address);
  EXPECT_EQ(sizeof(ZelkLogRing), size);

  ProcessSnapshot snapshot = {};
  snapshot.pid = getpid();
  snapshot.maps = maps;
  Capture out;
  ASSERT_EQ(STATUS_OK, write_log_tail(&snapshot, out.fd, OFFSET));
  expect_section(out.text(), lines, before, after);
  map_list_free(maps);
}

}  // namespace
