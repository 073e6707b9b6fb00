// Prom: the emitter backed by a Prometheus registry of its own (only the
// program's metrics, no process or runtime ones), exposed over HTTP by Serve.
//
// Label names of a metric name are fixed by the first request for that name,
// whatever its kind: the tag keys sorted byte-wise. Later requests fill those
// labels from their tags ("" when missing) and ignore other keys. Dots in
// names become underscores. A family the registry refuses (an invalid name,
// or a name taken by another kind or other labels) is still returned and
// updated but never scraped; the warning is logged once, as families are
// cached.
//
// Thread-safety: all methods may be called concurrently; one lock serialises
// instrument lookups, and instruments update atomically.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/logger.h"
#include "metrics/emitter.h"
#include "metrics/server.h"

namespace ferrolt::metrics {

class Prom final : public Emitter {
 public:
  explicit Prom(log::Logger logger);
  ~Prom() override;
  Prom(const Prom&) = delete;
  Prom& operator=(const Prom&) = delete;

  using Emitter::Counter;
  using Emitter::Gauge;
  using Emitter::Histogram;

  std::shared_ptr<metrics::Counter> Counter(std::string_view name,
                                            std::span<const Tag> tags) override;
  std::shared_ptr<metrics::Gauge> Gauge(std::string_view name, std::span<const Tag> tags) override;
  std::shared_ptr<metrics::Histogram> Histogram(std::string_view name,
                                                std::span<const Tag> tags) override;

  // Every exposed series in the Prometheus text exposition format.
  [[nodiscard]] base::Result<std::string> Scrape() const;

  // Serves Scrape() to any request.
  HTTPHandler Handler() const;

  // Listens on address ("host:port", ":port"; port 0 picks a free one) and
  // serves /metrics and /healthz from background threads until the server is
  // shut down. healthy may be empty, which means always healthy.
  [[nodiscard]] base::Result<std::unique_ptr<Server>> Serve(std::string_view address,
                                                            std::function<bool()> healthy = {});

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// A Prom with an empty registry that logs through the process's default logger.
std::shared_ptr<Prom> NewProm();
std::shared_ptr<Prom> NewProm(log::Logger logger);

}  // namespace ferrolt::metrics
