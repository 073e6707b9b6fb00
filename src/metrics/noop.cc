#include "metrics/noop.h"

namespace ferrolt::metrics {
namespace {

class noopCounter final : public Counter {
 public:
  void Add(double /*amount*/) override {}
  void Inc() override {}
};

class noopGauge final : public Gauge {
 public:
  void Add(double /*amount*/) override {}
  void Set(double /*value*/) override {}
};

class noopHist final : public Histogram {
 public:
  void Observe(double /*value*/) override {}
};

}  // namespace

// The instruments hold no state, so one shared instance of each serves every caller.
std::shared_ptr<metrics::Counter> Noop::Counter(std::string_view /*name*/,
                                                std::span<const Tag> /*tags*/) {
  static const auto instance = std::make_shared<noopCounter>();
  return instance;
}

std::shared_ptr<metrics::Gauge> Noop::Gauge(std::string_view /*name*/,
                                            std::span<const Tag> /*tags*/) {
  static const auto instance = std::make_shared<noopGauge>();
  return instance;
}

std::shared_ptr<metrics::Histogram> Noop::Histogram(std::string_view /*name*/,
                                                    std::span<const Tag> /*tags*/) {
  static const auto instance = std::make_shared<noopHist>();
  return instance;
}

std::shared_ptr<Noop> NewNoop() { return std::make_shared<Noop>(); }

}  // namespace ferrolt::metrics
