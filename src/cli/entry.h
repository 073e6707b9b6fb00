// The process entry, apart from signal handling: runs one command line and
// turns its result into the exit status.
#pragma once

#include <span>
#include <string>

#include "base/context.h"
#include "cli/command.h"
#include "flags/settings.h"

namespace ferrolt::cli {

// Executes args (without the program name) on root. An error is written
// once to io.err as "ferrolt: <error>" and gives exit status 1; success 0.
int Run(Command& root, std::span<const std::string> args, IO io, const base::Context& ctx);

// Run over the tree New builds, reading the environment through env.
int Main(std::span<const std::string> args, flags::EnvLookup env, IO io, const base::Context& ctx);

}  // namespace ferrolt::cli
