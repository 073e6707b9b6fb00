// The stream's watermark: the longest prefix of change sequence numbers that
// is fully dealt with (written, dead-lettered or skipped), and the resume
// token of that prefix's last change. Only that token is checkpointed, so a
// restart never skips a change; changes finished out of order wait here
// until every earlier one has finished.
//
// Thread-safety: every method may be called from any thread; one lock held
// only for the window and field updates.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "base/time.h"
#include "bson/raw.h"

namespace ferrolt::migrate {

class watermark {
 public:
  // Sequence numbers start at 1.
  watermark() = default;
  watermark(const watermark&) = delete;
  watermark& operator=(const watermark&) = delete;

  // Sequence s (the one after the last received) was read from the source;
  // wall is its time on the source, zero when the change carries none.
  void received(int64_t s, base::Time wall);
  // Sequence s is finished; its token is the position just after it.
  void markApplied(int64_t s, const bson::Raw& token);
  // The last sequence of the finished prefix (0 while none) and its token
  // (empty while none).
  std::pair<int64_t, bson::Raw> current() const;

  // How far the destination is behind what was read.
  struct progress {
    int64_t pending = 0;  // received, not yet finished
    // Source time of the newest change of the finished prefix that had
    // one: the destination holds every change up to it. Zero while none.
    base::Time applied;
    // Source time of the oldest change not yet finished; zero when none is
    // pending (or it carries no time).
    base::Time oldestPending;
  };
  progress Progress() const;

 private:
  // What the window knows of one sequence from next_ on.
  struct slot {
    bool done = false;
    bson::Raw token;  // set once done
    base::Time wall;  // zero when unknown or the change carries none
  };
  slot& slotFor(int64_t s);  // s >= next_; guarded by mu_

  mutable std::mutex mu_;
  // guarded by mu_: sequences next_, next_ + 1, ... up to the highest one
  // received or finished. A window rather than a map of the finished ones:
  // a map node per change was a large share of a replay's allocations.
  std::deque<slot> window_;
  int64_t next_ = 1;        // guarded by mu_; first sequence not in the prefix
  bson::Raw high_;          // guarded by mu_; token of next_ - 1
  int64_t received_ = 0;    // guarded by mu_; last sequence received
  int64_t doneAhead_ = 0;   // guarded by mu_; finished sequences in the window
  base::Time appliedWall_;  // guarded by mu_
};

}  // namespace ferrolt::migrate
