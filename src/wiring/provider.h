// Provider: the composition root. It turns the loaded configuration into
// open adapters for one operation and hands them back with a release that
// closes them under a bounded deadline, one that the command's cancellation
// does not cut short, so an interrupted run still closes everything.
//
// Opening order: source, destination, checkpoint store, dead-letter store,
// metrics endpoint. Closing order: metrics endpoint, then the same order as
// opening. A failed opening closes what it had opened before returning, so
// nothing is left open; closing failures are logged, never returned.
//
// Thread-safety: a Provider holds no per-operation state; operations may run
// concurrently. A release runs on the thread that calls it.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "checkpoint/store.h"
#include "config/config.h"
#include "log/logger.h"
#include "metrics/emitter.h"
#include "migrate/deps.h"
#include "wiring/factories.h"
#include "wiring/runtime.h"

namespace ferrolt::wiring {

// Anything opened that must be closed.
class closer {
 public:
  virtual ~closer() = default;
  [[nodiscard]] virtual base::Status Close(const base::Context& ctx) = 0;
};

// What an engine opening has opened; each member stays null until its
// adapter is open, and metricsServer stays null when metrics are off.
struct resources {
  std::shared_ptr<closer> src;
  std::shared_ptr<closer> dst;
  std::shared_ptr<closer> ckpt;
  std::shared_ptr<closer> dlq;
  std::shared_ptr<metrics::Shutdowner> metricsServer;

  // Stops the metrics server, then closes source, destination, checkpoint
  // store and dead-letter store, each even after an earlier failure. The
  // failures come back joined, each as "<member>: <cause>".
  [[nodiscard]] base::Status close(const base::Context& ctx) const;
};

class Provider final : public migrate::Provider, public std::enable_shared_from_this<Provider> {
 public:
  base::Result<migrate::Opened<std::shared_ptr<checkpoint::Store>>> OpenCheckpoint(
      const base::Context& ctx) override;
  base::Result<migrate::Opened<migrate::Deps>> OpenEngine(const base::Context& ctx) override;
  base::Result<migrate::Opened<migrate::ReportDeps>> OpenReports(const base::Context& ctx) override;
  base::Result<migrate::Opened<std::shared_ptr<deadletter::Store>>> OpenDeadLetters(
      const base::Context& ctx) override;
  base::Result<migrate::Opened<migrate::Deps>> OpenRepair(const base::Context& ctx) override;

 private:
  // Only shared: each release keeps its provider alive (New, newProvider).
  Provider(std::shared_ptr<Runtime> rt, std::shared_ptr<factories> f, base::Clock& clock);
  friend std::shared_ptr<Provider> newProvider(std::shared_ptr<Runtime>, std::shared_ptr<factories>,
                                               base::Clock&);

  using closing = std::function<base::Status(const base::Context&)>;

  base::Result<config::Config> config() const;
  // The runtime's logger, or the process-wide default while it has none.
  log::Logger logger() const;
  // The configuration checked for the checkpoint store alone, and the store.
  struct storeOpening {
    config::Config cfg;
    std::shared_ptr<checkpoint::Store> store;
  };
  base::Result<storeOpening> openStore(const base::Context& ctx);
  // Which optional adapters build opens.
  struct extent {
    bool checkpoint = true;
    bool metrics = true;  // when the configuration enables them
  };
  // Opens every adapter of an engine in order (those the extent names),
  // recording each in res as it opens; a failure closes what res holds and
  // is returned.
  base::Result<migrate::Deps> build(const base::Context& ctx, const config::Config& cfg,
                                    resources& res, extent what);
  base::Result<migrate::Opened<migrate::Deps>> openEngine(const base::Context& ctx, extent what);
  migrate::Release releaser(const base::Context& ctx, const config::Config& cfg,
                            closing close) const;
  void shutdown(const base::Context& ctx, const config::Config& cfg, const closing& close) const;

  const std::shared_ptr<Runtime> rt_;
  const std::shared_ptr<factories> factories_;
  base::Clock& clock_;
};

// The provider the process uses: production factories over rt. It reads
// the configuration only when an operation is called, so it may be built
// before the configuration is loaded.
std::shared_ptr<Provider> New(std::shared_ptr<Runtime> rt);

// The same over any factories, timing the shutdown deadline on clock.
std::shared_ptr<Provider> newProvider(std::shared_ptr<Runtime> rt, std::shared_ptr<factories> f,
                                      base::Clock& clock = base::RealClock());

}  // namespace ferrolt::wiring
