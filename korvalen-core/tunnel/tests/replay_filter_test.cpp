/*
 * Drives the replay filter and the rate limit with made-up times passed as arguments, so window
 * ends are hit exactly and nothing sleeps.
 */
#include "korvalen-core/tunnel/replay_filter.hpp"

#include <gtest/gtest.h>

namespace korvalen_core::tunnel {
namespace {

using namespace std::chrono_literals;

// Spreads the low 24 bits over three bytes: 258 gives 2, 1, 0. Numbers below 2^24 thus give
// distinct keys.
ReplayFilter::Key key_of(std::uint32_t n) {
  ReplayFilter::Key k{};
  k[0] = n & 0xff;
  k[1] = (n >> 8) & 0xff;
  k[2] = (n >> 16) & 0xff;
  return k;
}

const std::array<std::uint8_t, 16> kHashKey{1, 2, 3};

TEST(ReplayFilter, ForgetsAfterTheWindowAndOldestFirstWhenFull) {
  ReplayFilter filter(kHashKey, 600s, 3);
  const auto t0 = 1000s;
  EXPECT_TRUE(filter.insert(key_of(1), t0));
  // The refused repeat does not extend the window: the key went in at 1000 s and is forgotten at
  // 1600 s, although it was seen again at 1599 s.
  EXPECT_FALSE(filter.insert(key_of(1), t0 + 599s));  // a repeat within the window
  EXPECT_TRUE(filter.contains(key_of(1), t0 + 599s));
  EXPECT_FALSE(filter.contains(key_of(1), t0 + 600s));  // window over
  EXPECT_TRUE(filter.insert(key_of(1), t0 + 600s));

  for (std::uint32_t n = 2; n <= 4; ++n) EXPECT_TRUE(filter.insert(key_of(n), t0 + 601s));
  EXPECT_EQ(filter.len(), 3u);
  EXPECT_FALSE(filter.contains(key_of(1), t0 + 601s));  // the oldest went first
  EXPECT_TRUE(filter.contains(key_of(2), t0 + 601s));
  EXPECT_TRUE(filter.contains(key_of(4), t0 + 601s));
  // A clock that went back forgets nothing early.
  EXPECT_TRUE(filter.contains(key_of(4), t0));
  // The default capacity is therefore 8,192 keys.
  EXPECT_EQ(ReplayFilter(kHashKey).capacity() * 128, 1024u * 1024u);
}

TEST(RateLimit, AllowsAFixedNumberPerSecond) {
  RateLimit limit(64);
  int allowed = 0;
  // All 100 calls fall within 5.000 to 5.099 s, so 64 pass and 36 are refused.
  for (int i = 0; i < 100; ++i) allowed += limit.allow(5s + std::chrono::milliseconds(i)) ? 1 : 0;
  EXPECT_EQ(allowed, 64);
  EXPECT_FALSE(limit.allow(5s + 999ms));
  EXPECT_TRUE(limit.allow(6s));
  EXPECT_TRUE(limit.allow(1s));  // the clock went back: a new window
}

}  // namespace
}  // namespace korvalen_core::tunnel
