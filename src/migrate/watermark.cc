#include "migrate/watermark.h"

namespace ferrolt::migrate {

void watermark::received(int64_t s, base::Time wall) {
  std::lock_guard lk(mu_);
  if (s <= received_) return;
  received_ = s;
  // Sequences already finished (marked before they were announced) leave
  // no time behind.
  if (s >= next_) walls_.push_back(wall);
}

void watermark::markApplied(int64_t s, const bson::Raw& token) {
  std::lock_guard lk(mu_);
  if (s < next_) return;  // already in the prefix: marking twice changes nothing
  applied_[s] = token;
  for (auto it = applied_.find(next_); it != applied_.end(); it = applied_.find(next_)) {
    high_ = std::move(it->second);
    applied_.erase(it);
    ++next_;
    if (!walls_.empty()) {
      if (!walls_.front().IsZero()) appliedWall_ = walls_.front();
      walls_.pop_front();
    }
  }
}

std::pair<int64_t, bson::Raw> watermark::current() const {
  std::lock_guard lk(mu_);
  return {next_ - 1, high_};
}

watermark::progress watermark::Progress() const {
  std::lock_guard lk(mu_);
  progress out;
  out.pending =
      std::max<int64_t>(0, received_ - (next_ - 1) - static_cast<int64_t>(applied_.size()));
  out.applied = appliedWall_;
  if (out.pending > 0 && !walls_.empty()) out.oldestPending = walls_.front();
  return out;
}

}  // namespace ferrolt::migrate
