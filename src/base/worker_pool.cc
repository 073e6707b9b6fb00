#include "base/worker_pool.h"

#include <algorithm>
#include <utility>

namespace ferrolt::base {

WorkerPool::WorkerPool(size_t threads) {
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  Stop();
  for (auto& w : workers_) w.join();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void WorkerPool::runTask(call& c, size_t i) {
  try {
    c.invoke(c.fn, i);
  } catch (...) {
    std::lock_guard lk(mu_);
    if (!c.failure) c.failure = std::current_exception();
  }
}

void WorkerPool::run(call& c) {
  std::unique_lock lk(mu_);
  if (!stopping_ && !workers_.empty()) {
    queue_.push_back(&c);
    c.queued = true;
    // The caller takes one task itself; wake a worker for each of the others.
    const size_t for_workers = c.end - c.next - 1;
    if (for_workers >= workers_.size()) {
      wake_.notify_all();
    } else {
      for (size_t i = 0; i < for_workers; ++i) wake_.notify_one();
    }
  }
  while (c.next < c.end) {
    const size_t i = --c.end;
    if (c.next == c.end && c.queued) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &c));
      c.queued = false;
    }
    lk.unlock();
    runTask(c, i);
    lk.lock();
  }
  // What is left runs on workers. Each task ends on its own; they must be
  // waited for because they use what the caller lent them.
  c.idle.wait(lk, [&] { return c.running == 0; });
  if (c.failure) std::rethrow_exception(c.failure);
}

void WorkerPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    // Stop ends this wait; the pool's owner always stops it.
    wake_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    call& c = *queue_.front();
    const size_t i = c.next++;
    if (c.next == c.end) {
      queue_.pop_front();
      c.queued = false;
    }
    ++c.running;
    lk.unlock();
    runTask(c, i);
    lk.lock();
    // Notified under the lock: once the caller sees running at 0 it may
    // return and destroy c, which it cannot do before this unlock.
    if (--c.running == 0) c.idle.notify_all();
  }
}

}  // namespace ferrolt::base
