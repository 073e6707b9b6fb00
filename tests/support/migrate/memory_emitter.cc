#include "support/migrate/memory_emitter.h"

#include <algorithm>
#include <utility>

namespace ferrolt::migrate {
namespace {

// name{k1=v1,k2=v2} with the tags sorted by key.
std::string seriesKey(std::string_view name, std::span<const metrics::Tag> tags) {
  std::vector<metrics::Tag> sorted(tags.begin(), tags.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const metrics::Tag& a, const metrics::Tag& b) { return a.Key < b.Key; });
  std::string key(name);
  key += '{';
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) key += ',';
    key += sorted[i].Key + "=" + sorted[i].Value;
  }
  key += '}';
  return key;
}

}  // namespace

// What one series has been given.
class MemoryEmitter::cell {
 public:
  double Value() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  std::vector<double> Observed() const {
    std::lock_guard lk(mu_);
    return observed_;
  }

 protected:
  void add(double amount) {
    std::lock_guard lk(mu_);
    value_ += amount;
  }
  void set(double value) {
    std::lock_guard lk(mu_);
    value_ = value;
  }
  void observe(double value) {
    std::lock_guard lk(mu_);
    observed_.push_back(value);
  }

 private:
  mutable std::mutex mu_;
  double value_ = 0;              // guarded by mu_
  std::vector<double> observed_;  // guarded by mu_
};

class MemoryEmitter::counterCell final : public metrics::Counter, public cell {
 public:
  void Add(double amount) override {
    if (amount >= 0) add(amount);
  }
  void Inc() override { add(1); }
};

class MemoryEmitter::gaugeCell final : public metrics::Gauge, public cell {
 public:
  void Add(double amount) override { add(amount); }
  void Set(double value) override { set(value); }
};

class MemoryEmitter::histogramCell final : public metrics::Histogram, public cell {
 public:
  void Observe(double value) override { observe(value); }
};

template <class T>
std::shared_ptr<T> MemoryEmitter::series(seriesMap<T>& kind, std::string_view name,
                                         std::span<const metrics::Tag> tags) {
  std::lock_guard lk(mu_);
  auto& slot = kind[seriesKey(name, tags)];
  if (!slot) slot = std::make_shared<T>();
  return slot;
}

template <class T>
std::shared_ptr<const T> MemoryEmitter::find(const seriesMap<T>& kind, std::string_view name,
                                             std::initializer_list<metrics::Tag> tags) const {
  std::lock_guard lk(mu_);
  auto it = kind.find(seriesKey(name, {tags.begin(), tags.size()}));
  return it == kind.end() ? nullptr : it->second;
}

double MemoryEmitter::CounterValue(std::string_view name,
                                   std::initializer_list<metrics::Tag> tags) const {
  auto s = find(counters_, name, tags);
  return s ? s->Value() : 0;
}

double MemoryEmitter::GaugeValue(std::string_view name,
                                 std::initializer_list<metrics::Tag> tags) const {
  auto s = find(gauges_, name, tags);
  return s ? s->Value() : 0;
}

std::vector<double> MemoryEmitter::Observations(std::string_view name,
                                                std::initializer_list<metrics::Tag> tags) const {
  auto s = find(histograms_, name, tags);
  return s ? s->Observed() : std::vector<double>{};
}

std::shared_ptr<metrics::Counter> MemoryEmitter::Counter(std::string_view name,
                                                         std::span<const metrics::Tag> tags) {
  return series(counters_, name, tags);
}

std::shared_ptr<metrics::Gauge> MemoryEmitter::Gauge(std::string_view name,
                                                     std::span<const metrics::Tag> tags) {
  return series(gauges_, name, tags);
}

std::shared_ptr<metrics::Histogram> MemoryEmitter::Histogram(std::string_view name,
                                                             std::span<const metrics::Tag> tags) {
  return series(histograms_, name, tags);
}

}  // namespace ferrolt::migrate
