/*
 * Keeps unfinished and early-finished sequences in a deque indexed from next_; finishing the front
 * one advances the prefix over every finished neighbour, and current and Progress read the result
 * under the same lock.
 */
#include "migrate/watermark.h"

#include <algorithm>

namespace ferrolt::migrate {

watermark::slot& watermark::slotFor(int64_t s) {
  // An s below next_ would wrap to a huge index, so both callers check first.
  const auto i = static_cast<size_t>(s - next_);
  if (i >= window_.size()) window_.resize(i + 1);
  return window_[i];
}

void watermark::received(int64_t s, base::Time wall) {
  std::lock_guard lk(mu_);
  if (s <= received_) return;
  received_ = s;
  // Sequences already finished (marked before they were announced) leave
  // no time behind.
  if (s >= next_) slotFor(s).wall = wall;
}

void watermark::markApplied(int64_t s, const bson::Raw& token) {
  std::lock_guard lk(mu_);
  if (s < next_) return;  // already in the prefix: marking twice changes nothing
  slot& mine = slotFor(s);
  if (!mine.done) ++doneAhead_;
  mine.done = true;
  mine.token = token;
  // With next_ at 4 and 5 and 6 already done, marking 4 pops all three and leaves next_ at 7.
  while (!window_.empty() && window_.front().done) {
    slot& front = window_.front();
    high_ = std::move(front.token);
    if (!front.wall.IsZero()) appliedWall_ = front.wall;
    window_.pop_front();
    --doneAhead_;
    ++next_;
  }
}

std::pair<int64_t, bson::Raw> watermark::current() const {
  std::lock_guard lk(mu_);
  return {next_ - 1, high_};
}

watermark::progress watermark::Progress() const {
  std::lock_guard lk(mu_);
  progress out;
  // Received 10, next_ 5 and two done ahead give 10 - 4 - 2 = 4; finishing before receipt can go
  // negative, hence the floor.
  out.pending = std::max<int64_t>(0, received_ - (next_ - 1) - doneAhead_);
  out.applied = appliedWall_;
  if (out.pending > 0 && !window_.empty()) out.oldestPending = window_.front().wall;
  return out;
}

}  // namespace ferrolt::migrate
