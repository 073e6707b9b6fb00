// The verify command: by default a sampling comparison of source and
// destination printed as an indented JSON report; with --full every
// document of both sides, indexes and options, as a table or JSON.
// Differences and collections left unchecked make it fail after the report
// is printed.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/command_options.h"
#include "cli/runtime_context.h"
#include "migrate/operations.h"

namespace ferrolt::cli {

class verifyOptions : public commandOptions {
 public:
  base::Status Bind(flags::FlagSet& fs) override;
  base::Status Complete(const flags::Settings& v) override;
  // --sample-size is at least 1; --run-id is well formed and goes with
  // --full, as does --output table.
  base::Status Validate() const override;

  std::string collection;
  int64_t sampleSize = 0;
  bool full = false;
  std::string runID;
  std::string output;  // empty: JSON for the sampled verify, a table for --full
};

// Index differences as a JSON array and as a table with its header.
nlohmann::ordered_json indexDifferencesJSON(const std::vector<migrate::IndexDifference>& ds);
std::string indexDifferencesTable(const std::vector<migrate::IndexDifference>& ds);

// The full verify's report as JSON (keys in a fixed order), as the text an
// operator reads, and as one line of counts for an error.
nlohmann::ordered_json fullVerifyJSON(const migrate::FullVerifyReport& r);
std::string fullVerifyText(const migrate::FullVerifyReport& r);
std::string fullVerifySummary(const migrate::FullVerifyReport& r);

class verifyAction : public commandAction<verifyOptions, migrate::Verifier> {
 public:
  using commandAction::commandAction;
  [[nodiscard]] base::Status RunE(Command& cmd);
};

[[nodiscard]] base::Result<std::unique_ptr<Command>> newVerifyCmd(
    std::shared_ptr<runtimeContext> rt, std::shared_ptr<migrate::Verifier> verifier);

}  // namespace ferrolt::cli
