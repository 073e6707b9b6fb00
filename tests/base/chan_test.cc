/*
 * Exercises the bounded queue between threads: order, blocking when full or empty, closing, and
 * waits that end with their context. A receive has three results the tests keep apart: an item, a
 * value holding nothing once the queue is closed and drained, and an error when the context ended.
 * The threads are joined before the final checks, either explicitly or by leaving a scope.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace ferrolt::base {
namespace {

TEST(Chan, DeliversInOrderAndDrainsAfterClose) {
  Chan<std::string> ch(3);
  ASSERT_TRUE(ch.Send(Background(), "a").has_value());
  ASSERT_TRUE(ch.Send(Background(), "b").has_value());
  ch.Close();
  // Closing twice is allowed and changes nothing.
  ch.Close();
  Status late = ch.Send(Background(), "c");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrChanClosed));

  auto first = ch.Recv(Background());
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, "a");
  EXPECT_EQ(**ch.Recv(Background()), "b");
  // The end of the queue is not an error: the outer result succeeds and the inner optional is
  // empty.
  auto end = ch.Recv(Background());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(Chan, FullQueueBlocksUntilRoomOrContextEnd) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(Background(), 1).has_value());
  int extra = 2;
  EXPECT_FALSE(ch.TrySend(extra));

  auto [ctx, cancel] = WithCancel(Background());
  std::jthread sender([&, c = ctx] {
    Status s = ch.Send(c, 2);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ErrCanceled));
  });
  // The cancel may land before or after the sender starts to wait. The queue stays full
  // throughout, so both orders end in ErrCanceled.
  cancel();
  sender.join();
  // Only the first item is queued; the cancelled send left nothing behind.
  EXPECT_EQ(ch.Size(), 1u);

  std::jthread blocked([&] { EXPECT_TRUE(ch.Send(Background(), 3).has_value()); });
  EXPECT_EQ(**ch.Recv(Background()), 1);
  blocked.join();
  EXPECT_EQ(**ch.Recv(Background()), 3);
}

TEST(Chan, RecvEndsOnContextAndKeepsQueuedItems) {
  Chan<int> ch(4);
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 1s, clock);
  std::jthread receiver([&, c = ctx] {
    auto r = ch.Recv(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  });
  // The timer belongs to the context and was set by WithTimeout, so there is no need to wait for
  // the receiver before moving the clock.
  clock.Advance(1s);
  receiver.join();

  auto [done, cancel_done] = WithCancel(Background());
  cancel_done();
  ASSERT_TRUE(ch.Send(Background(), 7).has_value());
  // An item already queued is delivered even to an ended context.
  auto r = ch.Recv(done);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 7);
  EXPECT_FALSE(ch.Recv(done).has_value());
}

TEST(Chan, CloseWakesBlockedSenderAndReceiver) {
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(Background(), 1).has_value());
  Chan<int> empty(1);
  std::latch started(2);
  std::jthread sender([&] {
    started.count_down();
    Status s = full.Send(Background(), 2);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ErrChanClosed));
  });
  std::jthread receiver([&] {
    started.count_down();
    auto r = empty.Recv(Background());
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  });
  // Both threads are running by now but may not be blocked yet; a close that comes first must give
  // them the same results.
  started.wait();
  full.Close();
  empty.Close();
}

TEST(Chan, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 5000;
  Chan<int> ch(8);
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  {
    // The scopes fix the order of shutdown: the producers are joined first, then the queue is
    // closed, and the consumers drain it and are joined last. Without the close they would wait
    // forever.
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        for (;;) {
          auto r = ch.Recv(Background());
          ASSERT_TRUE(r.has_value());
          if (!r->has_value()) return;
          sum.fetch_add(**r);
          count.fetch_add(1);
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 1; i <= kPerProducer; ++i) {
            ASSERT_TRUE(ch.Send(Background(), p * kPerProducer + i).has_value());
          }
        });
      }
    }
    ch.Close();
  }
  // The producers send each number from 1 to 20000 once, so a lost or repeated item shows in the
  // count, and one swapped for another in the sum, 200010000.
  const long long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(Chan, CancelWhileManyWaitOnAFullQueue) {
  for (int round = 0; round < 20; ++round) {
    Chan<int> ch(1);
    ASSERT_TRUE(ch.Send(Background(), 0).has_value());
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<int> cancelled{0};
    {
      std::vector<std::jthread> senders;
      for (int i = 0; i < 6; ++i) {
        senders.emplace_back([&, c = ctx] {
          Status s = ch.Send(c, 1);
          if (!s.has_value() && Is(s.error(), ErrCanceled)) cancelled.fetch_add(1);
        });
      }
      cancel();
    }
    // Nothing receives from the full queue, so no send can succeed and all six must report the
    // cancel.
    EXPECT_EQ(cancelled.load(), 6);
  }
}

}  // namespace
}  // namespace ferrolt::base
