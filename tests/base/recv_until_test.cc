// The receive with a deadline, the same cases for Chan and TaskQueue, on a
// fake clock; then both under real threads and the real clock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task_queue.h"

namespace ferrolt::base {
namespace {

constexpr Duration kRecvDeadline = 10s;
constexpr Duration kCtxDeadline = 5s;
constexpr Duration kRealWait = 10s;

// A Chan used directly.
class ChanHarness {
 public:
  void Put(int v) { ASSERT_TRUE(ch_.Send(Background(), v)); }
  void Close() { ch_.Close(); }
  Received<int> RecvUntil(const Context& ctx, Time deadline, Clock& clock) {
    return ch_.RecvUntil(ctx, deadline, clock);
  }
  Result<std::optional<int>> Recv(const Context& ctx) { return ch_.Recv(ctx); }

 private:
  Chan<int> ch_{8};
};

// A TaskQueue whose task forwards what the test feeds it. Put returns once
// the item has been handed over to the queue.
class TaskQueueHarness {
 public:
  void Put(int v) {
    ASSERT_TRUE(feed_.Send(Background(), v));
    auto ack = acks_.Recv(Background());
    ASSERT_TRUE(ack && ack->has_value());
  }
  // Ends the task, which closes the queue (asynchronously).
  void Close() { feed_.Close(); }
  Received<int> RecvUntil(const Context& ctx, Time deadline, Clock& clock) {
    return q_.RecvUntil(ctx, deadline, clock);
  }
  Result<std::optional<int>> Recv(const Context& ctx) { return q_.Recv(ctx); }

 private:
  Chan<int> feed_{8};
  Chan<int> acks_{8};
  TaskQueue<int> q_{Background(), 4, 1, [this](const Context& ctx, TaskQueue<int>::Sink& out) {
                      for (;;) {
                        auto next = feed_.Recv(ctx);
                        if (!next || !next->has_value()) return;
                        if (!out.Send(ctx, **next)) return;
                        IgnoreError(acks_.Send(ctx, **next), "the test is gone");
                      }
                    }};
};

enum class Step {
  Put1,            // an item with value 1
  Put7,            // an item with value 7
  Close,           // the queue closes
  Cancel,          // the receiver's context is cancelled
  PassDeadline,    // the clock reaches the receive's deadline exactly
  PassCtxDeadline  // the clock reaches the context's own deadline
};

struct Case {
  const char* name;
  std::vector<Step> before;    // done before the receive starts
  std::optional<Step> during;  // done once the receiver waits
  bool ctx_has_deadline;       // kCtxDeadline, before the receive's own
  RecvOutcome want;
  std::optional<int> want_item;
  std::optional<Error> want_err;
  // What a plain receive finds afterwards: an item left queued, or none.
  std::optional<int> left;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"item before the deadline", {Step::Put1}, {}, false, RecvOutcome::Item, 1, {}, {}},
      {"item arriving while waiting", {}, Step::Put7, false, RecvOutcome::Item, 7, {}, {}},
      {"deadline first", {}, Step::PassDeadline, false, RecvOutcome::TimedOut, {}, {}, {}},
      {"deadline already passed wins over a queued item",
       {Step::Put1, Step::PassDeadline},
       {},
       false,
       RecvOutcome::TimedOut,
       {},
       {},
       1},
      {"close first", {}, Step::Close, false, RecvOutcome::Closed, {}, {}, {}},
      {"closed queue still hands out what it holds",
       {Step::Put1, Step::Close},
       {},
       false,
       RecvOutcome::Item,
       1,
       {},
       {}},
      {"context first", {}, Step::Cancel, false, RecvOutcome::ContextDone, {}, ErrCanceled, {}},
      {"context ended wins over a queued item",
       {Step::Put1, Step::Cancel},
       {},
       false,
       RecvOutcome::ContextDone,
       {},
       ErrCanceled,
       1},
      {"context deadline before the receive's",
       {},
       Step::PassCtxDeadline,
       true,
       RecvOutcome::ContextDone,
       {},
       ErrDeadlineExceeded,
       {}},
  };
  return cases;
}

template <class H>
class RecvUntilTest : public ::testing::Test {
 protected:
  void Do(H& h, Step step, Time start, const Canceler& cancel) {
    switch (step) {
      case Step::Put1:
        h.Put(1);
        break;
      case Step::Put7:
        h.Put(7);
        break;
      case Step::Close:
        h.Close();
        break;
      case Step::Cancel:
        cancel();
        break;
      case Step::PassDeadline:
        clock_.Set(start.Add(kRecvDeadline));
        break;
      case Step::PassCtxDeadline:
        clock_.Set(start.Add(kCtxDeadline));
        break;
    }
  }

  FakeClock clock_;
};

using Harnesses = ::testing::Types<ChanHarness, TaskQueueHarness>;
TYPED_TEST_SUITE(RecvUntilTest, Harnesses);

