// Setting: one option value of any of the kinds the option framework knows.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/time.h"

namespace ferrolt::flags {

using Setting = std::variant<bool, int64_t, base::Duration, std::string, std::vector<std::string>>;

// A list is unset when it has no items; any other value when it is the zero
// value of its type (false, 0, a zero duration, the empty text).
bool isUnset(const Setting& value);

// The natural text form: decimal integers, compact durations, true/false,
// lists as "[a,b]".
std::string FormatSetting(const Setting& value);

}  // namespace ferrolt::flags
