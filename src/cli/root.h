// The root of the command tree and the composition of the process's
// long-lived objects.
#pragma once

#include <memory>

#include "base/error.h"
#include "cli/command.h"
#include "cli/runtime_context.h"
#include "flags/settings.h"
#include "migrate/operations.h"

namespace ferrolt::cli {

// The root command with every subcommand and the persistent pre-run, over
// the runtime context and the operations the actions call.
[[nodiscard]] base::Result<std::unique_ptr<Command>> newRootCmd(
    std::shared_ptr<runtimeContext> rt, std::shared_ptr<migrate::Operations> svc);

// The whole tree, reading the environment through env. Builds no
// connection: adapters are opened only by the actions.
[[nodiscard]] base::Result<std::unique_ptr<Command>> New(flags::EnvLookup env);

// Before every action but version's: the logger, then the command's
// options bound, checked and loaded into rt. Does no I/O besides reading
// the environment.
[[nodiscard]] base::Status persistentPreRun(runtimeContext& rt, Command& cmd);

}  // namespace ferrolt::cli
