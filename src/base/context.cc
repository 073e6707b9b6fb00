/*
 * Implements cancellation as a tree of shared states. Handles and registrations own a state
 * jointly, while a parent refers to its children weakly, so an end travels down the tree and not
 * up. Every end goes through CancelState, whether it comes from a canceler, a deadline timer or a
 * parent: it records the error, sets the done flag, wakes blocked waiters, ends the children, runs
 * the callbacks and stops the timer. The first end wins and its error and cause stay.
 */
#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrolt::base {
namespace detail {

struct ContextState {
  explicit ContextState(bool can_end) : cancellable(can_end) {}

  const bool cancellable;
  // Set once, under mu, after err and cause; atomic so that Done can read it without the lock.
  std::atomic<bool> done{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<Error> err;    // guarded by mu
  std::optional<Error> cause;  // guarded by mu
  // Fixed before the first handle is given out, which is why readers take no lock.
  std::optional<Time> deadline;
  Clock* deadline_clock = nullptr;  // the clock deadline is measured on; set with it
  std::vector<std::weak_ptr<ContextState>> children;    // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                                 // guarded by mu
  bool firing = false;                                  // guarded by mu
  std::thread::id firing_thread;                        // guarded by mu
  std::unique_ptr<Timer> timer;                         // guarded by mu
};

}  // namespace detail

using detail::ContextState;

struct ContextAccess {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static const std::shared_ptr<ContextState>& State(const Context& c) { return c.state_; }
  static Canceler MakeCanceler(std::shared_ptr<ContextState> s) {
    Canceler c;
    c.state_ = std::move(s);
    return c;
  }
  static const std::shared_ptr<ContextState>& State(const Canceler& c) { return c.state_; }
};

namespace {

const std::shared_ptr<ContextState>& BackgroundState() {
  static const auto* state = new std::shared_ptr<ContextState>(
      std::make_shared<ContextState>(false));  // never destroyed: used during exit too
  return *state;
}

void CancelState(const std::shared_ptr<ContextState>& s, const Error& err, const Error& cause) {
  std::vector<std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lk(s->mu);
    if (s->done.load(std::memory_order_relaxed)) return;
    s->err = err;
    s->cause = cause;
    // Moved out so that children and callbacks run without the lock; a callback may then call Err,
    // which locks mu itself.
    children.swap(s->children);
    callbacks.swap(s->callbacks);
    timer = std::move(s->timer);
    s->firing = true;
    s->firing_thread = std::this_thread::get_id();
    // Stored last with release order: a reader that sees done also finds err set, so Err can
    // dereference it.
    s->done.store(true, std::memory_order_release);
  }
  s->cv.notify_all();
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancelState(child, err, cause);
  }
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard lk(s->mu);
    s->firing = false;
  }
  s->cv.notify_all();
  // Stopped last and outside the lock: the timer's own callback may be the
  // caller, and Stop waits for a running callback from any other thread.
  if (timer) timer->Stop();
}

// A child of parent: registered with it, or ended at once if it already has.
std::shared_ptr<ContextState> NewChild(const Context& parent, std::optional<Time> deadline) {
  const auto& ps = ContextAccess::State(parent);
  auto child = std::make_shared<ContextState>(true);
  child->deadline = deadline;
  // The earlier deadline wins and brings its own clock. With the parent at 5 and a request for 8,
  // the child gets 5; a request for 3 stays, and WithDeadline fills in the clock.
  if (ps->deadline && (!child->deadline || *ps->deadline < *child->deadline)) {
    child->deadline = ps->deadline;
    child->deadline_clock = ps->deadline_clock;
  }
  // A parent that cannot end needs no list of children; the shared background state would
  // otherwise collect them for the life of the process.
  if (!ps->cancellable) return child;
  std::optional<Error> err, cause;
  {
    // Checking and registering under one lock leaves no gap: a cancel either finds the child in
    // the list or is seen here.
    std::lock_guard lk(ps->mu);
    if (ps->done.load(std::memory_order_relaxed)) {
      err = ps->err;
      cause = ps->cause;
    } else {
      // Prune children that are gone so long-lived parents stay small.
      if (ps->children.size() >= 16 && (ps->children.size() & (ps->children.size() - 1)) == 0) {
        // The size test passes only at powers of two from 16 up, so most registrations skip the
        // scan: 32 & 31 is 0 and prunes, 33 & 32 is 32 and does not.
        std::erase_if(ps->children, [](const auto& w) { return w.expired(); });
      }
      ps->children.push_back(child);
    }
  }
  if (err) CancelState(child, *err, *cause);
  return child;
}

}  // namespace

