/*
 * Covers how contexts end and how that spreads: a cancel or deadline passes from parent to child,
 * never upwards, and the first cause stays. Err gives the kind of end, cancelled or past the
 * deadline, while Cause gives the reason handed to the canceler. Deadlines are tested mostly on a
 * fake clock, so they pass exactly when the test advances it. The later tests race callbacks,
 * waiters and new children against a cancel.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace ferrolt::base {
namespace {

// A reason of the tests' own, so that a cause passed down can be told from the plain ErrCanceled.
const Error ErrLeaseLost = NewSentinel("lease lost");

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  // Err returns a status, so having a value means there is no error and the context is still live.
  EXPECT_TRUE(bg.Err().has_value());
  EXPECT_FALSE(bg.Cause().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelEndsChildrenWithTheSameCause) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  EXPECT_FALSE(grandchild.Done());

  // A cancel with a reason still reads as ErrCanceled through Err; only Cause shows the lost
  // lease.
  cancel_parent(ErrLeaseLost);
  for (const Context* c : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(c->Done());
    ASSERT_FALSE(c->Err().has_value());
    EXPECT_TRUE(Is(c->Err().error(), ErrCanceled));
    ASSERT_TRUE(c->Cause().has_value());
    EXPECT_TRUE(Is(*c->Cause(), ErrLeaseLost));
  }
  // A later cancel changes nothing.
  cancel_child();
  EXPECT_TRUE(Is(*child.Cause(), ErrLeaseLost));
}

TEST(Context, CancellingAChildLeavesTheParentAlone) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  // With no reason given, the cause is ErrCanceled itself.
  EXPECT_TRUE(Is(*child.Cause(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  cancel_parent();
}

TEST(Context, ChildOfAnEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel(ErrLeaseLost);
  auto [child, unused] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Cause(), ErrLeaseLost));
}

TEST(Context, WithoutCancelOutlivesItsParent) {
  auto [parent, cancel] = WithCancel(Background());
  Context detached = WithoutCancel(parent);
  // A context cut loose from its parent can still be given a limit of its own, and the parent's
  // cancel must not reach that one either.
  auto [bounded, cancel_bounded] = WithTimeout(detached, 1h);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(bounded.Done());
  ASSERT_TRUE(bounded.Deadline().has_value());
  cancel_bounded();
}

TEST(Context, DeadlineOnAFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 10s, clock);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock.Now().Add(10s));
  clock.Advance(9s);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(*ctx.Cause(), ErrDeadlineExceeded));
  // The timer that fired is no longer counted as pending.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, EarlierParentDeadlineWins) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithTimeout(Background(), 5s, clock);
  auto [child, cancel_child] = WithTimeout(parent, 1h, clock);
  // The child asked for an hour but reports its parent's five seconds, so callers can trust
  // Deadline without walking up the chain.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  clock.Advance(5s);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err().error(), ErrDeadlineExceeded));
}

// The time left is measured on the clock that set the deadline, whichever
// context in the chain set it: a fake clock's deadline lies years in the
// real past, and reading it on the real clock would end every call at once.
TEST(Context, RemainingIsMeasuredOnTheDeadlinesOwnClock) {
  FakeClock clock;
  auto [none, cancel_none] = WithCancel(Background());
  EXPECT_FALSE(none.Remaining().has_value());

  auto [fake, cancel_fake] = WithTimeout(Background(), 10s, clock);
  auto [child, cancel_child] = WithCancel(fake);
  auto [later, cancel_later] = WithTimeout(fake, 1h);  // real clock, but the parent's is earlier
  auto [real, cancel_real] = WithTimeout(Background(), 10s);
  clock.Advance(4s);
  struct Case {
    const char* name;
    const Context* ctx;
    Duration low, high;
  };
  // Four of the ten seconds have passed on the fake clock, leaving exactly 6. The real clock gets
  // a range because some time passes while the test runs.
  const std::vector<Case> cases = {
      {"own fake deadline", &fake, 6s, 6s},
      {"inherited by a child", &child, 6s, 6s},
      {"the parent's earlier one", &later, 6s, 6s},
      {"real clock", &real, 9s, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.ctx->Remaining().has_value());
    EXPECT_GE(*c.ctx->Remaining(), c.low);
    EXPECT_LE(*c.ctx->Remaining(), c.high);
  }
  clock.Advance(7s);
  // 4 + 7 is one second past the deadline of 10; the time left goes negative and is not cut off at
  // zero.
  EXPECT_EQ(*fake.Remaining(), -1s);
}

TEST(Context, PastDeadlineEndsAtOnceAndCancelStopsTheTimer) {
  FakeClock clock;
  auto [late, cancel_late] = WithDeadline(Background(), clock.Now().Add(-1s), clock);
  // The context has ended without any Advance, as its deadline lay in the past when it was made.
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(Is(late.Err().error(), ErrDeadlineExceeded));

  auto [ctx, cancel] = WithTimeout(Background(), 1s, clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  cancel();
  // Cancelling also removes the timer; otherwise it would stay pending on the clock until the
  // deadline.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(Is(ctx.Err().error(), ErrCanceled));
}

TEST(Context, RealTimeoutEnds) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded));
}

TEST(Context, OnDoneRunsOnceAndNotAfterUnregistering) {
  auto [ctx, cancel] = WithCancel(Background());
  int fired = 0;
  int unregistered_fired = 0;
  // The registration must be kept: destroying it unregisters the callback, as the inner scope
  // below shows.
  auto reg = ctx.OnDone([&] { ++fired; });
  {
    auto gone = ctx.OnDone([&] { ++unregistered_fired; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(unregistered_fired, 0);

  int immediate = 0;
  auto late = ctx.OnDone([&] { ++immediate; });
  // On a context that has already ended, the callback runs before OnDone returns.
  EXPECT_EQ(immediate, 1);
}

// Unregistering while the wake-up runs on the cancelling thread must wait for
// it to return, so the state the wake-up touches can be freed right after.
TEST(Context, UnregisterWaitsForARunningWakeUp) {
  auto [ctx, cancel] = WithCancel(Background());
  std::latch entered(1);
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  // Held through a pointer so that another thread can destroy the registration at a chosen moment.
  auto reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
    entered.count_down();
    while (!release.load()) std::this_thread::yield();
    finished.store(true);
  }));
  std::jthread canceller([&, cancel = cancel] { cancel(); });
  // From here the callback is known to be running, held in its loop until release is set.
  entered.wait();
  std::atomic<bool> unregistered{false};
  std::jthread unregisterer([&] {
    reg.reset();
    unregistered.store(true);
  });
  // Give the unregistering thread ample time to get stuck; while the wake-up
  // is still running it must not return.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(unregistered.load());
  release.store(true);
  unregisterer.join();
  // The callback sets finished as its last act, so seeing it after the join shows that destroying
  // the registration waited for the callback to return.
  EXPECT_TRUE(finished.load());
}

TEST(Context, ManyWaitersWakeOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  constexpr int kWaiters = 16;
  std::atomic<int> woke{0};
  std::latch started(kWaiters);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, c = ctx] {
      started.count_down();
      c.Wait();
      woke.fetch_add(1);
    });
  }
  // A thread may have counted down without having reached Wait. Waiting on a context that has
  // already ended returns at once, so it is still counted.
  started.wait();
  cancel(ErrLeaseLost);
  // Destroying the threads joins them, so the count below is final.
  threads.clear();
  EXPECT_EQ(woke.load(), kWaiters);
}

TEST(Context, ConcurrentChildCreationAndCancel) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = WithCancel(Background());
    // Sized up front so that each thread writes only its own slot and the vector never reallocates
    // under them.
    std::vector<Context> children(8);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // The child's own canceler is dropped, so only the parent can end it.
      threads.emplace_back([&, i, p = parent] { children[i] = WithCancel(p).ctx; });
    }
    // The cancel runs while children are being made. One made before it is ended by the parent,
    // one made after it starts ended, and both must carry the same cause.
    cancel(ErrLeaseLost);
    threads.clear();
    for (const auto& c : children) {
      EXPECT_TRUE(c.Done());
      EXPECT_TRUE(Is(*c.Cause(), ErrLeaseLost));
    }
  }
}

}  // namespace
}  // namespace ferrolt::base
