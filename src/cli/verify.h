// The verify command: a sampling comparison of source and destination,
// printed as an indented JSON report; differences make it fail after the
// report is printed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/command_options.h"
#include "cli/runtime_context.h"
#include "migrate/operations.h"

namespace ferrolt::cli {

class verifyOptions : public commandOptions {
 public:
  base::Status Bind(flags::FlagSet& fs) override;
  base::Status Complete(const flags::Settings& v) override;
  // --sample-size is at least 1.
  base::Status Validate() const override;

  std::string collection;
  int64_t sampleSize = 0;
};

class verifyAction : public commandAction<verifyOptions, migrate::Verifier> {
 public:
  using commandAction::commandAction;
  [[nodiscard]] base::Status RunE(Command& cmd);
};

[[nodiscard]] base::Result<std::unique_ptr<Command>> newVerifyCmd(
    std::shared_ptr<runtimeContext> rt, std::shared_ptr<migrate::Verifier> verifier);

}  // namespace ferrolt::cli
