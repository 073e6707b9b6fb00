// The glue between the option catalogue, the commands and the settings
// layer: defaults, registration, binding, validation and loading.
#pragma once

#include <span>

#include "base/error.h"
#include "cli/command.h"
#include "config/config.h"
#include "flags/flag.h"
#include "flags/settings.h"

namespace ferrolt::cli {

// Environment prefix FERROLT, with the defaults of every option.
flags::Settings newSettings(flags::EnvLookup env);

// Registers the options of groups as flags of cmd.
[[nodiscard]] base::Status registerConfigFlags(Command& cmd, std::span<const flags::Group> groups);

// Binds every flag cmd accepts (inherited ones too) to the key of its name.
void bindFlags(flags::Settings& v, const Command& cmd);

// Checks the options registered on cmd, in catalogue order; the first
// failure is returned and later options are not checked.
[[nodiscard]] base::Status validateConfigFlags(const flags::Settings& v, const Command& cmd);

// A Config from every option, registered on the command or not, with the
// follow rules applied.
config::Config loadConfig(const flags::Settings& v);

}  // namespace ferrolt::cli
