#include "base/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ferrolt::base {
namespace {

TEST(TaskQueueTest, DeliversInOrderThenCloses) {
  TaskQueue<int> q(Background(), 4, 2, [](const Context& ctx, TaskQueue<int>::Sink& out) {
    for (int i = 0; i < 5; ++i) {
      if (!out.Send(ctx, i)) return;
    }
  });
  EXPECT_EQ(q.Capacity(), 4u);
  EXPECT_EQ(q.BatchSize(), 2u);
  for (int i = 0; i < 5; ++i) {
    auto item = q.Recv(Background());
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(item->has_value());
    EXPECT_EQ(**item, i);
  }
  auto end = q.Recv(Background());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(TaskQueueTest, FlushHandsOverAPartialBatch) {
  auto [release, let_go] = WithCancel(Background());
  TaskQueue<int> q(Background(), 64, 16, [&](const Context& ctx, TaskQueue<int>::Sink& out) {
    if (!out.Send(ctx, 7) || !out.Flush(ctx)) return;
    // Nothing more until the consumer has seen the first item.
    release.Wait();
    IgnoreError(out.Send(ctx, 8), "checked by the consumer");
  });
  auto first = q.Recv(Background());
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, 7);
  let_go();
  auto second = q.Recv(Background());
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, 8);  // left in the sink, handed over when the task ended
  auto end = q.Recv(Background());
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(TaskQueueTest, TryFlushNeverWaitsAndKeepsWhatAFullQueueRefuses) {
  // Capacity 2, batches of 2: one batch fills the queue.
  auto [filled, mark_filled] = WithCancel(Background());
  auto [consumed, let_go] = WithCancel(Background());
  std::atomic<bool> refused{false};
  std::atomic<bool> taken_later{false};
  TaskQueue<int> q(Background(), 2, 2, [&](const Context& ctx, TaskQueue<int>::Sink& out) {
    EXPECT_TRUE(out.TryFlush());  // nothing pending: nothing to refuse
    out.Stage(1);
    out.Stage(2);
    EXPECT_TRUE(out.TryFlush());
    out.Stage(3);
    out.Stage(4);
    out.Stage(5);  // staging never hands over, whatever the batch size
    refused = !out.TryFlush();
    EXPECT_EQ(out.Pending(), 3u);
    mark_filled();
    consumed.Wait();
    // The consumer took the first batch: room again, and nothing was lost.
    while (!out.TryFlush()) {
      if (ctx.Done()) return;
      std::this_thread::yield();
    }
    taken_later = out.Pending() == 0;
  });
  filled.Wait();
  EXPECT_TRUE(refused);
  std::vector<int> got;
  for (int i = 0; i < 2; ++i) {
    auto item = q.Recv(Background());
    ASSERT_TRUE(item.has_value() && item->has_value());
    got.push_back(**item);
  }
  let_go();
  for (;;) {
    auto item = q.Recv(Background());
    ASSERT_TRUE(item.has_value());
    if (!item->has_value()) break;
    got.push_back(**item);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(taken_later);
}

TEST(TaskQueueTest, FlushKeepingWaitsForRoomAndKeepsTheItemsWhenItGivesUp) {
  auto [filled, mark_filled] = WithCancel(Background());
  std::atomic<bool> kept{false};
  std::atomic<bool> waited_for_room{false};
  TaskQueue<int> q(Background(), 1, 1, [&](const Context& ctx, TaskQueue<int>::Sink& out) {
    out.Stage(1);
    EXPECT_TRUE(out.FlushKeeping(ctx).has_value());  // room: handed over at once
    out.Stage(2);
    auto [gone, give_up] = WithCancel(ctx);
    give_up();
    kept = !out.FlushKeeping(gone).has_value() && out.Pending() == 1;  // full, and ctx ended
    mark_filled();
    // Waits until the consumer takes the first item.
    waited_for_room = out.FlushKeeping(ctx).has_value() && out.Pending() == 0;
  });
  filled.Wait();
  EXPECT_TRUE(kept);
  std::vector<int> got;
  for (;;) {
    auto item = q.Recv(Background());
    ASSERT_TRUE(item.has_value());
    if (!item->has_value()) break;
    got.push_back(**item);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(waited_for_room);
}

TEST(TaskQueueTest, CancellingTheCallerEndsTheTask) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> saw_cancel{false};
  TaskQueue<int> q(ctx, 1, 1, [&](const Context& task_ctx, TaskQueue<int>::Sink& out) {
    while (out.Send(task_ctx, 1)) {
    }
    saw_cancel = task_ctx.Done();
  });
  ASSERT_TRUE(q.Recv(Background()).has_value());
  cancel();
  // Drain until the task has ended and closed the queue.
  for (;;) {
    auto item = q.Recv(Background());
    ASSERT_TRUE(item.has_value());
    if (!item->has_value()) break;
  }
  EXPECT_TRUE(saw_cancel);
}

TEST(TaskQueueTest, DestroyingTheHandleReleasesATaskWaitingToSend) {
  std::atomic<bool> ended{false};
  {
    // The task ignores cancellation and waits on the queue without limit:
    // only the queue closing can let it go.
    TaskQueue<int> q(Background(), 1, 1, [&](const Context&, TaskQueue<int>::Sink& out) {
      while (out.Send(Background(), 1)) {
      }
      ended = true;
    });
    ASSERT_TRUE(q.Recv(Background()).has_value());
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ferrolt::base
