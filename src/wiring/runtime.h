// Runtime: what the composition root reads from the running command line:
// the loaded configuration and the structured logger.
//
// Thread-safety: implementations allow concurrent calls.
#pragma once

#include "log/logger.h"
#include "migrate/config_source.h"

namespace ferrolt::wiring {

class Runtime : public migrate::ConfigSource {
 public:
  // Null while there is none; the process-wide default stands in for it.
  virtual const log::Logger* Logger() const = 0;
};

}  // namespace ferrolt::wiring
