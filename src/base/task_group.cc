/*
 * Runs each task on its own thread, turns exceptions into errors, and lets the first failure
 * cancel the context that the tasks share.
 */
#include "base/task_group.h"

#include <exception>

namespace ferrolt::base {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  cancel_();
  IgnoreError(Wait(), "the owner did not wait; the tasks were cancelled instead");
}

void TaskGroup::Fail(Error err) {
  {
    std::lock_guard lk(mu_);
    if (first_error_) return;
    first_error_ = err;
  }
  // Called after mu_ is released, so nothing that the cancellation sets off runs under the lock.
  cancel_(err);
}

void TaskGroup::Go(std::function<Status(const Context&)> task) {
  std::lock_guard lk(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Status s = OkStatus();
    try {
      s = task(ctx_);
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would terminate the process.
      s = Errorf("task failed with exception: {}", e.what());
    } catch (...) {
      s = Error("task failed with unknown exception");
    }
    if (!s) Fail(s.error());
  });
}

Status TaskGroup::Wait() {
  // Tasks may start further tasks while we join, so drain until none is left.
  for (;;) {
    std::vector<std::jthread> batch;
    {
      std::lock_guard lk(mu_);
      if (threads_.empty()) break;
      batch.swap(threads_);
    }
    // Joined without holding mu_, because a running task may need it in Go or Fail.
    for (auto& t : batch) t.join();
  }
  cancel_();
  std::lock_guard lk(mu_);
  if (first_error_) return *first_error_;
  return OkStatus();
}

}  // namespace ferrolt::base
