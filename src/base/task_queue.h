// TaskQueue<T>: a bounded queue filled by a task that the queue's handle
// owns. The task runs under a child of the caller's context and the queue is
// closed when the task ends, whatever the outcome. The consumer receives
// until the queue is closed; destroying the handle cancels the task, closes
// the queue (so a task waiting to hand over items gives up) and joins it.
//
// Items move between the threads in batches: handing them over one at a
// time costs a thread wake-up (and soon a context switch) per item whenever
// one side waits for the other, which for a fast stream of documents costs
// more than the documents themselves. The producer's Sink collects up to
// `batch` items before handing them over (Flush hands over early); the
// consumer still receives item by item. At most `capacity` items wait in
// the queue, plus one batch being filled and one being received.
//
// Thread-safety: one producer (the task) and one consumer thread; the handle
// belongs to its consumer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace ferrolt::base {

template <class T>
class TaskQueue {
 public:
  // The producer's end.
  class Sink {
   public:
    Sink(Chan<std::vector<T>>& chan, size_t batch) : chan_(chan), batch_(batch) {}

    // Adds item; hands the batch over when it is full, waiting for room or
    // the end of ctx. A failure (ctx's error, or ErrChanClosed once the
    // consumer is gone) drops the batch.
    [[nodiscard]] Status Send(const Context& ctx, T item) {
      pending_.push_back(std::move(item));
      if (pending_.size() < batch_) return OkStatus();
      return Flush(ctx);
    }

    // Hands over what has been added, however little.
    [[nodiscard]] Status Flush(const Context& ctx) {
      if (pending_.empty()) return OkStatus();
      std::vector<T> batch;
      batch.swap(pending_);
      // Large batches grow as they fill instead of reserving their whole size.
      pending_.reserve(std::min<size_t>(batch_, kReserveLimit));
      return chan_.Send(ctx, std::move(batch));
    }

    // Adds item without handing anything over, however many are pending.
    void Stage(T item) { pending_.push_back(std::move(item)); }

    // Hands over what has been added if the queue has room now; false (the
    // items stay pending) when it would wait or the queue is closed.
    bool TryFlush() {
      if (pending_.empty()) return true;
      std::vector<T> batch;
      batch.swap(pending_);
      if (chan_.TrySend(batch)) {
        pending_.reserve(std::min<size_t>(batch_, kReserveLimit));
        return true;
      }
      batch.swap(pending_);  // TrySend leaves a batch it refuses untouched
      return false;
    }

    // Hands over what has been added, waiting for room until ctx ends; on
    // failure (ctx ended first, or the queue is closed) the items stay
    // pending instead of being dropped.
    [[nodiscard]] Status FlushKeeping(const Context& ctx) {
      if (pending_.empty()) return OkStatus();
      std::vector<T> batch;
      batch.swap(pending_);
      if (auto st = chan_.Offer(ctx, batch); !st) {
        batch.swap(pending_);  // Offer leaves a batch it refuses untouched
        return st;
      }
      pending_.reserve(std::min<size_t>(batch_, kReserveLimit));
      return OkStatus();
    }

    // Drops what has been added and not handed over.
    void Discard() { pending_.clear(); }

    // How many items wait in the sink, not yet handed over.
    size_t Pending() const { return pending_.size(); }

   private:
    static constexpr size_t kReserveLimit = 1024;
    Chan<std::vector<T>>& chan_;
    const size_t batch_;
    std::vector<T> pending_;
  };

  // body fills the queue; it must return once ctx ends or a send fails.
  // Whatever it leaves in the sink is handed over after it returns.
  using Body = std::function<void(const Context& ctx, Sink& out)>;

  TaskQueue(const Context& parent, size_t capacity, size_t batch, Body body)
      : batch_(std::max<size_t>(1, std::min(batch, capacity))),
        capacity_(std::max<size_t>(1, capacity)),
        chan_(std::make_shared<Chan<std::vector<T>>>(std::max<size_t>(1, capacity_ / batch_))) {
    auto child = WithCancel(parent);
    cancel_ = child.cancel;
    task_ = std::jthread([ctx = child.ctx, chan = chan_, batch = batch_, body = std::move(body)] {
      Sink sink(*chan, batch);
      body(ctx, sink);
      // Waits for the consumer, or for the handle to go (which closes the queue).
      IgnoreError(sink.Flush(Background()), "the consumer went away");
      chan->Close();
    });
  }
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;
  ~TaskQueue() {
    cancel_();
    chan_->Close();
    // task_ is declared last, so it is joined before the other members go.
  }

  // The next item; std::nullopt once the task has ended and the queue is
  // drained; ctx's error when it ends first.
  Result<std::optional<T>> Recv(const Context& ctx) {
    if (next_ == received_.size()) {
      auto batch = chan_->Recv(ctx);
      if (!batch) return batch.error();
      if (!batch->has_value()) return std::optional<T>();
      received_ = std::move(**batch);
      next_ = 0;
    }
    return std::optional<T>(std::move(received_[next_++]));
  }

  // Like Recv, but also gives up once clock reaches deadline; an ended
  // context, then a passed deadline, win over waiting items, as in
  // Chan::RecvUntil.
  Received<T> RecvUntil(const Context& ctx, Time deadline, Clock& clock = RealClock()) {
    if (ctx.Done()) return Received<T>::Ended(ctx);
    if (clock.Now() >= deadline) return Received<T>::Expired();
    if (next_ == received_.size()) {
      auto batch = chan_->RecvUntil(ctx, deadline, clock);
      if (batch.outcome != RecvOutcome::Item) return Received<T>::Like(batch);
      received_ = std::move(*batch.item);
      next_ = 0;
    }
    return Received<T>::Of(std::move(received_[next_++]));
  }

  // How many items may wait in the queue (batches being filled or received
  // come on top).
  size_t Capacity() const { return capacity_; }
  size_t BatchSize() const { return batch_; }

 private:
  const size_t batch_;
  const size_t capacity_;
  std::shared_ptr<Chan<std::vector<T>>> chan_;
  Canceler cancel_;
  std::vector<T> received_;  // consumer side
  size_t next_ = 0;          // consumer side
  std::jthread task_;
};

}  // namespace ferrolt::base
