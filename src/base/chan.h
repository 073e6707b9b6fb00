// Chan<T>: a bounded, closable queue between tasks. Send and Recv return as
// soon as the item moves, the queue closes or the context ends; RecvUntil
// also gives up at a deadline on a Clock.
//
// Close() lets receivers drain what is queued and then report the end;
// sending to a closed queue fails with ErrChanClosed.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace ferrolt::base {

inline const Error ErrChanClosed = NewSentinel("send on closed queue");

// How a receive with a deadline ended.
enum class RecvOutcome {
  Item,         // an item was taken
  Closed,       // the queue is closed and drained
  TimedOut,     // the deadline came first
  ContextDone,  // the context ended first
};

template <class T>
struct Received {
  RecvOutcome outcome = RecvOutcome::Closed;
  std::optional<T> item{};     // set exactly when outcome is Item
  std::optional<Error> err{};  // the context's error, exactly when outcome is ContextDone

  static Received Of(T value) { return {RecvOutcome::Item, std::move(value), std::nullopt}; }
  static Received End() { return {RecvOutcome::Closed, std::nullopt, std::nullopt}; }
  static Received Expired() { return {RecvOutcome::TimedOut, std::nullopt, std::nullopt}; }
  static Received Ended(const Context& ctx) {
    return {RecvOutcome::ContextDone, std::nullopt, ctx.Err().error()};
  }
  // The same ending for another item type; only for outcomes without an item.
  template <class U>
  static Received Like(const Received<U>& other) {
    return {other.outcome, std::nullopt, other.err};
  }
};

template <class T>
class Chan {
 public:
  // capacity is at least 1.
  explicit Chan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room. Fails with ErrChanClosed, or ctx's error when it ends first.
  Status Send(const Context& ctx, T item) { return Offer(ctx, item); }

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

  // Like Recv, but also gives up once clock reaches deadline. An ended
  // context, then a passed deadline, win over a queued item (which stays
  // queued): a steady flow of items cannot hold off a tick or a cancellation.
  Received<T> RecvUntil(const Context& ctx, Time deadline, Clock& clock = RealClock()) {
    if (ctx.Done()) return Received<T>::Ended(ctx);
    const Duration left = deadline.Sub(clock.Now());
    if (left <= Duration::zero()) return Received<T>::Expired();
    {
      std::unique_lock lk(mu_);
      if (!items_.empty() || closed_) return Taken(PopLocked(lk));
    }
    // Declared before the lock: never unregistered or stopped under it, as
    // both wait for a wake-up that may be waiting for the lock.
    bool expired = false;  // guarded by mu_
    auto reg = ctx.OnDone([this] { Wake(); });
    StopOnExit timer{clock.AfterFunc(left, [this, &expired] {
      {
        std::lock_guard lk(mu_);
        expired = true;
      }
      not_empty_.notify_all();
    })};
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return !items_.empty() || closed_ || expired || ctx.Done(); });
    const bool done = ctx.Done();
    if (done || expired) {
      // The wake-up of a Send may have come to this receiver, which leaves
      // the item: pass it on to another.
      if (!items_.empty()) {
        lk.unlock();
        not_empty_.notify_one();
      }
      return done ? Received<T>::Ended(ctx) : Received<T>::Expired();
    }
    return Taken(PopLocked(lk));
  }

  // Like Send, but the item is taken only on success: on failure (closed,
  // or ctx ended first) it stays with the caller.
  Status Offer(const Context& ctx, T& item) {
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

  // Non-blocking: false when it would wait.
  bool TrySend(T& item) {
    std::unique_lock lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    lk.unlock();
    not_empty_.notify_one();
    return true;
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
  struct StopOnExit {
    std::unique_ptr<Timer> timer;
    ~StopOnExit() { timer->Stop(); }
  };

  static Received<T> Taken(std::optional<T> item) {
    if (!item) return Received<T>::End();
    return Received<T>::Of(std::move(*item));
  }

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
