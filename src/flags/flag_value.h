// The value behind one command-line flag: it parses each use of the flag and
// holds the current value, optionally in a variable the caller owns.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "flags/setting.h"

namespace ferrolt::flags {

class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses one use of the flag. Malformed text fails and changes nothing.
  [[nodiscard]] virtual base::Status Set(std::string_view text) = 0;
  virtual Setting Get() const = 0;
  // The value's name in help ("int", "duration", "string", "strings"); empty
  // for booleans, which take no argument.
  virtual std::string_view Type() const = 0;
  // True when the flag may be given without a value (it then means true).
  virtual bool IsBoolFlag() const { return false; }
};

// Each factory starts the value at def; with a target, the value lives in
// *target (which must outlive the flag) and *target is set to def at once.
std::unique_ptr<FlagValue> NewBoolValue(bool def, bool* target = nullptr);
// Go integer literals: sign, 0x/0o/0b or leading-0 prefixes.
std::unique_ptr<FlagValue> NewIntValue(int64_t def, int64_t* target = nullptr);
// The compact unit form: 250ms, 1m30s; "0" alone is zero.
std::unique_ptr<FlagValue> NewDurationValue(base::Duration def, base::Duration* target = nullptr);
std::unique_ptr<FlagValue> NewStringValue(std::string def, std::string* target = nullptr);
// Comma-separated items; the first use replaces the default, later uses add.
std::unique_ptr<FlagValue> NewStringSliceValue(std::vector<std::string> def,
                                               std::vector<std::string>* target = nullptr);

}  // namespace ferrolt::flags
