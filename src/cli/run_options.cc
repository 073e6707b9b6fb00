#include "cli/run_options.h"

#include <regex>

#include "base/strings.h"

namespace ferrolt::cli {
namespace {

// The end anchor only matches at the very end, so "r1\n" is refused.
const std::regex& runIDPattern() {
  static const std::regex pattern("^[A-Za-z0-9._-]+$");
  return pattern;
}

}  // namespace

bool matchesRunIDPattern(std::string_view id) {
  return std::regex_match(id.begin(), id.end(), runIDPattern());
}

base::Status runOptions::Bind(flags::FlagSet& fs) {
  return fs.Add("run-id", "", usage, flags::NewStringValue(""));
}

base::Status runOptions::Complete(const flags::Settings& v) {
  runID = v.GetString("run-id");
  return base::OkStatus();
}

base::Status runOptions::Validate() const {
  if (runID.empty()) return base::Error("run-id is required (set --run-id or FERROLT_RUN_ID)");
  if (!matchesRunIDPattern(runID)) {
    return base::Errorf("run-id may contain only letters, digits, '.', '_' and '-', got {}",
                        base::Quote(runID));
  }
  return base::OkStatus();
}

}  // namespace ferrolt::cli
