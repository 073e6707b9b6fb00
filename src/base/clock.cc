/*
 * Implements timers, sleeping and ticking on two clocks: a real one, whose callbacks run on one
 * process-wide thread, and a manual one, whose callbacks run inside Set. Both keep
 * deadline-ordered ids beside a map from id to callback. To fire, a timer leaves both maps under
 * the lock, is marked as running, and is called with the lock released; Stop reads that mark to
 * tell a running timer from a finished one. Sleep and the ticker use just the clock interface and
 * the context, so they run on either clock.
 */
#include "base/clock.h"

#include <atomic>
#include <map>

#include "base/context.h"

namespace ferrolt::base {
namespace {

// One thread serves every real timer of the process; callbacks are short
// (they end a context or wake a waiter), so one is enough.
class TimerService {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  TimerService() : thread_([this](std::stop_token st) { Loop(st); }) {}

  ~TimerService() {
    thread_.request_stop();
    cv_.notify_all();
  }

  uint64_t Add(SteadyTime when, std::function<void()> fn) {
    uint64_t id = 0;
    bool earliest = false;
    {
      std::lock_guard lk(mu_);
      id = next_id_++;
      // Equal deadlines keep insertion order, so a timer that ties with the current first one
      // sorts after it and needs no wake-up.
      const auto at = order_.emplace(when, id);
      earliest = at == order_.begin();
      entries_.emplace(id, Entry{when, std::move(fn)});
    }
    // The loop sleeps until the earliest timer; one due later changes
    // nothing for it. Waking it for every call's deadline cost two futex
    // calls and a contended lock per call.
    if (earliest) cv_.notify_all();
    return id;
  }

  bool Stop(uint64_t id) {
    std::unique_lock lk(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      EraseOrder(it->second.when, id);
      entries_.erase(it);
      return true;
    }
    // With no entry left, the callback has finished or is running now. Its own thread must not
    // wait here, since it would wait for itself.
    if (running_ == id && running_thread_ != std::this_thread::get_id()) {
      // Compares with id rather than 0, because the loop may have started the next timer before
      // this thread wakes.
      done_cv_.wait(lk, [&] { return running_ != id; });
    }
    return false;
  }

 private:
  struct Entry {
    SteadyTime when;
    std::function<void()> fn;
  };

  void EraseOrder(SteadyTime when, uint64_t id) {
    auto [lo, hi] = order_.equal_range(when);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == id) {
        order_.erase(it);
        return;
      }
    }
  }

  void Loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (order_.empty()) {
        cv_.wait(lk, st, [&] { return !order_.empty(); });
        continue;
      }
      const auto first = order_.begin();
      // Copied because Stop may erase the first element while the wait below has the lock
      // released.
      const SteadyTime when = first->first;
      if (std::chrono::steady_clock::now() < when) {
        // Ends at the deadline or when an earlier timer arrives. Either way the loop reads the
        // front again, which also covers a timer stopped meanwhile.
        cv_.wait_until(lk, st, when,
                       [&] { return !order_.empty() && order_.begin()->first < when; });
        continue;
      }
      const uint64_t id = first->second;
      order_.erase(first);
      // Taken out before unlocking, so a concurrent Stop waits for the callback instead of
      // reporting that it prevented it.
      auto node = entries_.extract(id);
      running_ = id;
      running_thread_ = std::this_thread::get_id();
      lk.unlock();
      node.mapped().fn();
      lk.lock();
      running_ = 0;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable done_cv_;
  uint64_t next_id_ = 1;
  std::multimap<SteadyTime, uint64_t> order_;
  std::map<uint64_t, Entry> entries_;
  uint64_t running_ = 0;
  std::thread::id running_thread_;
  std::jthread thread_;  // last: started after the fields it uses
};

TimerService& Timers() {
  // Never destroyed: timers may still be stopped by objects torn down at exit.
  static auto* service = new TimerService();
  return *service;
}

class RealTimer final : public Timer {
 public:
  explicit RealTimer(uint64_t id) : id_(id) {}
  bool Stop() override { return Timers().Stop(id_); }

 private:
  uint64_t id_;
};

