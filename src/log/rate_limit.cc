/*
 * Limits records per window, where a window opens with a record rather than on a fixed grid, and
 * carries the held count across windows.
 */
#include "log/rate_limit.h"

namespace ferrolt::log {

bool RateLimit::Allow(base::Time now, int64_t& suppressed) {
  std::lock_guard lk(mu_);
  // A clock set back also opens a new window; otherwise records could be held until it caught up.
  if (windowStart_.IsZero() || now.Sub(windowStart_) >= window_ || now < windowStart_) {
    windowStart_ = now;
    passed_ = 0;
  }
  if (passed_ >= burst_) {
    ++held_;
    return false;
  }
  ++passed_;
  suppressed = held_;
  held_ = 0;
  return true;
}

}  // namespace ferrolt::log
