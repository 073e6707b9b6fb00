// The reset command: deletes a run's checkpoint state after a double
// confirmation (--force, then typing the run id). Destination data is not
// touched.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/command_options.h"
#include "cli/run_options.h"
#include "cli/runtime_context.h"
#include "migrate/operations.h"

namespace ferrolt::cli {

class resetOptions : public commandOptions {
 public:
  resetOptions();
  base::Status Bind(flags::FlagSet& fs) override;
  // The run id through the settings layer (FERROLT_RUN_ID applies).
  base::Status Complete(const flags::Settings& v) override;
  // --force first, then the run id checks.
  base::Status Validate() const override;

  runOptions run;
  bool force = false;
};

class resetAction : public commandAction<resetOptions, migrate::Resetter> {
 public:
  using commandAction::commandAction;
  [[nodiscard]] base::Status RunE(Command& cmd);

 private:
  // Asks for the run id on the command's streams; anything else aborts.
  base::Status confirm(Command& cmd);
  base::Status clear(Command& cmd);
};

[[nodiscard]] base::Result<std::unique_ptr<Command>> newResetCmd(
    std::shared_ptr<runtimeContext> rt, std::shared_ptr<migrate::Resetter> resetter);

}  // namespace ferrolt::cli
