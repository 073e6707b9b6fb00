/*
 * Checks phase moves and translates phases to and from their stored names, using tables indexed by
 * the enum's numbers.
 */
#include "checkpoint/phase.h"

#include <array>

#include "base/strings.h"
#include "checkpoint/store.h"

namespace ferrolt::checkpoint {
namespace {

// The position is the phase number: ParsePhase casts the index of a match straight to Phase, so
// reordering these would change what stored names mean.
constexpr std::array<std::string_view, 4> kPhaseNames = {"idle", "snapshotting", "streaming",
                                                         "failed"};

bool Known(Phase p) {
  const auto n = static_cast<int32_t>(p);
  return n >= 0 && n < static_cast<int32_t>(kPhaseNames.size());
}

// kLegal[from][to]: the run moves forward through snapshotting to streaming,
// may fail from anywhere, and never leaves failed.
constexpr bool kLegal[4][4] = {
    /* idle         */ {true, true, false, true},
    /* snapshotting */ {false, true, true, true},
    /* streaming    */ {false, false, true, true},
    /* failed       */ {false, false, false, true},
};

}  // namespace

std::string_view String(Phase phase) {
  if (!Known(phase)) return "unknown";
  return kPhaseNames[static_cast<size_t>(phase)];
}

base::Result<Phase> ParsePhase(std::string_view text) {
  for (size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (kPhaseNames[i] == text) return static_cast<Phase>(i);
  }
  return base::Errorf("unknown phase {}", base::Quote(text));
}

base::Status Transition(Phase from, Phase to) {
  // Staying put succeeds even for a number without a name, since this test comes before the range
  // check.
  if (from == to) return base::OkStatus();
  // Both numbers are range-checked before they index the table; idle to streaming reads
  // kLegal[0][2], false, and is refused.
  if (Known(from) && Known(to) && kLegal[static_cast<size_t>(from)][static_cast<size_t>(to)]) {
    return base::OkStatus();
  }
  return base::Errorf("{}: {} \u2192 {}", ErrInvalidTransition, String(from), String(to));
}

}  // namespace ferrolt::checkpoint
