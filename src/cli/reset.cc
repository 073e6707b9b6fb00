#include "cli/reset.h"

#include <istream>
#include <ostream>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "cli/config_flags.h"
#include "cli/groups.h"

namespace ferrolt::cli {
resetOptions::resetOptions() : run("run identifier (required; --run-id or FERROLT_RUN_ID)") {}

base::Status resetOptions::Bind(flags::FlagSet& fs) {
  if (auto s = run.Bind(fs); !s) return s;
  return fs.BoolVar(&force, "force", "", false, "required to proceed");
}

base::Status resetOptions::Complete(const flags::Settings& v) { return run.Complete(v); }

base::Status resetOptions::Validate() const {
  if (!force) return base::Error("--force is required to confirm reset");
  return run.Validate();
}

base::Status resetAction::RunE(Command& cmd) {
  if (auto s = resolve(cmd, *opts_, rt_->v); !s) return s;
  if (auto s = confirm(cmd); !s) return s;
  return clear(cmd);
}

base::Status resetAction::confirm(Command& cmd) {
  const std::string& id = opts_->run.runID;
  cmd.Out() << "Reset checkpoint for run-id " << base::Quote(id)
            << "? This removes all snapshot and stream progress.\n"
            << "Type the run-id to confirm: " << std::flush;
  std::string line;
  std::getline(cmd.In(), line);
  if (base::TrimSpace(line) != id) return base::Error("confirmation mismatch; aborted");
  return base::OkStatus();
}

base::Status resetAction::clear(Command& cmd) {
  if (auto s = view_->ResetRun(cmd.Context(), opts_->run.runID); !s) return s;
  cmd.Out() << "ok\n";
  return base::OkStatus();
}

base::Result<std::unique_ptr<Command>> newResetCmd(std::shared_ptr<runtimeContext> rt,
                                                   std::shared_ptr<migrate::Resetter> resetter) {
  auto opts = std::make_shared<resetOptions>();
  auto action = std::make_shared<resetAction>(std::move(rt), opts, std::move(resetter));
  const std::vector<flags::Group> groups = {checkpointFlags};
  return newActionCmd("reset", "Clear all checkpoint state for a run (destination is not touched)",
                      std::move(action), *opts, groups);
}

}  // namespace ferrolt::cli
