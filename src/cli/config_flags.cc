/*
 * Links option groups to settings, command flags and Config; all steps but binding work by walking
 * the groups.
 */
#include "cli/config_flags.h"

#include <optional>
#include <utility>

#include "cli/groups.h"

namespace ferrolt::cli {

flags::Settings newSettings(flags::EnvLookup env) {
  flags::Settings v("FERROLT", std::move(env));
  flags::VisitAll(allGroups(), [&v](const flags::Flag& f) { f.SetDefault(v); });
  return v;
}

base::Status registerConfigFlags(Command& cmd, std::span<const flags::Group> groups) {
  base::Status result = base::OkStatus();
  flags::VisitAll(groups, [&](const flags::Flag& f) {
    // The callback cannot stop the walk, so later flags are skipped to keep the first error.
    if (!result) return;
    result = f.Register(cmd.LocalFlags());
  });
  return result;
}

void bindFlags(flags::Settings& v, const Command& cmd) {
  // Flags() is empty until Execute prepares the tree; binding earlier would bind nothing.
  for (const auto& f : cmd.Flags().All()) v.BindFlag(f->name, f);
}

base::Status validateConfigFlags(const flags::Settings& v, const Command& cmd) {
  std::optional<base::Error> first;
  flags::VisitAll(allGroups(), [&](const flags::Flag& f) {
    // Options this command does not accept go unchecked, so their bad values cannot fail it.
    if (first || !cmd.Flags().Lookup(f.Name())) return;
    if (auto s = f.Validate(v); !s) first = s.error();
  });
  if (first) return *first;
  return base::OkStatus();
}

config::Config loadConfig(const flags::Settings& v) {
  config::Config cfg;
  flags::VisitAll(allGroups(), [&](const flags::Flag& f) { f.Load(v, cfg); });
  cfg.ApplyDefaults();
  return cfg;
}

}  // namespace ferrolt::cli
