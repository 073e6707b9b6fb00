// WorkerPool: a fixed set of threads for short fan-out work that its caller
// waits for, such as the chunks of one bulk write, so that such work does
// not start threads of its own on every call.
//
// A caller hands over n tasks with Run and waits for all of them. Workers
// take a call's tasks earliest first while the caller itself runs them
// latest first, so a call never waits for a place in the queue: when every
// worker is busy (or the pool has none, or has stopped) the caller runs its
// tasks alone. Nothing ever waits for a thread that its own caller
// occupies, so any number of concurrent callers, tasks that call Run
// themselves included, cannot deadlock the pool.
//
// Tasks must end on their own (by a deadline or a context of theirs): Run
// waits for the tasks that workers have begun, as a join would, since they
// use what the caller lent them.
//
// Thread-safety: Run and Stop may be called from any thread, workers
// included. The pool must outlive every Run call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace ferrolt::base {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops the pool and joins the workers, each after its current task.
  ~WorkerPool();

  size_t Threads() const { return workers_.size(); }

  // Runs task(0) … task(n - 1), spread over the free workers and the
  // calling thread, and returns once every one has ended. A single task
  // runs on the calling thread. When tasks throw, the first exception is
  // rethrown here after all the tasks have ended.
  template <class F>
  requires std::is_invocable_v<F&, size_t>
  void Run(size_t n, F&& task) {
    using Fn = std::remove_reference_t<F>;
    if (n == 0) return;
    if (n == 1) {
      task(size_t{0});
      return;
    }
    call c(n, const_cast<void*>(static_cast<const void*>(std::addressof(task))),
           [](void* fn, size_t i) { (*static_cast<Fn*>(fn))(i); });
    run(c);
  }

  // Workers take no further task and end after their current one; from
  // then on every call runs on its caller alone. Does not wait.
  void Stop();

 private:
  // One Run call, owned by its caller's frame; guarded by mu_ but for fn.
  struct call {
    call(size_t n, void* task, void (*run)(void*, size_t)) : fn(task), invoke(run), end(n) {}
    void* const fn;
    void (*const invoke)(void*, size_t);
    size_t next = 0;     // the earliest task not taken yet: workers take it
    size_t end;          // one past the latest task not taken yet: the caller takes it
    size_t running = 0;  // tasks taken by workers that have not ended
    bool queued = false;
    std::exception_ptr failure;
    std::condition_variable idle;  // running fell to 0
  };

  void run(call& c);
  // Runs task i of c, keeping its exception (the first of the call) in c.
  void runTask(call& c, size_t i);
  void work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<call*> queue_;  // guarded by mu_; calls with tasks left to take, oldest first
  bool stopping_ = false;    // guarded by mu_
  std::vector<std::jthread> workers_;
};

}  // namespace ferrolt::base
