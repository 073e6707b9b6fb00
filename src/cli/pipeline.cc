/*
 * Builds the run, snapshot and stream commands, which differ only in phase, help texts and option
 * groups. Each constructor passes these to newPipelineCmd, which ties the options and the pipeline
 * to one action. When the command runs, the action resolves the options and hands its phase and
 * the run id to the pipeline, whose status becomes the command's result.
 */
#include "cli/pipeline.h"

#include <utility>

#include "cli/config_flags.h"
#include "cli/groups.h"

namespace ferrolt::cli {
namespace {

constexpr std::string_view kResumableRunIDUsage =
    "run identifier (required; --run-id or FERROLT_RUN_ID); reusing an existing run-id resumes it";
// Says nothing of resuming, unlike the text above, because stream needs a run that has already
// reached streaming.
constexpr std::string_view kStreamRunIDUsage =
    "run identifier (required; --run-id or FERROLT_RUN_ID)";

// Computed once: the option groups each pipeline command registers.
const std::vector<flags::Group>& runGroups() {
  static const auto groups = pipelineGroups({snapshotFlags, streamFlags});
  return groups;
}
// The one list with joinFlags; run and stream do not offer --join.
const std::vector<flags::Group>& snapshotGroups() {
  static const auto groups = pipelineGroups({snapshotFlags, joinFlags});
  return groups;
}
const std::vector<flags::Group>& streamGroups() {
  static const auto groups = pipelineGroups({streamFlags});
  return groups;
}

}  // namespace

// Gives the name under which newPipelineCmd registers the command, so changing a text here renames
// what users type. A phase other than these three falls back on its own text.
std::string_view phaseCommand(const migrate::Phase& phase) {
  if (phase == migrate::PhaseFull()) return "run";
  if (phase == migrate::PhaseSnapshot()) return "snapshot";
  if (phase == migrate::PhaseStream()) return "stream";
  return phase.String();
}

runAction::runAction(std::shared_ptr<runtimeContext> rt, std::shared_ptr<runOptions> opts,
                     std::shared_ptr<migrate::Pipeline> pipeline, migrate::Phase phase)
    : commandAction(std::move(rt), std::move(opts), std::move(pipeline)),
      phase_(std::move(phase)) {}

// The phase is fixed when the command is built, while the run id is known only after resolve, so
// resolve must come first.
base::Status runAction::RunE(Command& cmd) {
  if (auto s = resolve(cmd, *opts_, rt_->v); !s) return s;
  return view_->RunPhase(cmd.Context(), phase_, opts_->runID);
}

// phase is copied into the action and also read for the command's name, so both come from the same
// value.
base::Result<std::unique_ptr<Command>> newPipelineCmd(std::shared_ptr<runtimeContext> rt,
                                                      std::shared_ptr<migrate::Pipeline> pipeline,
                                                      const migrate::Phase& phase,
                                                      std::string short_help,
                                                      std::string run_id_usage,
                                                      const std::vector<flags::Group>& groups) {
  // Shared by the action and the flags: parsing fills the object that RunE reads later. That is
  // why opts is copied into the action and still used in the call below.
  auto opts = std::make_shared<runOptions>(std::move(run_id_usage));
  auto action = std::make_shared<runAction>(std::move(rt), opts, std::move(pipeline), phase);
  return newActionCmd(std::string(phaseCommand(phase)), std::move(short_help), std::move(action),
                      *opts, groups);
}

base::Result<std::unique_ptr<Command>> newRunCmd(std::shared_ptr<runtimeContext> rt,
                                                 std::shared_ptr<migrate::Pipeline> pipeline) {
  return newPipelineCmd(std::move(rt), std::move(pipeline), migrate::PhaseFull(),
                        "Run the full pipeline: snapshot, then streaming",
                        std::string(kResumableRunIDUsage), runGroups());
}

base::Result<std::unique_ptr<Command>> newSnapshotCmd(std::shared_ptr<runtimeContext> rt,
                                                      std::shared_ptr<migrate::Pipeline> pipeline) {
  return newPipelineCmd(std::move(rt), std::move(pipeline), migrate::PhaseSnapshot(),
                        "Run only the snapshot phase", std::string(kResumableRunIDUsage),
                        snapshotGroups());
}

base::Result<std::unique_ptr<Command>> newStreamCmd(std::shared_ptr<runtimeContext> rt,
                                                    std::shared_ptr<migrate::Pipeline> pipeline) {
  return newPipelineCmd(std::move(rt), std::move(pipeline), migrate::PhaseStream(),
                        "Run only the streaming phase (requires phase=streaming checkpoint)",
                        std::string(kStreamRunIDUsage), streamGroups());
}

}  // namespace ferrolt::cli
