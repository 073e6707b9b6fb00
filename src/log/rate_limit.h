// RateLimit: keeps a flood of like records readable. At most `burst` records
// pass in each window; the rest are counted, and the next record that passes
// carries how many were held back, so nothing vanishes without a trace.
//
// Thread-safety: Allow may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/time.h"

namespace ferrolt::log {

class RateLimit {
 public:
  RateLimit(int64_t burst, base::Duration window) : burst_(burst), window_(window) {}

  // Whether a record made at now may be written. When it may, suppressed
  // is set to the records held back since the last one that passed.
  bool Allow(base::Time now, int64_t& suppressed);

 private:
  const int64_t burst_;
  const base::Duration window_;
  std::mutex mu_;
  base::Time windowStart_;  // guarded by mu_
  int64_t passed_ = 0;      // guarded by mu_; records passed in this window
  int64_t held_ = 0;        // guarded by mu_; records held back since the last pass
};

}  // namespace ferrolt::log
