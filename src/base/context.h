// Cancellation contexts: a shared handle that ends by cancellation (with an
// optional cause) or at a deadline, and tells everything waiting on it.
//
// Derived contexts end when their parent ends, with the parent's error and
// cause. WithoutCancel gives a context that never ends, for clean-up work
// that must outlive the caller's cancellation (bound it with WithTimeout).
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace ferrolt::base {

inline const Error ErrCanceled = NewSentinel("context canceled");
inline const Error ErrDeadlineExceeded = NewSentinel("context deadline exceeded");

namespace detail {
struct ContextState;
}

class Context {
 public:
  // A context that never ends (same as Background()).
  Context();

  bool Done() const;
  // Success while live; ErrCanceled or ErrDeadlineExceeded once ended.
  Status Err() const;
  // The cause given to the cancel function, else the same as Err(); empty while live.
  std::optional<Error> Cause() const;
  std::optional<Time> Deadline() const;
  // Time left until the deadline on the clock that set it (negative once
  // past); none without a deadline. Callers that hand a budget to another
  // party (a server's time limit) need it in real time, whichever clock the
  // context runs on.
  std::optional<Duration> Remaining() const;

  // Blocks up to d of real time; true when the context ended.
  bool WaitFor(Duration d) const;
  // Blocks until the context ends. Only for contexts that are sure to end
  // (a deadline, or a cancel that some path always calls).
  void Wait() const;

  // Keeps a wake-up registered; unregisters on destruction, waiting for a
  // wake-up that is running on another thread to return.
  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<detail::ContextState> state, uint64_t id);
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    void Reset();
    std::shared_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
  };

  // Calls fn once when the context ends (at once, on this thread, when it
  // already has). fn runs on the cancelling thread: it must be short, must
  // not block and must not unregister itself.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state);
  friend struct ContextAccess;
  std::shared_ptr<detail::ContextState> state_;
};

// Ends the context it came with; the first call wins, later calls do nothing.
class Canceler {
 public:
  Canceler() = default;
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  friend struct ContextAccess;
  std::shared_ptr<detail::ContextState> state_;
};

struct CancelableContext {
  Context ctx;
  Canceler cancel;
};

Context Background();
CancelableContext WithCancel(const Context& parent);
CancelableContext WithDeadline(const Context& parent, Time deadline, Clock& clock = RealClock());
CancelableContext WithTimeout(const Context& parent, Duration timeout, Clock& clock = RealClock());
Context WithoutCancel(const Context& parent);

}  // namespace ferrolt::base
