/*
 * Checks timers, sleeps and tickers on a hand-driven clock, then timers on the real one. On the
 * fake clock time moves only through Advance, which runs the callbacks that fall due before it
 * returns. A test that advances past another thread's wait must first see that thread's timer with
 * WaitForTimers.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context.h"

namespace ferrolt::base {
namespace {

TEST(FakeClock, FiresTimersInDeadlineOrderAndMovesNow) {
  FakeClock clock(Time::Unix(1000));
  std::vector<std::pair<int, Time>> fired;
  auto t3 = clock.AfterFunc(3s, [&] { fired.emplace_back(3, clock.Now()); });
  auto t1 = clock.AfterFunc(1s, [&] { fired.emplace_back(1, clock.Now()); });
  auto t2 = clock.AfterFunc(2s, [&] { fired.emplace_back(2, clock.Now()); });
  // Stop tells whether it kept the callback from running, so a second Stop, or one after firing,
  // returns false.
  EXPECT_TRUE(t2->Stop());
  EXPECT_FALSE(t2->Stop());
  clock.Advance(5s);
  ASSERT_EQ(fired.size(), 2u);
  // Each callback sees the clock at its own deadline, not at the end of the advance: 1001 and
  // 1003, with 1005 only afterwards.
  EXPECT_EQ(fired[0], std::make_pair(1, Time::Unix(1001)));
  EXPECT_EQ(fired[1], std::make_pair(3, Time::Unix(1003)));
  EXPECT_EQ(clock.Now(), Time::Unix(1005));
  EXPECT_FALSE(t1->Stop());
}

TEST(FakeClock, SleepEndsWhenTimeMovesOrContextEnds) {
  FakeClock clock;
  std::atomic<bool> slept{false};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.Sleep(Background(), 30s).has_value());
    slept.store(true);
  });
  // Without this wait the clock could move before the sleep begins. Its 30 seconds would then
  // count from a later time, and the join below would hang.
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  clock.Advance(29s);
  EXPECT_FALSE(slept.load());
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(slept.load());

  auto [ctx, cancel] = WithCancel(Background());
  std::jthread cancelled([&, c = ctx] {
    Status s = clock.Sleep(c, 1h);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ErrCanceled));
  });
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  cancel();
  cancelled.join();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Ticker, DropsTicksAMissingCallerMissed) {
  FakeClock clock(Time::Unix(0));
  Ticker ticker(clock, 10s);
  EXPECT_EQ(ticker.Next(), Time::Unix(10));
  clock.Advance(35s);  // three ticks missed
  ASSERT_TRUE(ticker.Wait(Background()).has_value());
  // Ticks at 10, 20 and 30 have passed at time 35. One Wait uses them all up, and the next stays
  // on the ten-second grid at 40 instead of moving to 45.
  EXPECT_EQ(ticker.Next(), Time::Unix(40));

  std::jthread waiter([&] { EXPECT_TRUE(ticker.Wait(Background()).has_value()); });
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  clock.Advance(5s);
  waiter.join();
  EXPECT_EQ(ticker.Next(), Time::Unix(50));
}

TEST(RealClock, AfterFuncFiresAndStopPrevents) {
  std::atomic<int> fired{0};
  auto stopped = RealClock().AfterFunc(1h, [&] { fired.fetch_add(100); });
  auto [ctx, cancel] = WithCancel(Background());
  // The count is raised before the cancel, so the thread released by ctx.Wait already sees it.
  auto t = RealClock().AfterFunc(1ms, [&, cancel = cancel] {
    fired.fetch_add(1);
    cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(stopped->Stop());
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(t->Stop());
}

// Timers due after the earliest do not wake the timer thread: each must
// still fire when the ones before it are stopped or have fired.
TEST(RealClock, LaterTimersFireAfterEarlierOnesStopOrFire) {
  std::atomic<int> fired{0};
  auto [ctx, cancel] = WithCancel(Background());
  auto first = RealClock().AfterFunc(50ms, [&] { fired.fetch_add(100); });
  auto second = RealClock().AfterFunc(60ms, [&] { fired.fetch_add(1); });
  auto third = RealClock().AfterFunc(80ms, [&, cancel = cancel] {
    fired.fetch_add(10);
    cancel();
  });
  EXPECT_TRUE(first->Stop());
  ctx.Wait();
  // 1 and 10 come from the second and third timers; a stopped first timer that still fired would
  // add 100.
  EXPECT_EQ(fired.load(), 11);
  EXPECT_FALSE(second->Stop());
  EXPECT_FALSE(third->Stop());
}

}  // namespace
}  // namespace ferrolt::base
