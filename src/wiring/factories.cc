/*
 * Opens the production adapters from their parts of the configuration and returns them behind
 * shared interface pointers. A constructor's failure is passed on without a prefix, as the
 * provider adds one such as "source: ".
 */
#include "wiring/factories.h"

#include <utility>

#include "base/strings.h"
#include "checkpoint/open.h"
#include "config/vocabulary.h"
#include "deadletter/file_store.h"
#include "metrics/prom.h"
#include "mongodb/reader.h"
#include "tolmen/writer.h"
#include "wiring/adapters.h"

namespace ferrolt::wiring {

base::Result<std::shared_ptr<deadletter::Store>> prodFactories::NewDeadLetter(
    const config::DeadLetterConfig& cfg) {
  // An empty driver counts as "file". Another name is refused before a store is made, and the
  // error lists the accepted ones.
  if (!cfg.Driver.empty() && cfg.Driver != "file") {
    return base::Errorf("unknown deadletter driver {}, want {}", base::Quote(cfg.Driver),
                        config::Values(config::DeadLetterDrivers));
  }
  auto store = deadletter::NewFile(cfg);
  if (!store) return store.error();
  return std::shared_ptr<deadletter::Store>(std::move(*store));
}

base::Result<std::shared_ptr<migrate::Destination>> prodFactories::NewDestination(
    const base::Context& ctx, const config::DestinationConfig& cfg) {
  auto writer = tolmen::Writer::New(ctx, cfg);
  if (!writer) return writer.error();
  return asDestination(std::move(*writer));
}

base::Result<std::shared_ptr<migrate::Source>> prodFactories::NewSource(
    const base::Context& ctx, const config::SourceConfig& cfg) {
  // Only these three settings reach the reader; a new source setting has no effect on it until it
  // is passed here.
  auto reader = mongodb::Reader::New(
      ctx, {.URI = cfg.URI, .Database = cfg.Database, .CursorBatchSize = cfg.CursorBatchSize});
  if (!reader) return reader.error();
  return asSource(std::move(*reader));
}

base::Result<std::shared_ptr<checkpoint::Store>> prodFactories::OpenCheckpoint(
    const base::Context& ctx, const config::CheckpointConfig& cfg) {
  auto store = checkpoint::Open(ctx, cfg);
  if (!store) return store.error();
  return std::shared_ptr<checkpoint::Store>(std::move(*store));
}

base::Result<servedMetrics> prodFactories::ServeMetrics(std::string_view address) {
  // A registry of its own: only this program's metrics are exposed.
  auto prom = metrics::NewProm();
  auto server = prom->Serve(address);
  if (!server) return server.error();
  // Splits the endpoint in two: the emitter goes to the engine, the shutdown handle to the
  // provider's resources.
  return servedMetrics{std::move(prom), std::make_shared<httpShutdown>(std::move(*server))};
}

void httpShutdown::Shutdown() { server_->Shutdown(); }

}  // namespace ferrolt::wiring