Context::Context() : state_(BackgroundState()) {}
Context::Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

Status Context::Err() const {
  if (!Done()) return OkStatus();
  std::lock_guard lk(state_->mu);
  return *state_->err;
}

std::optional<Error> Context::Cause() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->cause;
}

std::optional<Time> Context::Deadline() const { return state_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  Clock& clock = state_->deadline_clock != nullptr ? *state_->deadline_clock : RealClock();
  return state_->deadline->Sub(clock.Now());
}

bool Context::WaitFor(Duration d) const {
  if (Done()) return true;
  if (!state_->cancellable) {
    // Nothing can end it: just let the time pass.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    // The predicate stays false so that a spurious wake-up does not cut the wait short.
    cv.wait_for(lk, d, [] { return false; });
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return Done(); });
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

Context::Registration::Registration(std::shared_ptr<ContextState> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!state_) return;
  std::unique_lock lk(state_->mu);
  // Nothing erased means CancelState has taken the callback. If it is still firing on another
  // thread, wait for its whole batch; on the firing thread itself that wait would never end.
  if (state_->callbacks.erase(id_) == 0 && state_->firing &&
      state_->firing_thread != std::this_thread::get_id()) {
    state_->cv.wait(lk, [&] { return !state_->firing; });
  }
  // Unlocked first, since dropping the last reference destroys the mutex.
  lk.unlock();
  state_.reset();
  id_ = 0;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_->cancellable) return Registration();
  {
    std::unique_lock lk(state_->mu);
    // CancelState takes the callbacks under this same lock, so fn is either stored in time or
    // called below, not both.
    if (!state_->done.load(std::memory_order_relaxed)) {
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

void Canceler::operator()() const {
  if (state_) CancelState(state_, ErrCanceled, ErrCanceled);
}

// Err still reports ErrCanceled; the given cause shows only through Cause.
void Canceler::operator()(const Error& cause) const {
  if (state_) CancelState(state_, ErrCanceled, cause);
}

Context Background() { return Context(); }

CancelableContext WithCancel(const Context& parent) {
  auto child = NewChild(parent, std::nullopt);
  return {ContextAccess::Make(child), ContextAccess::MakeCanceler(child)};
}

CancelableContext WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  auto child = NewChild(parent, deadline);
  if (child->deadline_clock == nullptr) child->deadline_clock = &clock;
  const Time effective = *child->deadline;
  const Duration left = effective.Sub(clock.Now());
  if (left <= Duration::zero()) {
    // Does nothing if the parent has already ended the child, whose error then stays.
    CancelState(child, ErrDeadlineExceeded, ErrDeadlineExceeded);
  } else if (effective == deadline) {
    // A parent's earlier deadline already ends the child through the parent.
    std::weak_ptr<ContextState> weak = child;
    // Holds the state weakly: a strong reference would keep the state alive for as long as the
    // timer is pending.
    auto timer = clock.AfterFunc(left, [weak] {
      if (auto s = weak.lock()) CancelState(s, ErrDeadlineExceeded, ErrDeadlineExceeded);
    });
    std::unique_lock lk(child->mu);
    // The child may have ended since AfterFunc, in which case CancelState found no timer to stop.
    if (child->done.load(std::memory_order_relaxed)) {
      // Stop may wait for the callback, which needs this mutex inside CancelState.
      lk.unlock();
      timer->Stop();
    } else {
      child->timer = std::move(timer);
    }
  }
  return {ContextAccess::Make(child), ContextAccess::MakeCanceler(child)};
}

CancelableContext WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Now().Add(timeout), clock);
}

Context WithoutCancel(const Context& /*parent*/) {
  // Nothing but cancellation travels in a context, so detaching leaves a
  // context that never ends and has no deadline.
  return ContextAccess::Make(std::make_shared<ContextState>(false));
}

}  // namespace ferrolt::base
