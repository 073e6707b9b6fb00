// FlagSet: the flags one command accepts, independent of the parser that
// reads the command line. Each CommandFlag records whether it was given
// (Changed), which is what lets the settings layer put a flag above the
// environment only when the operator actually typed it.
//
// Thread-safety: none; a flag set belongs to the command-line thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "flags/flag_value.h"
#include "flags/setting.h"

namespace ferrolt::flags {

struct CommandFlag {
  std::string name;       // long name, without dashes
  std::string shorthand;  // one letter or empty
  std::string usage;      // help text
  bool hidden = false;
  Setting default_value;  // as registered, for help
  std::unique_ptr<FlagValue> value;
  bool changed = false;  // given on the command line
};

class FlagSet {
 public:
  // Registers a new flag. Fails when the name or shorthand is taken or the
  // shorthand is not one character.
  [[nodiscard]] base::Status Add(std::string name, std::string shorthand, std::string usage,
                                 std::unique_ptr<FlagValue> value, bool hidden = false);
  // Makes a flag of another set (an inherited one) part of this set; both
  // sets then share its value and its Changed mark.
  [[nodiscard]] base::Status Adopt(std::shared_ptr<CommandFlag> flag);

  [[nodiscard]] base::Status BoolVar(bool* target, std::string name, std::string shorthand,
                                     bool def, std::string usage);
  [[nodiscard]] base::Status IntVar(int64_t* target, std::string name, std::string shorthand,
                                    int64_t def, std::string usage);
  [[nodiscard]] base::Status StringVar(std::string* target, std::string name, std::string shorthand,
                                       std::string def, std::string usage);

  // Applies one use of the flag from the command line and marks it changed.
  // A malformed value fails with "invalid argument %q for %q flag: %v".
  [[nodiscard]] base::Status Set(std::string_view name, std::string_view text);

  std::shared_ptr<CommandFlag> Lookup(std::string_view name) const;
  bool Changed(std::string_view name) const;
  // In registration order.
  const std::vector<std::shared_ptr<CommandFlag>>& All() const { return flags_; }

 private:
  std::vector<std::shared_ptr<CommandFlag>> flags_;
};

// How a flag is named in messages: "--name" or "-s, --name".
std::string FlagDisplayName(const CommandFlag& flag);

}  // namespace ferrolt::flags
