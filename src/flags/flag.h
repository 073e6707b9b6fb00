// Typed option descriptors. One declaration per configuration option yields
// its flag, its environment variable (through the settings layer), its
// default, its help text with the rule notes, its validation and its
// assignment into the Config.
//
// Rules run in a fixed order: required (when options::Required is given),
// the allowed values (enums), then the bounds in the order Min and Max were
// applied. A failure reads "--<name> <rule error>".
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "flags/flag_set.h"
#include "flags/options/metadata.h"
#include "flags/setting.h"
#include "flags/settings.h"

namespace ferrolt::flags {

// What every descriptor kind offers.
class Flag {
 public:
  virtual ~Flag() = default;
  virtual Setting Default() const = 0;
  virtual bool IsHidden() const = 0;
  virtual bool IsRequired() const = 0;
  // Reads the option's current value and stores it into cfg.
  virtual void Load(const Settings& v, config::Config& cfg) const = 0;
  virtual const std::string& Name() const = 0;
  [[nodiscard]] virtual base::Status Register(FlagSet& fs) const = 0;
  // Records the default value as the default of the option's key.
  virtual void SetDefault(Settings& v) const = 0;
  virtual const std::string& Shorthand() const = 0;
  // The help text: the usage sentence with the rule notes.
  virtual std::string Usage() const = 0;
  [[nodiscard]] virtual base::Status Validate(const Settings& v) const = 0;
};

using FlagList = std::vector<std::unique_ptr<Flag>>;
// Builds fresh descriptors on every call, so no state carries over.
using Group = std::function<FlagList()>;

// Hands every flag of every group, in list order, to visit.
void VisitAll(std::span<const Group> groups, const std::function<void(const Flag&)>& visit);

// The key's list with every element split at commas, the pieces trimmed of
// white space and the empty ones dropped.
std::vector<std::string> readStringSlice(const Settings& v, const std::string& key);

template <class T>
struct rule {
  std::string note;  // shown in help; may be empty
  std::function<base::Status(const T&)> check;
};

// Fails with "is required" when the value is unset (see isUnset).
template <class T>
rule<T> requiredRule();
// Note "min <b>"; fails with "must be at least <b>, got <v>".
template <class T>
rule<T> atLeast(T bound);
// Note "max <b>"; fails with "must be at most <b>, got <v>".
template <class T>
rule<T> atMost(T bound);
// No note; fails with "must be one of a|b, got %q".
rule<std::string> oneOf(std::vector<std::string> values);

// Shared state and behaviour of every descriptor kind.
template <class T>
class typedFlag : public Flag {
 public:
  using Setter = std::function<void(config::Config&, T)>;

  // Prefer the constructors Bool, Int, Duration, String, StringSlice, Enum.
  typedFlag(std::string name, std::string usage, T def, Setter setter,
            const std::vector<options::Option>& opts);

  Setting Default() const override { return defaultValue_; }
  bool IsHidden() const override { return metadata_.Hidden; }
  bool IsRequired() const override { return metadata_.Required; }
  void Load(const Settings& v, config::Config& cfg) const override { setter_(cfg, read(v)); }
  const std::string& Name() const override { return name_; }
  base::Status Register(FlagSet& fs) const override;
  void SetDefault(Settings& v) const override { v.SetDefault(name_, defaultValue_); }
  const std::string& Shorthand() const override { return metadata_.Shorthand; }
  std::string Usage() const override;
  base::Status Validate(const Settings& v) const override { return check(read(v)); }

  // Runs the rules in order; the first failure is "--<name> <error>".
  base::Status check(const T& value) const;
  // The non-empty notes in rule order, "(a, b)"; empty when there is none.
  std::string notes() const;

 protected:
  void must(rule<T> r) { rules_.push_back(std::move(r)); }
  const std::string& usageSentence() const { return usage_; }

 private:
  T read(const Settings& v) const;

  std::string name_;
  std::string usage_;
  T defaultValue_;
  options::Metadata metadata_;
  std::vector<rule<T>> rules_;
  Setter setter_;
};

// Kinds with bounds. Min and Max append a rule and return the descriptor,
// so they chain: Int(...).Min(1).Max(2147483647).
template <class T, class Self>
class boundedFlag : public typedFlag<T> {
 public:
  using typedFlag<T>::typedFlag;

  Self& Min(T bound) & {
    this->must(atLeast<T>(bound));
    return static_cast<Self&>(*this);
  }
  Self&& Min(T bound) && { return std::move(Min(bound)); }
  Self& Max(T bound) & {
    this->must(atMost<T>(bound));
    return static_cast<Self&>(*this);
  }
  Self&& Max(T bound) && { return std::move(Max(bound)); }
};

class boolFlag final : public typedFlag<bool> {
 public:
  using typedFlag::typedFlag;
};

class intFlag final : public boundedFlag<int64_t, intFlag> {
 public:
  using boundedFlag::boundedFlag;
};

class durationFlag final : public boundedFlag<base::Duration, durationFlag> {
 public:
  using boundedFlag::boundedFlag;
};

class stringFlag final : public typedFlag<std::string> {
 public:
  using typedFlag::typedFlag;
};

class stringSliceFlag final : public typedFlag<std::vector<std::string>> {
 public:
  using typedFlag::typedFlag;
};

// A text option restricted to a fixed list of values, compared exactly.
class enumFlag final : public typedFlag<std::string> {
 public:
  enumFlag(std::string name, std::string def, std::vector<std::string> values, Setter setter,
           std::string usage, const std::vector<options::Option>& opts);

  // The usage sentence, ": " and the values joined by "|", then the notes.
  std::string Usage() const override;
  bool Accepts(std::string_view value) const;
  std::vector<std::string> Values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

boolFlag Bool(std::string name, std::string usage, bool def, boolFlag::Setter setter,
              std::vector<options::Option> opts = {});
intFlag Int(std::string name, std::string usage, int64_t def, intFlag::Setter setter,
            std::vector<options::Option> opts = {});
durationFlag Duration(std::string name, std::string usage, base::Duration def,
                      durationFlag::Setter setter, std::vector<options::Option> opts = {});
stringFlag String(std::string name, std::string usage, std::string def, stringFlag::Setter setter,
                  std::vector<options::Option> opts = {});
// Copies def.
stringSliceFlag StringSlice(std::string name, std::vector<std::string> def, std::string usage,
                            stringSliceFlag::Setter setter, std::vector<options::Option> opts = {});
// Copies values.
enumFlag Enum(std::string name, std::string def, std::span<const std::string_view> values,
              enumFlag::Setter setter, std::string usage, std::vector<options::Option> opts = {});

// Moves descriptors of any kinds into one list, in the given order.
template <class... F>
FlagList List(F&&... flags) {
  FlagList out;
  out.reserve(sizeof...(F));
  (out.push_back(std::make_unique<std::decay_t<F>>(std::forward<F>(flags))), ...);
  return out;
}

}  // namespace ferrolt::flags
