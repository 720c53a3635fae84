// split_time against the C library's UTC conversion, at every offset within a day.
#include <errno.h>
#include <time.h>

#include <random>

#include <gtest/gtest.h>

#include "output/civil_time.h"

namespace {

TEST(CivilTime, HugeOffsetsFinishAtOnce) {
  // The old carry loop moved one day at a time; 10^15 seconds would take hours.
  struct tm tm = {};
  split_time(1700000000, 1000000000000000ll, &tm);
  EXPECT_EQ(0, tm.tm_gmtoff);
  EXPECT_EQ(22, tm.tm_hour);
}

// libc's UTC conversion is the oracle for every offset within a day.
TEST(CivilTime, SplitTimeMatchesGmtime) {
  std::mt19937_64 random(12345);
  std::uniform_int_distribution<int64_t> times(-200000000000ll, 200000000000ll);
  std::uniform_int_distribution<int64_t> offsets(-86400, 86400);
  for (int i = 0; i < 200000; ++i) {
    int64_t t = i < 1000 ? (i - 500) * 43201ll : times(random);
    int64_t offset = i % 7 == 0 ? 0 : offsets(random);
    time_t shifted = (time_t)(t + offset);
    struct tm want = {};
    ASSERT_NE(nullptr, gmtime_r(&shifted, &want));
    struct tm got = {};
    split_time(t, offset, &got);
    ASSERT_EQ(want.tm_year, got.tm_year) << t << " " << offset;
    ASSERT_EQ(want.tm_yday, got.tm_yday) << t << " " << offset;
    ASSERT_EQ(want.tm_mon, got.tm_mon) << t << " " << offset;
    ASSERT_EQ(want.tm_mday, got.tm_mday) << t << " " << offset;
    ASSERT_EQ(want.tm_wday, got.tm_wday) << t << " " << offset;
    ASSERT_EQ(want.tm_hour, got.tm_hour) << t << " " << offset;
    ASSERT_EQ(want.tm_min, got.tm_min) << t << " " << offset;
    ASSERT_EQ(want.tm_sec, got.tm_sec) << t << " " << offset;
    ASSERT_EQ(offset, got.tm_gmtoff);
  }
}

TEST(CivilTime, YearBeyond32BitsReportsOverflow) {
  struct tm tm = {};
  errno = 0;
  split_time(INT64_MAX, 0, &tm);
  EXPECT_EQ(EOVERFLOW, errno);
  EXPECT_EQ(0, tm.tm_mday);  // left as the caller had it
  EXPECT_EQ(0, tm.tm_mon);
  split_time(0, 0, nullptr);  // nothing happens
}

}  // namespace
