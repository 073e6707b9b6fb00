// The settings layer: one value per key, taken from the first source that
// has one, in this order:
//   1. the command-line flag bound to the key, when it was given;
//   2. the environment variable <PREFIX>_<KEY> (key in capitals, "-" as
//      "_"), when it is set and not empty;
//   3. the default recorded for the key (else the bound flag's default).
// Environment text is converted by the getter asked for; text that does not
// convert reads as 0, false or an empty list and is left for the option
// rules to judge. Getters never fail.
//
// Thread-safety: none; built and read on the command-line thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "flags/flag_set.h"
#include "flags/setting.h"

namespace ferrolt::flags {

// Looks an environment variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup ProcessEnvironment();

class Settings {
 public:
  Settings(std::string env_prefix, EnvLookup env);

  void SetDefault(const std::string& key, Setting value);
  // A later binding of the same key replaces the earlier one.
  void BindFlag(const std::string& key, std::shared_ptr<const CommandFlag> flag);

  // "source-cursor-batch-size" → "FERROLT_SOURCE_CURSOR_BATCH_SIZE".
  std::string EnvName(std::string_view key) const;

  // Environment: Go integer literals; a decimal point and what follows it
  // are dropped (12.7 reads 12).
  int64_t GetInt(const std::string& key) const;
  // Environment: units as in 250ms or 1m30s; a bare number counts nanoseconds.
  base::Duration GetDuration(const std::string& key) const;
  // Environment: 1, t, T, TRUE, true, True and their false counterparts.
  bool GetBool(const std::string& key) const;
  std::string GetString(const std::string& key) const;
  // Environment: items separated by white space.
  std::vector<std::string> GetStringSlice(const std::string& key) const;

 private:
  // The winning value: typed (flag or default) or environment text.
  struct Found {
    std::optional<Setting> typed;
    std::string text;
  };
  Found find(const std::string& key) const;
  template <class T>
  T get(const std::string& key, T (*from_text)(std::string_view)) const;

  std::string prefix_;
  EnvLookup env_;
  std::map<std::string, Setting, std::less<>> defaults_;
  std::map<std::string, std::shared_ptr<const CommandFlag>, std::less<>> flags_;
};

}  // namespace ferrolt::flags
