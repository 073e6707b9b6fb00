/*
 * Turns an event type into its fixed name by array index, so kNames must stay in the order of the
 * enum's numbers.
 */
#include "mongodb/change_event.h"

#include <array>

namespace ferrolt::mongodb {

std::string_view String(ChangeEventType type) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "unknown", "insert", "update", "replace", "delete", "invalidate", "drop", "rename"};
  const auto n = static_cast<int32_t>(type);
  if (n < 1 || n >= static_cast<int32_t>(kNames.size())) return kNames[0];
  return kNames[static_cast<size_t>(n)];
}

}  // namespace ferrolt::mongodb
