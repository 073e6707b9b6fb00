// Chan<T>: a bounded, closable queue between tasks. Send and Recv return as
// soon as the item moves, the queue closes or the context ends.
//
// Close() lets receivers drain what is queued and then report the end;
// sending to a closed queue fails with ErrChanClosed.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace ferrolt::base {

inline const Error ErrChanClosed = NewSentinel("send on closed queue");

template <class T>
class Chan {
 public:
  // capacity is at least 1.
  explicit Chan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room. Fails with ErrChanClosed, or ctx's error when it ends first.
  Status Send(const Context& ctx, T item) {
    Context::Registration reg;  // declared first: never unregistered under the queue lock
    std::unique_lock lk(mu_);
    if (closed_) return ErrChanClosed;
    if (items_.size() >= capacity_) {
      if (ctx.Done()) return ctx.Err();
      lk.unlock();
      reg = ctx.OnDone([this] { Wake(); });
      lk.lock();
      not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
      if (closed_) return ErrChanClosed;
      if (items_.size() >= capacity_) return ctx.Err();
    }
    items_.push_back(std::move(item));
    lk.unlock();
    not_empty_.notify_one();
    return OkStatus();
  }

  // The next item; std::nullopt once closed and drained; ctx's error when it
  // ends first (queued items stay queued).
  Result<std::optional<T>> Recv(const Context& ctx) {
    Context::Registration reg;  // declared first: never unregistered under the queue lock
    std::unique_lock lk(mu_);
    if (items_.empty() && !closed_) {
      if (ctx.Done()) return ctx.Err().error();
      lk.unlock();
      reg = ctx.OnDone([this] { Wake(); });
      lk.lock();
      not_empty_.wait(lk, [&] { return !items_.empty() || closed_ || ctx.Done(); });
      if (items_.empty() && !closed_) return ctx.Err().error();
    }
    return PopLocked(lk);
  }

  // Non-blocking forms: false / std::nullopt when they would wait.
  bool TrySend(T& item) {
    std::unique_lock lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }
  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked(lk);
  }

  // Idempotent.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;  // closed and drained
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return item;
  }

  void Wake() {
    // Taking the lock orders the wake-up after the waiter's predicate check.
    { std::lock_guard lk(mu_); }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace ferrolt::base
