// RateLimit: a flood of like records is cut to a burst per window, and the
// first record let through afterwards says how many were held back.
#include "log/rate_limit.h"

#include <gtest/gtest.h>

namespace ferrolt::log {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitTest, ABurstPassesPerWindowAndTheNextPassSaysWhatWasHeldBack) {
  RateLimit limit(3, 10s);
  const base::Time t0 = base::Time::Unix(1000);
  int64_t suppressed = -1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(limit.Allow(t0.Add(std::chrono::seconds(i)), suppressed)) << i;
    EXPECT_EQ(suppressed, 0);
  }
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.Allow(t0.Add(9s), suppressed)) << i;
  // A new window: the first record carries the five held back, the next none.
  ASSERT_TRUE(limit.Allow(t0.Add(10s), suppressed));
  EXPECT_EQ(suppressed, 5);
  ASSERT_TRUE(limit.Allow(t0.Add(11s), suppressed));
  EXPECT_EQ(suppressed, 0);
  // A clock that steps back starts a window rather than holding everything.
  ASSERT_TRUE(limit.Allow(t0, suppressed));
}

}  // namespace
}  // namespace ferrolt::log
