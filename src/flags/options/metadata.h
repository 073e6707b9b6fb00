// Per-option switches of a configuration option: a one-letter alias, whether
// the option must be set, whether its flag is left out of help.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace ferrolt::flags::options {

struct Metadata {
  std::string Shorthand;
  bool Required = false;
  bool Hidden = false;
};

// Options modify a Metadata; New applies them in order.
using Option = std::function<void(Metadata&)>;

Metadata New(const std::vector<Option>& opts);

// The option must be set (flag, environment or a non-zero default).
void Required(Metadata& m);
// The flag is registered but not shown in help.
void Hidden(Metadata& m);
// A one-letter alias for the flag.
Option Shorthand(std::string letter);

}  // namespace ferrolt::flags::options
