/*
 * Keeps one command's flags in registration order and applies command-line text to them. The typed
 * helpers wrap their default and target in a value and go through Add, which fills a CommandFlag
 * and passes it to Adopt, where the name and shorthand checks are made. Set finds a flag by long
 * name, lets its value parse the text, and then marks it changed.
 */
#include "flags/flag_set.h"

#include <utility>

#include "base/strings.h"

namespace ferrolt::flags {

base::Status FlagSet::Add(std::string name, std::string shorthand, std::string usage,
                          std::unique_ptr<FlagValue> value, bool hidden) {
  auto flag = std::make_shared<CommandFlag>();
  flag->name = std::move(name);
  flag->shorthand = std::move(shorthand);
  flag->usage = std::move(usage);
  flag->hidden = hidden;
  // Get must run before the next line moves value away; it also records the default before any use
  // of the flag can alter it.
  flag->default_value = value->Get();
  flag->value = std::move(value);
  return Adopt(std::move(flag));
}

// The checks come before the push, so a refused flag leaves the set as it was.
base::Status FlagSet::Adopt(std::shared_ptr<CommandFlag> flag) {
  if (flag->name.empty()) return base::Error("flag without a name");
  if (flag->shorthand.size() > 1) {
    return base::Errorf("flag --{}: shorthand {} is more than one character", flag->name,
                        base::Quote(flag->shorthand));
  }
  for (const auto& f : flags_) {
    if (f->name == flag->name) return base::Errorf("flag --{} registered twice", flag->name);
    // Flags without a shorthand all hold an empty one, so without the first test the second such
    // flag would be refused as a duplicate.
    if (!flag->shorthand.empty() && f->shorthand == flag->shorthand) {
      return base::Errorf("flag --{}: shorthand -{} already used by --{}", flag->name,
                          flag->shorthand, f->name);
    }
  }
  flags_.push_back(std::move(flag));
  return base::OkStatus();
}

base::Status FlagSet::BoolVar(bool* target, std::string name, std::string shorthand, bool def,
                              std::string usage) {
  // The value writes def to *target while the arguments are built, so the target is overwritten
  // even when Add then fails.
  return Add(std::move(name), std::move(shorthand), std::move(usage), NewBoolValue(def, target));
}

base::Status FlagSet::IntVar(int64_t* target, std::string name, std::string shorthand, int64_t def,
                             std::string usage) {
  return Add(std::move(name), std::move(shorthand), std::move(usage), NewIntValue(def, target));
}

base::Status FlagSet::StringVar(std::string* target, std::string name, std::string shorthand,
                                std::string def, std::string usage) {
  return Add(std::move(name), std::move(shorthand), std::move(usage),
             NewStringValue(std::move(def), target));
}

base::Status FlagSet::Set(std::string_view name, std::string_view text) {
  const auto flag = Lookup(name);
  if (!flag) return base::Errorf("unknown flag: --{}", name);
  // A parse error returns before changed is set, so a refused text does not by itself put the flag
  // above the environment.
  if (auto s = flag->value->Set(text); !s) {
    return base::Errorf("invalid argument {} for {} flag: {}", base::Quote(text),
                        base::Quote(FlagDisplayName(*flag)), s.error());
  }
  flag->changed = true;
  return base::OkStatus();
}

std::shared_ptr<CommandFlag> FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f;
  }
  return nullptr;
}

bool FlagSet::Changed(std::string_view name) const {
  const auto flag = Lookup(name);
  return flag && flag->changed;
}

std::string FlagDisplayName(const CommandFlag& flag) {
  // Name "port" gives "--port"; with shorthand "p" it gives "-p, --port".
  if (flag.shorthand.empty()) return "--" + flag.name;
  return "-" + flag.shorthand + ", --" + flag.name;
}

}  // namespace ferrolt::flags
