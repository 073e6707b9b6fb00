#include "base/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ferrolt::base {
namespace {

using namespace std::chrono_literals;

// Taking waits for what others give back; a piece larger than the whole
// budget waits for everything and then passes alone.
TEST(Budget, TakingWaitsForWhatIsGivenBack) {
  Budget budget(10);
  ASSERT_TRUE(budget.TryTake(6));
  EXPECT_FALSE(budget.TryTake(5));
  ASSERT_TRUE(budget.TryTake(4));
  EXPECT_EQ(budget.InUse(), 10U);

  // Each taker waits through the gives that leave too little, and passes
  // with the last. Larger than the budget costs all of it: only once all
  // is back.
  EXPECT_EQ(budget.Cost(25), 10U);
  struct Step {
    size_t take;
    std::vector<size_t> gives;  // the taker passes only after the last
    size_t in_use;
  };
  for (const Step& step : std::vector<Step>{{3, {4}, 9}, {25, {6, 3}, 10}}) {
    SCOPED_TRACE(step.take);
    std::atomic<bool> taken{false};
    std::jthread taker([&] {
      EXPECT_TRUE(budget.Take(Background(), step.take).has_value());
      taken = true;
    });
    for (size_t given : step.gives) {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(taken);
      budget.Give(given);
    }
    taker.join();
    EXPECT_EQ(budget.InUse(), step.in_use);
  }
  budget.Give(budget.Cost(25));
  EXPECT_EQ(budget.InUse(), 0U);
}

TEST(Budget, AWaitEndsWithItsContextTakingNothing) {
  Budget budget(4);
  ASSERT_TRUE(budget.TryTake(4));
  auto [ctx, cancel] = WithCancel(Background());
  Status waited;
  std::jthread taker([&, c = ctx] { waited = budget.Take(c, 1); });
  std::this_thread::sleep_for(20ms);
  cancel();
  taker.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), ErrCanceled));
  EXPECT_EQ(budget.InUse(), 4U);
  // An ended context still takes what is free at once.
  budget.Give(4);
  EXPECT_TRUE(budget.Take(ctx, 2).has_value());
  EXPECT_EQ(budget.InUse(), 2U);
}

}  // namespace
}  // namespace ferrolt::base
