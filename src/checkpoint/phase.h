// Phase: where a run stands. The numbers are persisted (dead-letter entries
// carry them) and the names are the stored and printed form.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace ferrolt::checkpoint {

// A Phase may hold a number outside the four below (read from elsewhere);
// String names it "unknown" and Transition refuses every move but to itself.
enum class Phase : int32_t {
  Idle = 0,
  Snapshotting = 1,
  Streaming = 2,
  Failed = 3,
};

// "idle", "snapshotting", "streaming", "failed"; "unknown" for other numbers.
std::string_view String(Phase phase);

// The phase named exactly (case-sensitively) by text; "unknown phase %q" otherwise.
base::Result<Phase> ParsePhase(std::string_view text);

// Success when the move from `from` to `to` is legal; otherwise an error that
// wraps ErrInvalidTransition and reads "invalid phase transition: idle → streaming".
[[nodiscard]] base::Status Transition(Phase from, Phase to);

}  // namespace ferrolt::checkpoint
