#include "base/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>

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
