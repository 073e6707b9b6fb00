// The pipeline commands run, snapshot and stream: each resolves its run id
// and asks the engine to drive that run through its phase.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cli/run_options.h"
#include "cli/runtime_context.h"
#include "flags/flag.h"
#include "migrate/operations.h"
#include "migrate/phase.h"

namespace ferrolt::cli {

// The command name of a pipeline phase: full → run, snapshot, stream.
std::string_view phaseCommand(const migrate::Phase& phase);

// Resolves the run id, then drives the run through the phase.
class runAction : public commandAction<runOptions, migrate::Pipeline> {
 public:
  runAction(std::shared_ptr<runtimeContext> rt, std::shared_ptr<runOptions> opts,
            std::shared_ptr<migrate::Pipeline> pipeline, migrate::Phase phase);
  [[nodiscard]] base::Status RunE(Command& cmd);

 private:
  migrate::Phase phase_;
};

[[nodiscard]] base::Result<std::unique_ptr<Command>> newPipelineCmd(
    std::shared_ptr<runtimeContext> rt, std::shared_ptr<migrate::Pipeline> pipeline,
    const migrate::Phase& phase, std::string short_help, std::string run_id_usage,
    const std::vector<flags::Group>& groups);

[[nodiscard]] base::Result<std::unique_ptr<Command>> newRunCmd(
    std::shared_ptr<runtimeContext> rt, std::shared_ptr<migrate::Pipeline> pipeline);
[[nodiscard]] base::Result<std::unique_ptr<Command>> newSnapshotCmd(
    std::shared_ptr<runtimeContext> rt, std::shared_ptr<migrate::Pipeline> pipeline);
[[nodiscard]] base::Result<std::unique_ptr<Command>> newStreamCmd(
    std::shared_ptr<runtimeContext> rt, std::shared_ptr<migrate::Pipeline> pipeline);

}  // namespace ferrolt::cli
