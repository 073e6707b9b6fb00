// TaskGroup: runs tasks on their own threads under a shared child context.
// The first task to fail cancels that context (with its error as the cause);
// Wait() joins every task and returns that first error.
//
// Thread-safety: Go() may be called from any thread, including from tasks of
// the same group, until Wait() has been called; Wait() is called once, by the
// owner. The destructor cancels and joins whatever still runs.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ferrolt::base {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // The context tasks run under; ends at the first failure or when the parent ends.
  const Context& ctx() const { return ctx_; }

  void Go(std::function<Status(const Context&)> task);

  // Joins every task, then ends the group's context; returns the first error.
  Status Wait();

 private:
  void Fail(Error err);

  Context ctx_;
  Canceler cancel_;
  std::mutex mu_;
  std::vector<std::jthread> threads_;  // guarded by mu_
  std::optional<Error> first_error_;   // guarded by mu_
};

}  // namespace ferrolt::base
