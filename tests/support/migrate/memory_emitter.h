// MemoryEmitter: a metrics emitter whose instruments keep what they were
// given, for tests that check counts. A series is a name and a set of tags
// (their order does not matter); asking again for one gives the same
// instrument.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/emitter.h"

namespace ferrolt::migrate {

class MemoryEmitter final : public metrics::Emitter {
 public:
  using Emitter::Counter;
  using Emitter::Gauge;
  using Emitter::Histogram;

  // A series' current value; 0 (and no observations) for one never asked for.
  double CounterValue(std::string_view name, std::initializer_list<metrics::Tag> tags = {}) const;
  double GaugeValue(std::string_view name, std::initializer_list<metrics::Tag> tags = {}) const;
  std::vector<double> Observations(std::string_view name,
                                   std::initializer_list<metrics::Tag> tags = {}) const;

  std::shared_ptr<metrics::Counter> Counter(std::string_view name,
                                            std::span<const metrics::Tag> tags) override;
  std::shared_ptr<metrics::Gauge> Gauge(std::string_view name,
                                        std::span<const metrics::Tag> tags) override;
  std::shared_ptr<metrics::Histogram> Histogram(std::string_view name,
                                                std::span<const metrics::Tag> tags) override;

 private:
  class cell;
  template <class T>
  using seriesMap = std::map<std::string, std::shared_ptr<T>>;

  template <class T>
  std::shared_ptr<T> series(seriesMap<T>& kind, std::string_view name,
                            std::span<const metrics::Tag> tags);
  template <class T>
  std::shared_ptr<const T> find(const seriesMap<T>& kind, std::string_view name,
                                std::initializer_list<metrics::Tag> tags) const;

  class counterCell;
  class gaugeCell;
  class histogramCell;

  mutable std::mutex mu_;
  seriesMap<counterCell> counters_;      // guarded by mu_
  seriesMap<gaugeCell> gauges_;          // guarded by mu_
  seriesMap<histogramCell> histograms_;  // guarded by mu_
};

}  // namespace ferrolt::migrate
