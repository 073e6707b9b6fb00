/*
 * Implements the migration operations interface without doing any work: each override ignores its
 * context and returns an error made by one shared helper, so a result value is never produced.
 */
#include "cli/unbuilt_service.h"

#include <string_view>

namespace ferrolt::cli {
namespace {

base::Error NotBuilt(std::string_view operation) {
  // For "list runs" the text is "list runs: the migration engine is not built into this binary
  // yet".
  return base::Errorf("{}: the migration engine is not built into this binary yet", operation);
}

class unbuiltService final : public migrate::Operations {
 public:
  base::Status RunPhase(const base::Context&, const migrate::Phase& phase,
                        const std::string&) override {
    // The phase's own text becomes part of the message, so the failure tells which phase was asked
    // for.
    return NotBuilt("run phase " + phase.String());
  }
  base::Result<std::vector<checkpoint::State>> ListRuns(const base::Context&) override {
    return NotBuilt("list runs");
  }
  base::Result<migrate::RunStatus> Status(const base::Context&, const std::string&) override {
    return NotBuilt("run status");
  }
  base::Result<migrate::VerifyReport> Verify(const base::Context&, const std::string&,
                                             int64_t) override {
    return NotBuilt("verify");
  }
  base::Status ResetRun(const base::Context&, const std::string&) override {
    return NotBuilt("reset run");
  }
};

}  // namespace

std::shared_ptr<migrate::Operations> newUnbuiltService() {
  return std::make_shared<unbuiltService>();
}

}  // namespace ferrolt::cli
