// factories: how the composition root makes each adapter. prodFactories
// calls the real constructors; tests put other adapters in their place.
//
// Thread-safety: prodFactories has no state; any thread may call it.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "checkpoint/store.h"
#include "config/config.h"
#include "deadletter/store.h"
#include "metrics/emitter.h"
#include "metrics/server.h"
#include "migrate/deps.h"

namespace ferrolt::wiring {

// A metrics endpoint being served: where instruments come from, and how the
// endpoint stops.
struct servedMetrics {
  std::shared_ptr<metrics::Emitter> emitter;
  std::shared_ptr<metrics::Shutdowner> server;
};

class factories {
 public:
  virtual ~factories() = default;

  [[nodiscard]] virtual base::Result<std::shared_ptr<deadletter::Store>> NewDeadLetter(
      const config::DeadLetterConfig& cfg) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<migrate::Destination>> NewDestination(
      const base::Context& ctx, const config::DestinationConfig& cfg) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<migrate::Source>> NewSource(
      const base::Context& ctx, const config::SourceConfig& cfg) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<checkpoint::Store>> OpenCheckpoint(
      const base::Context& ctx, const config::CheckpointConfig& cfg) = 0;
  // Listens on address and serves /metrics and /healthz until the returned
  // server is shut down.
  [[nodiscard]] virtual base::Result<servedMetrics> ServeMetrics(std::string_view address) = 0;
};

class prodFactories final : public factories {
 public:
  base::Result<std::shared_ptr<deadletter::Store>> NewDeadLetter(
      const config::DeadLetterConfig& cfg) override;
  base::Result<std::shared_ptr<migrate::Destination>> NewDestination(
      const base::Context& ctx, const config::DestinationConfig& cfg) override;
  base::Result<std::shared_ptr<migrate::Source>> NewSource(
      const base::Context& ctx, const config::SourceConfig& cfg) override;
  base::Result<std::shared_ptr<checkpoint::Store>> OpenCheckpoint(
      const base::Context& ctx, const config::CheckpointConfig& cfg) override;
  base::Result<servedMetrics> ServeMetrics(std::string_view address) override;
};

// Stops the metrics HTTP server at once: open connections are dropped, not
// drained.
class httpShutdown final : public metrics::Shutdowner {
 public:
  explicit httpShutdown(std::unique_ptr<metrics::Server> server) : server_(std::move(server)) {}
  void Shutdown() override;

 private:
  const std::unique_ptr<metrics::Server> server_;
};

}  // namespace ferrolt::wiring
