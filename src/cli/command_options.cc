/*
 * Fills a command's options, then checks them; a failure in either leaves usage printing on.
 */
#include "cli/command_options.h"

namespace ferrolt::cli {

base::Status resolve(Command& cmd, commandOptions& opts, const flags::Settings& v) {
  if (auto s = opts.Complete(v); !s) return s;
  if (auto s = opts.Validate(); !s) return s;
  cmd.SilenceUsage();
  return base::OkStatus();
}

}  // namespace ferrolt::cli
