// Standard Base64 (RFC 4648 alphabet with "+" and "/") with "=" padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrolt::base {

std::string Base64Encode(std::span<const uint8_t> data);

// Accepts exactly what Base64Encode writes: padded to a multiple of four
// characters, no white space, unused trailing bits zero.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace ferrolt::base
