// An environment held in memory, for code that reads variables through an
// injected lookup function.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "flags/settings.h"

namespace ferrolt::testing {

class FakeEnv {
 public:
  FakeEnv() = default;
  FakeEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

  void Set(const std::string& name, std::string value) { vars_[name] = std::move(value); }

  // The lookup reads this object, which must outlive it.
  flags::EnvLookup Lookup() const {
    return [this](const std::string& name) -> std::optional<std::string> {
      const auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
  }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace ferrolt::testing
