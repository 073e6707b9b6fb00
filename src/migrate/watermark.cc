#include "migrate/watermark.h"

namespace ferrolt::migrate {

void watermark::markApplied(int64_t s, const bson::Raw& token) {
  std::lock_guard lk(mu_);
  if (s < next_) return;  // already in the prefix: marking twice changes nothing
  applied_[s] = token;
  for (auto it = applied_.find(next_); it != applied_.end(); it = applied_.find(next_)) {
    high_ = std::move(it->second);
    applied_.erase(it);
    ++next_;
  }
}

std::pair<int64_t, bson::Raw> watermark::current() const {
  std::lock_guard lk(mu_);
  return {next_ - 1, high_};
}

}  // namespace ferrolt::migrate
