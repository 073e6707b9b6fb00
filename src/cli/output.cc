/*
 * Checks an --output value against the formats a command allows, and names both in the error.
 */
#include "cli/output.h"

#include "base/strings.h"
#include "config/vocabulary.h"

namespace ferrolt::cli {

base::Status validateOutput(std::string_view value, std::span<const std::string_view> allowed) {
  if (config::Contains(allowed, value)) return base::OkStatus();
  return base::Errorf("--output must be one of {}, got {}", config::Values(allowed),
                      base::Quote(value));
}

}  // namespace ferrolt::cli
