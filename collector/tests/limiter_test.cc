// The service's token buckets: a burst, then the rate; and a map of keys that stays bounded.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "server/context.h"

namespace collector {
namespace {

TEST(RateLimiter, BurstThenWaitPerKey) {
  RateLimiter limiter(0.001, 2);
  EXPECT_EQ(limiter.take("a"), 0);
  EXPECT_EQ(limiter.take("a"), 0);
  EXPECT_GT(limiter.take("a"), 900);  // a token per 1000 s
  EXPECT_EQ(limiter.take("b"), 0);
  EXPECT_EQ(RateLimiter(0, 1).take("a"), 0);  // no limit
}

TEST(RateLimiter, NewKeysWaitWhileTheMapIsFullOfBusyOnes) {
  RateLimiter limiter(0.001, 1, 3);
  for (const char* key : {"a", "b", "c"}) EXPECT_EQ(limiter.take(key), 0) << key;
  EXPECT_GT(limiter.take("d"), 900);
  EXPECT_GT(limiter.take("a"), 900);
  EXPECT_EQ(limiter.keys(), 3u);
}

TEST(RateLimiter, RefilledBucketsLeaveTheMap) {
  // A bucket fills in a microsecond: after a pause every key is as new, and is dropped.
  RateLimiter limiter(1e6, 1, 3);
  for (int i = 0; i < 3000; ++i) {
    EXPECT_EQ(limiter.take("client " + std::to_string(i)), 0) << i;
    if (i % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(5));
  }
  EXPECT_LE(limiter.keys(), 3u);
}

}  // namespace
}  // namespace collector
