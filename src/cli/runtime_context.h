// What every command of one process shares: the log level in force, the
// logger and the Config that the persistent pre-run builds, and the
// settings layer. The action of a command reads it after the pre-run.
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "flags/settings.h"
#include "log/logger.h"

namespace ferrolt::cli {

class runtimeContext {
 public:
  // lookup is where the settings layer reads the environment too; the log
  // level is looked up in it directly.
  runtimeContext(flags::Settings settings, flags::EnvLookup lookup)
      : v(std::move(settings)), env(std::move(lookup)) {}

  // Null until the persistent pre-run has run.
  const config::Config* Config() const { return cfg ? &*cfg : nullptr; }
  const log::Logger* Logger() const { return logger ? &*logger : nullptr; }

  std::string logLevel = "info";
  std::optional<log::Logger> logger;
  std::optional<config::Config> cfg;
  flags::Settings v;
  flags::EnvLookup env;
};

}  // namespace ferrolt::cli
