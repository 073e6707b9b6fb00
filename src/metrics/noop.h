// Noop: the emitter used when metrics are disabled; its instruments accept
// every call and record nothing.
#pragma once

#include <memory>

#include "metrics/emitter.h"

namespace ferrolt::metrics {

class Noop final : public Emitter {
 public:
  using Emitter::Counter;
  using Emitter::Gauge;
  using Emitter::Histogram;

  std::shared_ptr<metrics::Counter> Counter(std::string_view name,
                                            std::span<const Tag> tags) override;
  std::shared_ptr<metrics::Gauge> Gauge(std::string_view name, std::span<const Tag> tags) override;
  std::shared_ptr<metrics::Histogram> Histogram(std::string_view name,
                                                std::span<const Tag> tags) override;
};

std::shared_ptr<Noop> NewNoop();

}  // namespace ferrolt::metrics