TYPED_TEST(RecvUntilTest, Cases) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto h = std::make_unique<TypeParam>();
    const Time start = this->clock_.Now();
    auto [ctx, cancel] = c.ctx_has_deadline
                             ? WithDeadline(Background(), start.Add(kCtxDeadline), this->clock_)
                             : WithCancel(Background());
    for (Step s : c.before) this->Do(*h, s, start, cancel);

    const size_t timers = this->clock_.PendingTimers();
    std::optional<Received<int>> got;
    {
      std::jthread receiver(
          [&, c_ctx = ctx] { got = h->RecvUntil(c_ctx, start.Add(kRecvDeadline), this->clock_); });
      if (c.during) {
        // The receiver waits once its deadline's timer is set.
        ASSERT_TRUE(this->clock_.WaitForTimers(timers + 1, kRealWait));
        this->Do(*h, *c.during, start, cancel);
      }
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->outcome, c.want);
    EXPECT_EQ(got->item, c.want_item);
    EXPECT_EQ(got->err.has_value(), c.want_err.has_value());
    if (got->err && c.want_err) {
      EXPECT_TRUE(got->err->SameAs(*c.want_err)) << got->err->Text();
    }
    // Once the context's own timer is gone too, none is left: the receive
    // stopped its timer on the way out.
    cancel();
    EXPECT_EQ(this->clock_.PendingTimers(), 0u);

    auto left = h->Recv(ctx);  // ended: hands out only what is queued
    if (c.left) {
      ASSERT_TRUE(left && left->has_value());
      EXPECT_EQ(**left, *c.left);
    } else {
      EXPECT_FALSE(left && left->has_value());
    }
  }
}

// The loop of a batcher: a tick at every deadline, and an item that arrives
// after a timeout is the next call's.
TYPED_TEST(RecvUntilTest, TimeoutThenItemThenClose) {
  TypeParam h;
  const Time deadline = this->clock_.Now().Add(kRecvDeadline);
  std::vector<RecvOutcome> seen;
  std::vector<int> items;
  {
    std::jthread receiver([&] {
      Time next = deadline;
      for (;;) {
        auto r = h.RecvUntil(Background(), next, this->clock_);
        seen.push_back(r.outcome);
        if (r.outcome == RecvOutcome::TimedOut) next = next.Add(kRecvDeadline);
        if (r.outcome == RecvOutcome::Item) items.push_back(*r.item);
        if (r.outcome == RecvOutcome::Closed) return;
      }
    });
    ASSERT_TRUE(this->clock_.WaitForTimers(1, kRealWait));
    this->clock_.Set(deadline);
    ASSERT_TRUE(this->clock_.WaitForTimers(1, kRealWait));
    h.Put(7);
    ASSERT_TRUE(this->clock_.WaitForTimers(1, kRealWait));
    h.Close();
  }
  EXPECT_EQ(seen, (std::vector<RecvOutcome>{RecvOutcome::TimedOut, RecvOutcome::Item,
                                            RecvOutcome::Closed}));
  EXPECT_EQ(items, std::vector<int>{7});
}

// Real threads and the real clock, with deadlines short enough that timers
// fire while items move: each item arrives exactly once, in order per
// producer, and a cancellation leaves the rest queued for a later receive.
TEST(RecvUntilConcurrency, ChanLosesNothingToTimeoutsOrCancellation) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 3000;
  Chan<int> ch(4);
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<int> last(kProducers, -1);
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  auto take = [&](int v) {
    const int p = v / kPerProducer;
    EXPECT_GT(v, last[p]);
    last[p] = v;
    sum.fetch_add(v);
    count.fetch_add(1);
  };
  {
    // One consumer (so order per producer can be checked), cancelled
    // half-way; it then takes the rest without a deadline until the end.
    std::jthread consumer([&, c = ctx] {
      for (;;) {
        auto r = ch.RecvUntil(c, RealClock().Now().Add(50us));
        if (r.outcome == RecvOutcome::ContextDone) break;
        ASSERT_NE(r.outcome, RecvOutcome::Closed);
        if (r.outcome == RecvOutcome::Item) take(*r.item);
      }
      for (;;) {
        auto r = ch.Recv(Background());
        ASSERT_TRUE(r);
        if (!r->has_value()) return;
        take(**r);
      }
    });
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            ASSERT_TRUE(ch.Send(Background(), p * kPerProducer + i));
            if (i % 256 == 0) std::this_thread::sleep_for(200us);
          }
        });
      }
      while (count.load() < kProducers * kPerProducer / 2) std::this_thread::sleep_for(100us);
      cancel();
    }
    ch.Close();
  }
  const long long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(RecvUntilConcurrency, TaskQueueKeepsOrderAcrossTimeouts) {
  constexpr int kItems = 20000;
  TaskQueue<int> q(Background(), 64, 8, [](const Context& ctx, TaskQueue<int>::Sink& out) {
    for (int i = 0; i < kItems; ++i) {
      if (!out.Send(ctx, i)) return;
      if (i % 1000 == 0) {
        if (!out.Flush(ctx)) return;
        std::this_thread::sleep_for(200us);
      }
    }
  });
  int next = 0;
  for (;;) {
    auto r = q.RecvUntil(Background(), RealClock().Now().Add(20us));
    if (r.outcome == RecvOutcome::Closed) break;
    ASSERT_NE(r.outcome, RecvOutcome::ContextDone);
    if (r.outcome == RecvOutcome::Item) {
      ASSERT_EQ(*r.item, next);
      ++next;
    }
  }
  EXPECT_EQ(next, kItems);
}

}  // namespace
}  // namespace ferrolt::base
