// The program's own metrics interface: counters, gauges and histograms
// addressed by a name and a list of tags, so that packages never depend on a
// particular metrics library.
//
// Thread-safety: emitters and the instruments they return are safe for
// concurrent use.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ferrolt::metrics {

// One label of a series.
struct Tag {
  std::string Key;
  std::string Value;
};

class Counter {
 public:
  virtual ~Counter() = default;
  // amount is never negative; a negative amount is ignored.
  virtual void Add(double amount) = 0;
  virtual void Inc() = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void Add(double amount) = 0;
  virtual void Set(double value) = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void Observe(double value) = 0;
};

// Hands out instruments. Asking again for the same name and tags gives an
// instrument of the same series; obtaining one never fails.
class Emitter {
 public:
  virtual ~Emitter() = default;

  virtual std::shared_ptr<metrics::Counter> Counter(std::string_view name,
                                                    std::span<const Tag> tags) = 0;
  virtual std::shared_ptr<metrics::Gauge> Gauge(std::string_view name,
                                                std::span<const Tag> tags) = 0;
  virtual std::shared_ptr<metrics::Histogram> Histogram(std::string_view name,
                                                        std::span<const Tag> tags) = 0;

  // Brace-list forms: emitter.Counter("ferrolt_dlq_total", {{"phase", "streaming"}}).
  std::shared_ptr<metrics::Counter> Counter(std::string_view name,
                                            std::initializer_list<Tag> tags = {}) {
    return Counter(name, std::span<const Tag>(tags.begin(), tags.size()));
  }
  std::shared_ptr<metrics::Gauge> Gauge(std::string_view name,
                                        std::initializer_list<Tag> tags = {}) {
    return Gauge(name, std::span<const Tag>(tags.begin(), tags.size()));
  }
  std::shared_ptr<metrics::Histogram> Histogram(std::string_view name,
                                                std::initializer_list<Tag> tags = {}) {
    return Histogram(name, std::span<const Tag>(tags.begin(), tags.size()));
  }
};

// Stops a metrics endpoint.
class Shutdowner {
 public:
  virtual ~Shutdowner() = default;
  virtual void Shutdown() = 0;
};

}  // namespace ferrolt::metrics
