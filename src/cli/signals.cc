#include "cli/signals.h"

#include <pthread.h>

namespace ferrolt::cli {
namespace {

// Wakes the watcher when the process is done; never sent from outside on
// purpose, and ignored unless a stop was asked for.
constexpr int kWakeSignal = SIGUSR1;

sigset_t Stops() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

sigset_t Waited() {
  sigset_t set = Stops();
  sigaddset(&set, kWakeSignal);
  return set;
}

}  // namespace

SignalWatcher::SignalWatcher() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  const sigset_t waited = Waited();
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  thread_ = std::jthread([this] { watch(); });
}

SignalWatcher::~SignalWatcher() {
  stopping_.store(true);
  pthread_kill(thread_.native_handle(), kWakeSignal);
  thread_.join();
}

void SignalWatcher::watch() {
  sigset_t waited = Waited();
  bool captured = true;
  while (true) {
    int sig = 0;
    if (sigwait(&waited, &sig) != 0) continue;
    if (sig == kWakeSignal) {
      if (stopping_.load()) return;
      continue;
    }
    if (!captured) continue;
    // An operator interrupt carries no cause, which tells it apart from
    // the engine's own cancellations.
    cancel_();
    // Stop capturing: from now on this thread neither blocks nor waits for
    // SIGINT and SIGTERM, so their default action ends the process.
    captured = false;
    sigemptyset(&waited);
    sigaddset(&waited, kWakeSignal);
    const sigset_t stops = Stops();
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  }
}

}  // namespace ferrolt::cli
