// The --output check shared by the commands that print in several formats.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

namespace ferrolt::cli {

// Fails with "--output must be one of a|b, got %q" unless value is exactly
// one of allowed.
[[nodiscard]] base::Status validateOutput(std::string_view value,
                                          std::span<const std::string_view> allowed);

}  // namespace ferrolt::cli
