/*
 * Builds one line of JSON from a message and its attributes and hands it to a sink. The level
 * methods all go through Log, which drops records below the logger's minimum before any
 * formatting. Copies of a Logger share the sink and the list of fixed attributes by pointer, and
 * With makes a new list instead of changing the shared one. The process default sits behind a
 * mutex and is copied out, so that lock is not held while a record is written.
 */
#include "log/logger.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/clock.h"
#include "base/strings.h"

namespace ferrolt::log {
namespace {

class StderrSinkImpl final : public Sink {
 public:
  void Write(std::string_view line) override {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    // The line break goes into the same buffer, so a record and its end leave in one system call.
    buf += '\n';
    // One write per record. Up to PIPE_BUF bytes the kernel keeps it whole
    // (a pipe promises it; a file or terminal write is not interleaved with
    // another), so no lock: with one, every logging thread queued behind
    // each other's system call. Longer records are written under the lock,
    // so at least ours do not interleave with each other.
    std::unique_lock lk(mu_, std::defer_lock);
    if (buf.size() > PIPE_BUF) lk.lock();
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      // A write may take only part of the buffer: if 4096 of 5000 bytes go out, p moves on and the
      // loop sends the other 904. EINTR means nothing was taken, so the same bytes are tried
      // again.
      const ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing standard error
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mu_;
};

void AppendValue(std::string& out, const Attr::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          base::AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x)) {
            out += fmt::format("{}", x);
          } else {
            // JSON has no literal for these; keep the value readable.
            base::AppendJSONString(out, std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf"));
          }
        } else {
          // Only int64_t and uint64_t get here; both are written as bare JSON numbers.
          out += fmt::format("{}", x);
        }
      },
      v);
}

void AppendAttr(std::string& out, const Attr& a) {
  out += ',';
  base::AppendJSONString(out, a.key);
  out += ':';
  AppendValue(out, a.value);
}

std::mutex& DefaultMu() {
  // Built on first use, so code that logs during static initialisation finds it ready.
  static std::mutex mu;
  return mu;
}

Logger& DefaultLogger() {
  static Logger logger;
  return logger;
}

}  // namespace

Level parseLevel(std::string_view name) {
  if (name == "debug") return Level::Debug;
  if (name == "warn") return Level::Warn;
  if (name == "error") return Level::Error;
  return Level::Info;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value cast from an integer outside the four levels.
  return "INFO";
}

Attr::Attr(std::string k, base::Duration v) : key(std::move(k)), value(base::FormatDuration(v)) {}
Attr::Attr(std::string k, const base::Time& v)
    : key(std::move(k)), value(base::FormatRFC3339Nano(v)) {}

std::shared_ptr<Sink> StderrSink() {
  // One instance for the whole process: the lock for long records lives in the sink, so it orders
  // them only among loggers that share it.
  static const std::shared_ptr<Sink> sink = std::make_shared<StderrSinkImpl>();
  return sink;
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

Logger::Logger() : Logger(StderrSink(), Level::Info) {}

Logger::Logger(std::shared_ptr<Sink> sink, Level min_level)
    : sink_(std::move(sink)), min_(min_level), fixed_(std::make_shared<std::vector<Attr>>()) {}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger child = *this;
  // Copied before adding, because the parent and its other copies still point at the old list.
  // Keys are not compared: a repeated key appears twice in the record.
  auto fixed = std::make_shared<std::vector<Attr>>(*fixed_);
  fixed->insert(fixed->end(), attrs.begin(), attrs.end());
  child.fixed_ = std::move(fixed);
  return child;
}

void Logger::Debug(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(Level::Debug, msg, attrs);
}
void Logger::Info(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(Level::Info, msg, attrs);
}
void Logger::Warn(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(Level::Warn, msg, attrs);
}
void Logger::Error(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(Level::Error, msg, attrs);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Levels compare as integers: with a minimum of Warn (4), Info (0) stops here and Error (8) goes
  // on. The caller has already built attrs by then.
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(128);
  line += "{\"time\":";
  base::AppendJSONString(line, base::FormatRFC3339Local(base::RealClock().Now()));
  line += ",\"level\":";
  base::AppendJSONString(line, LevelName(level));
  line += ",\"msg\":";
  base::AppendJSONString(line, msg);
  for (const Attr& a : *fixed_) AppendAttr(line, a);
  for (const Attr& a : attrs) AppendAttr(line, a);
  line += '}';
  sink_->Write(line);
}

Logger Default() {
  std::lock_guard lk(DefaultMu());
  // Returns a copy, so a later SetDefault does not affect a logger already taken.
  return DefaultLogger();
}

void SetDefault(Logger logger) {
  std::lock_guard lk(DefaultMu());
  DefaultLogger() = std::move(logger);
}

}  // namespace ferrolt::log
