// The service's token buckets: a burst, then the rate; and a map of keys that stays bounded. The
// memory of unknown credentials, bounded too, and the keys clients are counted under.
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

TEST(RateLimiter, GivenBackIsTakenAgain) {
  RateLimiter limiter(0.001, 2);
  EXPECT_EQ(limiter.take("a"), 0);
  EXPECT_EQ(limiter.take("a"), 0);
  limiter.give_back("a");
  EXPECT_EQ(limiter.take("a"), 0);
  EXPECT_GT(limiter.take("a"), 900);
  limiter.give_back("a");
  limiter.give_back("a");
  limiter.give_back("a");  // never past the burst
  EXPECT_EQ(limiter.take("a"), 0);
  EXPECT_EQ(limiter.take("a"), 0);
  EXPECT_GT(limiter.take("a"), 900);
}

TEST(NegativeCache, KeepsKeysForAWhileAndTheNewestWhenFull) {
  NegativeCache cache(std::chrono::hours(1), 3);
  for (const char* key : {"a", "b", "c", "d"}) cache.add(key);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.contains("a"));
  for (const char* key : {"b", "c", "d"}) EXPECT_TRUE(cache.contains(key)) << key;
  // A key added again is kept from then on, though its first entry is the oldest.
  cache.add("b");
  cache.add("e");
  EXPECT_TRUE(cache.contains("b"));
  EXPECT_FALSE(cache.contains("c"));

  NegativeCache brief(std::chrono::milliseconds(20), 100);
  brief.add("x");
  EXPECT_TRUE(brief.contains("x"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(brief.contains("x"));
  EXPECT_EQ(brief.size(), 0u);
}

TEST(ClientKey, AnIPv6ClientIsItsSlash64) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:bbbb:cccc:dddd:eeee", "2001:db8:1:2::/64"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_key(c.address), c.key) << c.address;
}

}  // namespace
}  // namespace collector
