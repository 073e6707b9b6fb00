// Go-style parsing of integers and booleans, as flag values and environment
// variables are read.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace ferrolt::base {

inline const Error ErrSyntax = NewSentinel("invalid syntax");
inline const Error ErrRange = NewSentinel("value out of range");

// A signed 64-bit integer: an optional sign, then digits whose base the
// prefix selects (0x hexadecimal, 0o or a bare leading 0 octal, 0b binary,
// else decimal); "_" may separate digits after a prefix or between digits.
// Fails wrapping ErrSyntax or ErrRange.
Result<int64_t> ParseInt(std::string_view text);

// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False. Anything else
// fails wrapping ErrSyntax.
Result<bool> ParseBool(std::string_view text);

}  // namespace ferrolt::base
