// What every command of one process shares: the log level in force, the
// logger and the Config that the persistent pre-run builds, and the
// settings layer. The action of a command reads it after the pre-run; the
// engine and the composition root read the Config (and the logger) through
// it, as their ConfigSource and Runtime.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "flags/settings.h"
#include "log/logger.h"
#include "wiring/runtime.h"

namespace ferrolt::cli {

class runtimeContext final : public wiring::Runtime {
 public:
  // lookup is where the settings layer reads the environment too; the log
  // level is looked up in it directly.
  runtimeContext(flags::Settings settings, flags::EnvLookup lookup)
      : v(std::move(settings)), env(std::move(lookup)) {}

  // An error until the persistent pre-run has loaded the configuration.
  base::Result<config::Config> Config() const override {
    if (!cfg) return base::Error("configuration not loaded: the command's pre-run has not run");
    return *cfg;
  }
  // Null until the persistent pre-run has run.
  const log::Logger* Logger() const override { return logger ? &*logger : nullptr; }

  std::string logLevel = "info";
  std::optional<log::Logger> logger;
  std::optional<config::Config> cfg;
  flags::Settings v;
  flags::EnvLookup env;
};

}  // namespace ferrolt::cli
