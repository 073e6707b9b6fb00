// The structured logger: JSON records, one per line, with "time", "level",
// "msg", then the logger's fixed attributes and the call's attributes in
// order. One process-wide default serves every package.
//
// Thread-safety: a Logger is an immutable value; records are written whole,
// one locked write each. Secrets never go in: log URIs through RedactURI.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace ferrolt::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "warn" and "error" map to their level, exactly and case-sensitively;
// any other text (including "info") gives Info.
Level parseLevel(std::string_view name);
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// One key and value. Texts, integers, doubles and booleans keep their JSON
// types; durations print in compact form, instants as RFC 3339, errors as text.
struct Attr {
  using Value = std::variant<std::nullptr_t, std::string, int64_t, uint64_t, double, bool>;

  Attr(std::string k, std::nullptr_t) : key(std::move(k)), value(nullptr) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Attr(std::string k, T v)
      : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Attr(std::string k, T v)
      : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, base::Duration v);
  Attr(std::string k, const base::Time& v);
  Attr(std::string k, const base::Error& v) : key(std::move(k)), value(v.Text()) {}

  std::string key;
  Value value;
};

// Where records go. Write receives one complete line without the line break.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Standard error, one locked write per record.
std::shared_ptr<Sink> StderrSink();

// Keeps records in memory, for tests.
class MemorySink final : public Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  // Info level to standard error.
  Logger();
  Logger(std::shared_ptr<Sink> sink, Level min_level);

  // A child that adds fixed attributes to every record.
  Logger With(std::initializer_list<Attr> attrs) const;
  bool Enabled(Level level) const { return level >= min_; }
  Level MinLevel() const { return min_; }

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;

 private:
  std::shared_ptr<Sink> sink_;
  Level min_ = Level::Info;
  std::shared_ptr<const std::vector<Attr>> fixed_;
};

// The process-wide default logger.
Logger Default();
void SetDefault(Logger logger);

inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Debug(msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Info(msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Warn(msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Error(msg, attrs);
}

}  // namespace ferrolt::log
