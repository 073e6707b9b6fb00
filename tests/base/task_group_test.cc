#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace ferrolt::base {
namespace {

const Error ErrBoom = NewSentinel("boom");

TEST(TaskGroup, FirstErrorCancelsTheOthersAndIsReturned) {
  TaskGroup group(Background());
  std::atomic<int> saw_cancel{0};
  for (int i = 0; i < 4; ++i) {
    group.Go([&](const Context& ctx) -> Status {
      ctx.Wait();
      if (ctx.Cause() && Is(*ctx.Cause(), ErrBoom)) saw_cancel.fetch_add(1);
      return Errorf("worker stopped: {}", ctx.Err().error());
    });
  }
  group.Go([](const Context&) -> Status { return Errorf("range 3: {}", ErrBoom); });
  Status s = group.Wait();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "range 3: boom");
  EXPECT_EQ(saw_cancel.load(), 4);
  EXPECT_TRUE(group.ctx().Done());
}

TEST(TaskGroup, AllSucceedAndTasksMayStartTasks) {
  TaskGroup group(Background());
  std::atomic<int> ran{0};
  group.Go([&](const Context&) -> Status {
    ran.fetch_add(1);
    for (int i = 0; i < 3; ++i) {
      group.Go([&](const Context& ctx) -> Status {
        ran.fetch_add(1);
        EXPECT_FALSE(ctx.Done());
        return OkStatus();
      });
    }
    return OkStatus();
  });
  EXPECT_TRUE(group.Wait().has_value());
  EXPECT_EQ(ran.load(), 4);
}

TEST(TaskGroup, ExceptionsBecomeErrors) {
  TaskGroup group(Background());
  group.Go([](const Context&) -> Status { throw std::runtime_error("bad state"); });
  Status s = group.Wait();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "task failed with exception: bad state");
}

TEST(TaskGroup, ParentCancellationReachesTasksAndDestructorJoins) {
  auto [parent, cancel] = WithCancel(Background());
  std::atomic<bool> ended{false};
  {
    TaskGroup group(parent);
    group.Go([&](const Context& ctx) -> Status {
      ctx.Wait();
      ended.store(true);
      return OkStatus();
    });
    cancel();
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace ferrolt::base
