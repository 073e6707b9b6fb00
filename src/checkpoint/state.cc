/*
 * Names range states and sums up a collection's snapshot progress from its ranges alone.
 */
#include "checkpoint/state.h"

#include <algorithm>
#include <array>

namespace ferrolt::checkpoint {

std::string_view String(RangeState state) {
  static constexpr std::array<std::string_view, 4> kNames = {"pending", "inflight", "done",
                                                             "failed"};
  const auto n = static_cast<int32_t>(state);
  if (n < 0 || n >= static_cast<int32_t>(kNames.size())) return "unknown";
  return kNames[static_cast<size_t>(n)];
}

bool SnapshotProgress::AllDone() const {
  // all_of is true for an empty list, so without the first test a plan with no ranges would count
  // as finished.
  return !Ranges.empty() && std::ranges::all_of(Ranges, [](const RangeStatus& r) {
    return r.State == RangeState::Done;
  });
}

int64_t SnapshotProgress::Copied() const {
  int64_t total = 0;
  for (const RangeStatus& r : Ranges) total += r.Copied;
  return total;
}

}  // namespace ferrolt::checkpoint
