// Interrupt handling for the process entry. The first SIGINT or SIGTERM
// cancels the root context, so a running command can flush its progress and
// release its lease; the default handling is then restored, so a second
// signal ends the process at once.
//
// Signals are received by a dedicated thread with sigwait, so nothing runs
// in an asynchronous signal handler.
#pragma once

#include <atomic>
#include <csignal>
#include <thread>

#include "base/context.h"

namespace ferrolt::cli {

class SignalWatcher {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread; threads started after
  // this inherit the block. Construct it first in main, before any thread.
  SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  // Stops the capture and joins the watcher thread.
  ~SignalWatcher();

  // Cancelled, without a cause, by the first signal.
  const base::Context& Context() const { return ctx_; }

 private:
  void watch();

  base::Context ctx_;
  base::Canceler cancel_;
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
};

}  // namespace ferrolt::cli
