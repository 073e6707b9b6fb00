// CallGate: what the checkpoint fakes share around each call, as their base:
// a rule that decides a call's outcome before it changes anything, a hook
// that acts from inside a call, holding calls until released, and the log
// of ended calls.
//
// Thread-safety: every method may be called from any thread. The rule and
// the hook run without the gate's lock, so they may call the fake again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ferrolt::checkpoint {

// Call is the fake's record of one call; it must have a `bool ok` field.
template <class Call>
class CallGate {
 public:
  virtual ~CallGate() = default;

  using Rule = std::function<base::Status(const Call&)>;
  using Hook = std::function<void(const Call&)>;

  // Decides each call's outcome after its context was checked; an error
  // leaves the fake's state unchanged. No rule: the call goes ahead.
  void SetRule(Rule rule) {
    std::lock_guard lk(mu_);
    rule_ = std::move(rule);
  }
  // Runs inside every call before its outcome is decided.
  void SetHook(Hook hook) {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
  }

  // From now on calls wait on entry until Release, or until their context
  // ends (then they fail with its error).
  void Hold() {
    std::lock_guard lk(mu_);
    holding_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      holding_ = false;
    }
    cv_.notify_all();
  }
  // Waits in real time until n calls are waiting in Hold.
  bool WaitHeld(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return held_ >= n; });
  }
  // Waits in real time until n calls have ended.
  bool WaitCalls(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return calls_.size() >= n; });
  }

  // Every ended call, in the order they ended.
  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t CallCount() const {
    std::lock_guard lk(mu_);
    return calls_.size();
  }

  // Calls of one kind: those whose op is op.
  template <class Op>
  std::vector<Call> Calls(Op op) const {
    std::vector<Call> out;
    for (Call& c : Calls()) {
      if (c.op == op) out.push_back(std::move(c));
    }
    return out;
  }

 protected:
  // One call: waits while held, runs the hook, then fails with ctx's error
  // (after ctx_prefix) or the rule's, or else runs apply, whose status is
  // the outcome. The call is logged with ok set from the outcome.
  base::Status Run(const base::Context& ctx, Call call, std::string_view ctx_prefix,
                   const std::function<base::Status()>& apply) {
    Hook hook;
    Rule rule;
    {
      auto wake = ctx.OnDone([this] {
        { std::lock_guard lk(mu_); }
        cv_.notify_all();
      });
      std::unique_lock lk(mu_);
      if (holding_) {
        ++held_;
        cv_.notify_all();
        cv_.wait_for(lk, kHoldLimit, [&] { return !holding_ || ctx.Done(); });
        --held_;
      }
      hook = hook_;
      rule = rule_;
    }
    if (hook) hook(call);

    base::Status outcome;
    if (auto done = ctx.Err(); !done) {
      outcome = base::Errorf("{}{}", ctx_prefix, done.error());
    } else if (rule) {
      outcome = rule(call);
    }
    if (outcome) outcome = apply();
    call.ok = outcome.has_value();
    {
      std::lock_guard lk(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
    return outcome;
  }

 private:
  // A held call gives up waiting after this long, so a test that forgets to
  // release fails instead of hanging.
  static constexpr auto kHoldLimit = std::chrono::seconds(30);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Rule rule_;                // guarded by mu_
  Hook hook_;                // guarded by mu_
  bool holding_ = false;     // guarded by mu_
  size_t held_ = 0;          // guarded by mu_
  std::vector<Call> calls_;  // guarded by mu_
};

}  // namespace ferrolt::checkpoint
