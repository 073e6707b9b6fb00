// The run id option of the commands that act on one run: run, snapshot,
// stream and reset. The id comes through the settings layer, so
// FERROLT_RUN_ID applies when --run-id is not given.
#pragma once

#include <string>
#include <string_view>

#include "cli/command_options.h"

namespace ferrolt::cli {

// True when id is one or more ASCII letters, digits, '.', '_' or '-'.
bool matchesRunIDPattern(std::string_view id);

class runOptions : public commandOptions {
 public:
  explicit runOptions(std::string run_id_usage) : usage(std::move(run_id_usage)) {}

  // Registers --run-id with usage as its help.
  base::Status Bind(flags::FlagSet& fs) override;
  // runID from settings key "run-id".
  base::Status Complete(const flags::Settings& v) override;
  // Present and well formed.
  base::Status Validate() const override;

  std::string usage;
  std::string runID;
};

}  // namespace ferrolt::cli
