// A command's own options (not configuration options): registered on its
// flag set, completed from the settings layer, then checked.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "cli/command.h"
#include "cli/config_flags.h"
#include "cli/runtime_context.h"
#include "flags/flag.h"
#include "flags/flag_set.h"
#include "flags/settings.h"

namespace ferrolt::cli {

class commandOptions {
 public:
  virtual ~commandOptions() = default;
  [[nodiscard]] virtual base::Status Bind(flags::FlagSet& fs) = 0;
  // Reads what comes through the settings layer.
  [[nodiscard]] virtual base::Status Complete(const flags::Settings& v) = 0;
  [[nodiscard]] virtual base::Status Validate() const = 0;
};

// Completes and validates opts; on success the command's later errors are
// printed without its usage. Every action calls it first.
[[nodiscard]] base::Status resolve(Command& cmd, commandOptions& opts, const flags::Settings& v);

// What every command action holds: the runtime context, the command's
// options and the narrow view of the service it calls.
template <class Options, class View>
class commandAction {
 public:
  commandAction(std::shared_ptr<runtimeContext> rt, std::shared_ptr<Options> opts,
                std::shared_ptr<View> view)
      : rt_(std::move(rt)), opts_(std::move(opts)), view_(std::move(view)) {}

 protected:
  std::shared_ptr<runtimeContext> rt_;
  std::shared_ptr<Options> opts_;
  std::shared_ptr<View> view_;
};

// A command that runs action->RunE, with the flags of opts and then the
// options of groups.
template <class Action>
base::Result<std::unique_ptr<Command>> newActionCmd(std::string name, std::string short_help,
                                                    std::shared_ptr<Action> action,
                                                    commandOptions& opts,
                                                    std::span<const flags::Group> groups) {
  auto cmd = std::make_unique<Command>(std::move(name), std::move(short_help));
  cmd->SetAction([action = std::move(action)](Command& c) { return action->RunE(c); });
  if (auto s = opts.Bind(cmd->LocalFlags()); !s) return s.error();
  if (auto s = registerConfigFlags(*cmd, groups); !s) return s.error();
  return cmd;
}

}  // namespace ferrolt::cli
