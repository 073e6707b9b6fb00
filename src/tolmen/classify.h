// Which write failures may succeed when tried again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace ferrolt::tolmen {

// Server codes that no retry can cure: document too large (10334), bad value
// (2), invalid _id field (53), immutable field (66).
inline constexpr std::array<int32_t, 4> permanentCodes = {10334, 2, 53, 66};

// True (retryable) unless code is one of permanentCodes.
bool classifyCode(int32_t code);

// No error: false. A failure that is not the server's answer (network,
// deadline, cancellation, this side): true. A server error: true unless it
// carries any of permanentCodes, at the top or in its write or write-concern
// errors.
bool classifyError(const std::optional<base::Error>& err);

}  // namespace ferrolt::tolmen
