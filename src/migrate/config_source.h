// ConfigSource: where the engine reads the configuration, so that it can be
// built before the configuration is loaded (the command line loads it just
// before a command's action runs).
//
// Thread-safety: implementations allow concurrent calls.
#pragma once

#include "base/error.h"
#include "config/config.h"

namespace ferrolt::migrate {

class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  // The loaded configuration; an error when asked before it was loaded.
  [[nodiscard]] virtual base::Result<config::Config> Config() const = 0;
};

}  // namespace ferrolt::migrate
