// The deadletters command and its subcommands: list a run's dead letters,
// re-apply them from the source's current documents, mark them resolved.
// None takes the run lease, so they work beside a running run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/command_options.h"
#include "cli/run_options.h"
#include "cli/runtime_context.h"
#include "migrate/operations.h"

namespace ferrolt::cli {

class deadLettersOptions : public commandOptions {
 public:
  // what names the subcommand: "list", "retry" or "resolve".
  explicit deadLettersOptions(std::string what);
  base::Status Bind(flags::FlagSet& fs) override;
  // The run id through the settings layer (FERROLT_RUN_ID applies).
  base::Status Complete(const flags::Settings& v) override;
  // The run id checks; -o for list; resolve needs --id or --all.
  base::Status Validate() const override;

  // The ids of --id, split at commas, blanks trimmed, empty ones dropped.
  std::vector<std::string> IDs() const;

  std::string what;
  runOptions run;
  std::string output;  // list
  std::string ids;     // retry, resolve
  bool all = false;    // list: resolved ones too; resolve: every unresolved one
};

class deadLettersAction : public commandAction<deadLettersOptions, migrate::DeadLetterKeeper> {
 public:
  using commandAction::commandAction;
  [[nodiscard]] base::Status RunE(Command& cmd);

 private:
  base::Status list(Command& cmd);
  base::Status retry(Command& cmd);
  base::Status resolveEntries(Command& cmd);
};

[[nodiscard]] base::Result<std::unique_ptr<Command>> newDeadLettersCmd(
    std::shared_ptr<runtimeContext> rt, std::shared_ptr<migrate::DeadLetterKeeper> keeper);

}  // namespace ferrolt::cli
