#include "cli/run_options.h"

#include <algorithm>

#include "base/strings.h"

namespace ferrolt::cli {

// The pattern ^[A-Za-z0-9._-]+$ over the whole text, written out: std::regex
// adds nothing for one character class and trips GCC 12's sanitizer build.
// A trailing line break does not match.
bool matchesRunIDPattern(std::string_view id) {
  return !id.empty() && std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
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
