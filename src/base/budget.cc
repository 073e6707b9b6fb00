/*
 * Counts units in use under one lock, with blocked takers woken when units come back or their
 * context ends.
 */
#include "base/budget.h"

namespace ferrolt::base {

bool Budget::TryTake(size_t n) {
  const size_t cost = Cost(n);
  std::lock_guard lk(mu_);
  if (used_ + cost > capacity_) return false;
  used_ += cost;
  return true;
}

Status Budget::Take(const Context& ctx, size_t n) {
  const size_t cost = Cost(n);
  Context::Registration reg;  // declared first: never unregistered under the lock
  std::unique_lock lk(mu_);
  if (used_ + cost > capacity_) {
    if (ctx.Done()) return ctx.Err();
    // The callback locks mu_, so it is registered with the lock released; the wait then rechecks,
    // as units may have come back meanwhile.
    lk.unlock();
    reg = ctx.OnDone([this] {
      // Taking the lock orders the wake-up after the waiter's check.
      { std::lock_guard wake(mu_); }
      freed_.notify_all();
    });
    lk.lock();
    freed_.wait(lk, [&] { return used_ + cost <= capacity_ || ctx.Done(); });
    if (used_ + cost > capacity_) return ctx.Err();
  }
  used_ += cost;
  return OkStatus();
}

void Budget::Give(size_t units) {
  if (units == 0) return;
  {
    std::lock_guard lk(mu_);
    used_ = units > used_ ? 0 : used_ - units;
  }
  // Waiters may need different amounts, so all are woken: a single one might still not fit.
  freed_.notify_all();
}

size_t Budget::InUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

}  // namespace ferrolt::base
