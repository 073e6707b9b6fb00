/*
 * Resolves a key to a typed value. Each getter pairs its type with a text converter and calls get,
 * which asks find for the winning source and converts only when the result is text or a value of
 * another type. Nothing is cached: each read starts again from the bound flag's changed mark, so
 * flags may be parsed after they are bound.
 */
#include "flags/settings.h"

#include <cstdlib>
#include <utility>

#include "base/parse.h"

namespace ferrolt::flags {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    // White space at the end of the text leaves start equal to i, and this test keeps it from
    // adding an empty item: " a  b " gives {a, b}.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

int64_t TextToInt(std::string_view text) {
  // The cut comes before parsing, so "12.7" is parsed as "12".
  if (const size_t dot = text.find('.'); dot != std::string_view::npos) text = text.substr(0, dot);
  auto v = base::ParseInt(text);
  return v ? *v : 0;
}

base::Duration TextToDuration(std::string_view text) {
  // Without a unit letter the number counts nanoseconds.
  std::string s(text);
  // "250" becomes "250ns", while "1m30s" already has unit letters and is parsed unchanged.
  if (s.find_first_of("nsuhm") == std::string::npos && s.find("µ") == std::string::npos) {
    s += "ns";
  }
  auto v = base::ParseDuration(s);
  return v ? *v : base::Duration{0};
}

std::string TextToString(std::string_view text) { return std::string(text); }

bool TextToBool(std::string_view text) {
  auto v = base::ParseBool(text);
  return v && *v;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    // The environment is not modified once the program runs, so reading it
    // from the command-line thread is safe.
    const char* v = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Settings::Settings(std::string env_prefix, EnvLookup env)
    : prefix_(std::move(env_prefix)), env_(std::move(env)) {}

void Settings::SetDefault(const std::string& key, Setting value) {
  defaults_.insert_or_assign(key, std::move(value));
}

// The flag must not be null, because find dereferences a bound pointer without testing it. Sharing
// the pointer lets later changes to the flag show up here.
void Settings::BindFlag(const std::string& key, std::shared_ptr<const CommandFlag> flag) {
  flags_.insert_or_assign(key, std::move(flag));
}

std::string Settings::EnvName(std::string_view key) const {
  std::string out = prefix_;
  // Without a prefix the key "port" maps to "PORT", with no leading underscore.
  if (!out.empty()) out += '_';
  for (const char c : key) {
    if (c == '-') {
      out += '_';
    } else if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += c;
    }
  }
  return out;
}

Settings::Found Settings::find(const std::string& key) const {
  const auto bound = flags_.find(key);
  // The changed mark decides, not the value, so a flag given as 0 or false still beats the
  // environment.
  if (bound != flags_.end() && bound->second->changed) return {bound->second->value->Get(), ""};
  // A variable that is set but empty counts as absent, so the search goes on to the defaults.
  if (auto v = env_(EnvName(key)); v && !v->empty()) return {std::nullopt, std::move(*v)};
  if (const auto d = defaults_.find(key); d != defaults_.end()) return {d->second, ""};
  // Uses the default captured at registration, not the live value, which may sit in a variable the
  // caller has since written to.
  if (bound != flags_.end()) return {bound->second->default_value, ""};
  return {std::nullopt, ""};
}

// A typed value of another kind than asked for is read through its text form,
// the same way environment text is.
template <class T>
T Settings::get(const std::string& key, T (*from_text)(std::string_view)) const {
  const Found f = find(key);
  if (!f.typed) return from_text(f.text);
  if (const auto* v = std::get_if<T>(&*f.typed)) return *v;
  // An int64_t default of 250 read through GetDuration is formatted as "250" and then converted to
  // 250 nanoseconds.
  return from_text(FormatSetting(*f.typed));
}

int64_t Settings::GetInt(const std::string& key) const { return get(key, &TextToInt); }

base::Duration Settings::GetDuration(const std::string& key) const {
  return get(key, &TextToDuration);
}

bool Settings::GetBool(const std::string& key) const { return get(key, &TextToBool); }

std::string Settings::GetString(const std::string& key) const { return get(key, &TextToString); }

// A list from a flag is already typed and was split at commas by its own Set. Environment text is
// split here at white space only, so "a,b c" gives {"a,b", "c"}.
std::vector<std::string> Settings::GetStringSlice(const std::string& key) const {
  return get(key, &Fields);
}

}  // namespace ferrolt::flags
