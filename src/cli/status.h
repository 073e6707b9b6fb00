// The status command: one run's state (--run-id) or the list of all runs,
// as aligned text or compact JSON.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/command_options.h"
#include "cli/runtime_context.h"
#include "migrate/operations.h"

namespace ferrolt::cli {

// --run-id is the flag's value alone: FERROLT_RUN_ID does not apply, so an
// operator with it exported still gets the list.
class statusOptions : public commandOptions {
 public:
  base::Status Bind(flags::FlagSet& fs) override;
  base::Status Complete(const flags::Settings& v) override;
  // --output is table or json.
  base::Status Validate() const override;

  std::string runID;
  std::string output;
};

class statusAction : public commandAction<statusOptions, migrate::Reporter> {
 public:
  using commandAction::commandAction;
  [[nodiscard]] base::Status RunE(Command& cmd);

 private:
  base::Status listRuns(Command& cmd);
  base::Status showRun(Command& cmd);
};

[[nodiscard]] base::Result<std::unique_ptr<Command>> newStatusCmd(
    std::shared_ptr<runtimeContext> rt, std::shared_ptr<migrate::Reporter> reporter);

}  // namespace ferrolt::cli
