/*
 * Deletes the checkpoint of one run once two confirmations have passed. The options ask for
 * --force and a well-formed run id; RunE then prompts for that id, compares the typed line with it
 * and calls the resetter. Each step returns its error at once, so a mismatch never reaches
 * ResetRun.
 */
#include "cli/reset.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "cli/config_flags.h"
#include "cli/groups.h"

namespace ferrolt::cli {
namespace {

// Unicode's white space, not only ASCII's: a terminal or a clipboard can put
// a no-break or an ideographic space around an id that was typed right.
bool isWhiteSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// s without white space at either end; bytes that are not UTF-8 are kept.
std::string_view trimWhiteSpace(std::string_view s) {
  // Starts with begin not below end, so text of white space alone gives the empty view. Otherwise
  // begin stays at the first kept character and end follows the last: " ab " ends with 1 and 3,
  // hence substr(1, 2).
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    if (!r.valid || !isWhiteSpace(r.value)) {
      begin = std::min(begin, i);
      end = i + r.size;
    }
    i += r.size;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace

resetOptions::resetOptions() : run("run identifier (required; --run-id or FERROLT_RUN_ID)") {}

// The flag writes force directly, so Complete has to fetch just the run id.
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
  // The prompt ends without a line break, so it is flushed before the read blocks.
  cmd.Out() << "Reset checkpoint for run-id " << base::Quote(id)
            << "? This removes all snapshot and stream progress.\n"
            << "Type the run-id to confirm: " << std::flush;
  std::string line;
  std::getline(cmd.In(), line);
  // At end of input line is empty, which differs from any id that Validate accepts, so the reset
  // aborts. A trailing '\r' is trimmed; letter case must match.
  if (trimWhiteSpace(line) != id) return base::Error("confirmation mismatch; aborted");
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
  // opts is copied, not moved, because *opts is still needed below.
  auto action = std::make_shared<resetAction>(std::move(rt), opts, std::move(resetter));
  const std::vector<flags::Group> groups = {checkpointFlags};
  return newActionCmd("reset", "Clear all checkpoint state for a run (destination is not touched)",
                      std::move(action), *opts, groups);
}

}  // namespace ferrolt::cli
