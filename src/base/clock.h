// The one source of "now", timers and sleeping, so that lease expiry, retry
// backoff and flush intervals can run on a fake clock in tests.
//
// Thread-safety: every Clock is safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/time.h"

namespace ferrolt::base {

class Context;

// A pending callback. Destroying the handle does not stop it; call Stop.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running. Returns false when it already ran or
  // is running; in the latter case Stop waits until it has returned (unless
  // called from the callback itself), so state it captured may then be freed.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Runs fn once on a clock-owned thread after d. Callbacks must be short and
  // must not block.
  [[nodiscard]] virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  // Waits d, or less when ctx ends first; then returns ctx's error.
  Status Sleep(const Context& ctx, Duration d);
};

// The process's real clock: system time for Now, a monotonic clock for timers.
Clock& RealClock();

// Time that moves only when told to. Timers fire on the thread that calls
// Advance or Set, in deadline order.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::Unix(1'700'000'000));
  ~FakeClock() override;

  Time Now() const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  void Advance(Duration d);
  void Set(Time t);
  size_t PendingTimers() const;
  // Blocks (in real time, up to real_timeout) until at least n timers are
  // pending: the way a test waits until a task has gone to sleep.
  bool WaitForTimers(size_t n, Duration real_timeout) const;

 private:
  class FakeTimer;
  struct Entry {
    Time when;
    std::function<void()> fn;
  };
  bool StopTimer(uint64_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Time now_;
  uint64_t next_id_ = 1;
  std::multimap<Time, uint64_t> order_;
  std::map<uint64_t, Entry> entries_;
  uint64_t running_ = 0;
  std::thread::id running_thread_;
};

// Ticks every period from its creation; ticks missed by a slow caller are
// dropped, as with a Go ticker.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  // Waits until the next tick or the end of ctx.
  Status Wait(const Context& ctx);
  // The instant of the next tick.
  Time Next() const { return next_; }

 private:
  Clock& clock_;
  Duration period_;
  Time next_;
};

}  // namespace ferrolt::base
