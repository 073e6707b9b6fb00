// TaskQueue<T>: a bounded queue filled by a task that the queue's handle
// owns. The task runs under a child of the caller's context and the queue is
// closed when the task ends, whatever the outcome. The consumer receives
// until the queue is closed; destroying the handle cancels the task, closes
// the queue (so a task waiting to hand over an item gives up) and joins it.
//
// Thread-safety: Recv and TryRecv may be called from any thread; the handle
// itself belongs to its consumer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace ferrolt::mongodb {

template <class T>
class TaskQueue {
 public:
  // body fills the queue; it must return once ctx ends or a send fails.
  using Body = std::function<void(const base::Context& ctx, base::Chan<T>& out)>;

  TaskQueue(const base::Context& parent, size_t capacity, Body body)
      : chan_(std::make_shared<base::Chan<T>>(capacity)) {
    auto child = base::WithCancel(parent);
    cancel_ = child.cancel;
    task_ = std::jthread([ctx = child.ctx, chan = chan_, body = std::move(body)] {
      body(ctx, *chan);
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
  base::Result<std::optional<T>> Recv(const base::Context& ctx) { return chan_->Recv(ctx); }
  std::optional<T> TryRecv() { return chan_->TryRecv(); }
  size_t Capacity() const { return chan_->Capacity(); }
  size_t Size() const { return chan_->Size(); }

 private:
  std::shared_ptr<base::Chan<T>> chan_;
  base::Canceler cancel_;
  std::jthread task_;
};

}  // namespace ferrolt::mongodb
