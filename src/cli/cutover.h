// The cutover command: the operator's one step once the application's
// writes to the source have stopped and the run's process has been stopped.
// It prints what it found and succeeds only when everything matched.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/command_options.h"
#include "cli/run_options.h"
#include "cli/runtime_context.h"
#include "migrate/operations.h"

namespace ferrolt::cli {

class cutoverOptions : public commandOptions {
 public:
  cutoverOptions();
  base::Status Bind(flags::FlagSet& fs) override;
  // The run id through the settings layer (FERROLT_RUN_ID applies).
  base::Status Complete(const flags::Settings& v) override;
  // The run id checks, then -o.
  base::Status Validate() const override;

  runOptions run;
  std::string output;
};

class cutoverAction : public commandAction<cutoverOptions, migrate::CutoverRunner> {
 public:
  using commandAction::commandAction;
  [[nodiscard]] base::Status RunE(Command& cmd);
};

[[nodiscard]] base::Result<std::unique_ptr<Command>> newCutoverCmd(
    std::shared_ptr<runtimeContext> rt, std::shared_ptr<migrate::CutoverRunner> runner);

}  // namespace ferrolt::cli