class RealClockImpl final : public Clock {
 public:
  Time Now() const override { return Time::FromSystem(std::chrono::system_clock::now()); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    const auto when = std::chrono::steady_clock::now() + std::max(d, Duration::zero());
    return std::make_unique<RealTimer>(Timers().Add(when, std::move(fn)));
  }
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl clock;
  return clock;
}

Status Clock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done() || d <= Duration::zero()) return ctx.Err();
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto w = std::make_shared<Waiter>();
  auto timer = AfterFunc(d, [w] {
    {
      std::lock_guard lk(w->mu);
      w->fired = true;
    }
    w->cv.notify_all();
  });
  {
    // An already ended context runs this callback right here, so w->mu must not be held yet.
    // Locking before the notify keeps the wake-up from falling between the waiter's check and its
    // sleep.
    auto reg = ctx.OnDone([w] {
      std::lock_guard lk(w->mu);
      w->cv.notify_all();
    });
    // Declared after reg so that it unlocks first: destroying reg may wait for a callback that
    // needs this mutex.
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->fired || ctx.Done(); });
  }
  timer->Stop();
  return ctx.Err();
}

class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock* clock, uint64_t id) : clock_(clock), id_(id) {}
  bool Stop() override { return clock_->StopTimer(id_); }

 private:
  FakeClock* clock_;
  uint64_t id_;
};

FakeClock::FakeClock(Time start) : now_(start) {}
FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

// A zero or negative delay is due at the current time, yet stays pending until the next Advance or
// Set.
std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
    const Time when = now_.Add(std::max(d, Duration::zero()));
    order_.emplace(when, id);
    entries_.emplace(id, Entry{when, std::move(fn)});
  }
  cv_.notify_all();
  return std::make_unique<FakeTimer>(this, id);
}

bool FakeClock::StopTimer(uint64_t id) {
  std::unique_lock lk(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    auto [lo, hi] = order_.equal_range(it->second.when);
    for (auto o = lo; o != hi; ++o) {
      if (o->second == id) {
        order_.erase(o);
        break;
      }
    }
    entries_.erase(it);
    cv_.notify_all();
    return true;
  }
  if (running_ == id && running_thread_ != std::this_thread::get_id()) {
    cv_.wait(lk, [&] { return running_ != id; });
  }
  return false;
}

void FakeClock::Advance(Duration d) {
  Time target;
  {
    std::lock_guard lk(mu_);
    target = now_.Add(d);
  }
  Set(target);
}

// Fires due timers one by one, reading the front again after each. With now at 0 and timers at 5
// and 10, Set(8) moves now to 5, runs the first and ends at 8; if that callback adds a timer 2
// later, it runs at 7 in the same call. A target before now_ leaves now_ unchanged.
void FakeClock::Set(Time target) {
  for (;;) {
    std::unique_lock lk(mu_);
    if (order_.empty() || order_.begin()->first > target) {
      if (now_ < target) now_ = target;
      return;
    }
    const auto first = order_.begin();
    const uint64_t id = first->second;
    if (now_ < first->first) now_ = first->first;
    order_.erase(first);
    auto node = entries_.extract(id);
    running_ = id;
    running_thread_ = std::this_thread::get_id();
    lk.unlock();
    node.mapped().fn();
    lk.lock();
    running_ = 0;
    cv_.notify_all();
  }
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

bool FakeClock::WaitForTimers(size_t n, Duration real_timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, real_timeout, [&] { return entries_.size() >= n; });
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), period_(period), next_(clock.Now().Add(period)) {}

// With period 10 from time 0, a first call at 35 returns at once and moves the next tick to 40. On
// an error next_ is left as it was.
Status Ticker::Wait(const Context& ctx) {
  const Time now = clock_.Now();
  if (now < next_) {
    if (auto s = clock_.Sleep(ctx, next_.Sub(now)); !s) return s;
  } else if (auto s = ctx.Err(); !s) {
    return s;
  }
  // Skip ticks a slow caller missed, keeping the original phase.
  const Time after = clock_.Now();
  while (next_ <= after) next_ = next_.Add(period_);
  return OkStatus();
}

}  // namespace ferrolt::base
