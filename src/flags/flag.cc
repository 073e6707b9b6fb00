/*
 * Implements typed command-line flags: a flag registers itself with a default and usage text, and
 * later has its value read from Settings and checked. Rules pair a note with a check; notes feed
 * the usage text, while checks return bare messages that typedFlag::check prefixes with the flag's
 * name. The value's type selects the matching branch at compile time, both when registering and
 * when reading. enumFlag adds a fixed list of values on top, and the free functions at the end
 * build each kind.
 */
#include "flags/flag.h"

#include <algorithm>
#include <type_traits>

#include "base/strings.h"

namespace ferrolt::flags {
namespace {

std::string JoinValues(const std::vector<std::string>& values) {
  return base::JoinStrings(values, "|");
}

// The final branch takes whatever type is left, which among the instantiations below is the string
// list.
template <class T>
std::unique_ptr<FlagValue> NewValue(const T& def) {
  if constexpr (std::is_same_v<T, bool>) {
    return NewBoolValue(def);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return NewIntValue(def);
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    return NewDurationValue(def);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return NewStringValue(def);
  } else {
    return NewStringSliceValue(def);
  }
}

}  // namespace

// Visits in group order, then in the order each group yields its flags.
void VisitAll(std::span<const Group> groups, const std::function<void(const Flag&)>& visit) {
  for (const Group& group : groups) {
    for (const auto& flag : group()) visit(*flag);
  }
}

// Splits every element again at commas, trims the pieces and drops empty ones, so {"a, b", "c,,"}
// gives a, b, c. Order and duplicates are kept.
std::vector<std::string> readStringSlice(const Settings& v, const std::string& key) {
  std::vector<std::string> out;
  for (const std::string& element : v.GetStringSlice(key)) {
    std::string_view rest = element;
    while (true) {
      const size_t comma = rest.find(',');
      // With no comma left, the count is npos and substr takes the whole remainder, so the last
      // piece is stored before the loop breaks.
      const std::string_view piece = base::TrimSpace(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

template <class T>
rule<T> requiredRule() {
  // What counts as unset is decided by isUnset on the value alone, not by whether the user gave
  // the flag.
  return {"required", [](const T& v) -> base::Status {
            if (isUnset(Setting(v))) return base::Error("is required");
            return base::OkStatus();
          }};
}

template <class T>
rule<T> atLeast(T bound) {
  // Formatted once and captured by value, so the usage note and the error show the same bound. The
  // bound itself is allowed: atLeast(5) accepts 5 and refuses 4.
  const std::string b = FormatSetting(bound);
  return {"min " + b, [bound, b](const T& v) -> base::Status {
            if (v < bound) {
              return base::Errorf("must be at least {}, got {}", b, FormatSetting(Setting(v)));
            }
            return base::OkStatus();
          }};
}

template <class T>
rule<T> atMost(T bound) {
  const std::string b = FormatSetting(bound);
  return {"max " + b, [bound, b](const T& v) -> base::Status {
            if (v > bound) {
              return base::Errorf("must be at most {}, got {}", b, FormatSetting(Setting(v)));
            }
            return base::OkStatus();
          }};
}

rule<std::string> oneOf(std::vector<std::string> values) {
  // The note is empty because enumFlag::Usage already lists the values; notes() skips it. Matching
  // is exact and case-sensitive, and an empty string fails unless it is listed.
  return {"", [values = std::move(values)](const std::string& v) -> base::Status {
            if (std::ranges::find(values, v) != values.end()) return base::OkStatus();
            return base::Errorf("must be one of {}, got {}", JoinValues(values), base::Quote(v));
          }};
}

template <class T>
typedFlag<T>::typedFlag(std::string name, std::string usage, T def, Setter setter,
                        const std::vector<options::Option>& opts)
    : name_(std::move(name)),
      usage_(std::move(usage)),
      defaultValue_(std::move(def)),
      metadata_(options::New(opts)),
      setter_(std::move(setter)) {
  // Runs in the base constructor, so the required rule is added before enumFlag adds its own.
  if (metadata_.Required) must(requiredRule<T>());
}

template <class T>
base::Status typedFlag<T>::Register(FlagSet& fs) const {
  // The default is handed over as it stands; no rule is run on it here.
  return fs.Add(name_, metadata_.Shorthand, Usage(), NewValue(defaultValue_), metadata_.Hidden);
}

template <class T>
std::string typedFlag<T>::Usage() const {
  const std::string n = notes();
  if (usage_.empty()) return n;
  if (n.empty()) return usage_;
  return usage_ + " " + n;
}

// Stops at the first rule that fails, so one error is reported even when several rules are broken.
template <class T>
base::Status typedFlag<T>::check(const T& value) const {
  for (const rule<T>& r : rules_) {
    if (auto s = r.check(value); !s) return base::Errorf("--{} {}", name_, s.error());
  }
  return base::OkStatus();
}

template <class T>
std::string typedFlag<T>::notes() const {
  std::string out;
  for (const rule<T>& r : rules_) {
    if (r.note.empty()) continue;
    // An empty out marks the first note, which opens the parenthesis; later ones get a comma.
    // Notes "required" and "min 5" become "(required, min 5)", and no notes at all give an empty
    // string.
    out += out.empty() ? "(" : ", ";
    out += r.note;
  }
  return out.empty() ? out : out + ")";
}

template <class T>
T typedFlag<T>::read(const Settings& v) const {
  if constexpr (std::is_same_v<T, bool>) {
    return v.GetBool(name_);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return v.GetInt(name_);
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    return v.GetDuration(name_);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.GetString(name_);
  } else {
    // Lists go through the comma splitting above instead of being returned as Settings holds them.
    return readStringSlice(v, name_);
  }
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here. A new value type needs a line here and its own branch in both NewValue and
// read.
template class typedFlag<bool>;
template class typedFlag<int64_t>;
template class typedFlag<base::Duration>;
template class typedFlag<std::string>;
template class typedFlag<std::vector<std::string>>;
template rule<int64_t> atLeast(int64_t);
template rule<int64_t> atMost(int64_t);
template rule<base::Duration> atLeast(base::Duration);
template rule<base::Duration> atMost(base::Duration);

enumFlag::enumFlag(std::string name, std::string def, std::vector<std::string> values,
                   Setter setter, std::string usage, const std::vector<options::Option>& opts)
    : typedFlag(std::move(name), std::move(usage), std::move(def), std::move(setter), opts),
      values_(std::move(values)) {
  // Passes a copy of values_, which Usage and Accepts still need; the values parameter has already
  // been moved from.
  must(oneOf(values_));
}

// Sentence "Mode", values a and b and a required note give "Mode: a|b (required)"; without a
// sentence the text starts at the values.
std::string enumFlag::Usage() const {
  std::string out = JoinValues(values_);
  if (!usageSentence().empty()) out = usageSentence() + ": " + out;
  if (const std::string n = notes(); !n.empty()) out += " " + n;
  return out;
}

// Tests list membership only, by the same exact comparison as the oneOf rule; other rules are not
// consulted.
bool enumFlag::Accepts(std::string_view value) const {
  return std::ranges::find(values_, value) != values_.end();
}

boolFlag Bool(std::string name, std::string usage, bool def, boolFlag::Setter setter,
              std::vector<options::Option> opts) {
  return boolFlag(std::move(name), std::move(usage), def, std::move(setter), opts);
}

intFlag Int(std::string name, std::string usage, int64_t def, intFlag::Setter setter,
            std::vector<options::Option> opts) {
  return intFlag(std::move(name), std::move(usage), def, std::move(setter), opts);
}

durationFlag Duration(std::string name, std::string usage, base::Duration def,
                      durationFlag::Setter setter, std::vector<options::Option> opts) {
  return durationFlag(std::move(name), std::move(usage), def, std::move(setter), opts);
}

stringFlag String(std::string name, std::string usage, std::string def, stringFlag::Setter setter,
                  std::vector<options::Option> opts) {
  return stringFlag(std::move(name), std::move(usage), std::move(def), std::move(setter), opts);
}

// Here def comes before usage, unlike in String; the constructor call puts them back in its own
// order.
stringSliceFlag StringSlice(std::string name, std::vector<std::string> def, std::string usage,
                            stringSliceFlag::Setter setter, std::vector<options::Option> opts) {
  return stringSliceFlag(std::move(name), std::move(usage), std::move(def), std::move(setter),
                         opts);
}

enumFlag Enum(std::string name, std::string def, std::span<const std::string_view> values,
              enumFlag::Setter setter, std::string usage, std::vector<options::Option> opts) {
  // Copies the views into owned strings, so the flag does not depend on the caller's array or its
  // text staying alive.
  return enumFlag(std::move(name), std::move(def),
                  std::vector<std::string>(values.begin(), values.end()), std::move(setter),
                  std::move(usage), opts);
}

}  // namespace ferrolt::flags
