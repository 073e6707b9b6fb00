/*
 * Tests a Setting for being unset and renders it as text, choosing a branch by the type the
 * variant holds. The text form is also a conversion step: Settings::get uses it when the stored
 * type differs from the requested one.
 */
#include "flags/setting.h"

#include <type_traits>

namespace ferrolt::flags {

bool isUnset(const Setting& value) {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        // The choice must be made at compile time, since v.empty() would not compile for a bool or
        // an integer.
        if constexpr (std::is_same_v<T, bool>) {
          return !v;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return v == 0;
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          return v.count() == 0;
        } else {
          // Covers text and lists; a list with one empty item has size 1 and counts as set.
          return v.empty();
        }
      },
      value);
}

std::string FormatSetting(const Setting& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          return base::FormatDuration(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          // Items are joined without quoting, so {"a,b"} and {"a", "b"} both read "[a,b]".
          std::string out = "[";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            out += v[i];
          }
          return out + "]";
        }
      },
      value);
}

}  // namespace ferrolt::flags
