/*
 * An opening reads the configuration, opens adapters through the factories and returns them with a
 * closure that closes them later. Engine and repair runs go through openEngine and build,
 * checkpoint and report operations through openStore, while the dead-letter opening stands alone.
 * The closures, and an opening that fails half-way, all end in shutdown, which sets the deadline
 * and logs what goes wrong.
 */
#include "wiring/provider.h"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/noop.h"
#include "migrate/transformer.h"
#include "wiring/adapters.h"

namespace ferrolt::wiring {
namespace {

constexpr base::Duration kDefaultShutdownTimeout = std::chrono::seconds(30);

// Lets resources hold adapters of different interfaces in one form; T needs only a Close that
// takes a context and gives a Status. It shares ownership, so the adapter is still alive at the
// release even if the engine has dropped its own pointer.
template <class T>
class closerOf final : public closer {
 public:
  explicit closerOf(std::shared_ptr<T> adapter) : adapter_(std::move(adapter)) {}
  base::Status Close(const base::Context& ctx) override { return adapter_->Close(ctx); }

 private:
  const std::shared_ptr<T> adapter_;
};

template <class T>
std::shared_ptr<closer> asCloser(std::shared_ptr<T> adapter) {
  return std::make_shared<closerOf<T>>(std::move(adapter));
}

// Closes the deadline context whatever path leaves the shutdown.
struct cancelOnExit {
  base::Canceler cancel;
  ~cancelOnExit() { cancel(); }
};

}  // namespace

base::Status resources::close(const base::Context& ctx) const {
  if (metricsServer) metricsServer->Shutdown();
  std::vector<base::Error> failures;
  // The order of this table is the closing order, and the names become the prefixes of the errors.
  const std::pair<std::string_view, const std::shared_ptr<closer>*> members[] = {
      {"source", &src}, {"destination", &dst}, {"checkpoint", &ckpt}, {"dlq", &dlq}};
  for (const auto& [name, member] : members) {
    // Null when the adapter never opened, as after a failed build, or was left out, as the
    // checkpoint store is in a repair.
    if (!*member) continue;
    if (auto s = (*member)->Close(ctx); !s)
      failures.push_back(base::Errorf("{}: {}", name, s.error()));
  }
  if (failures.empty()) return base::OkStatus();
  return base::Join(std::move(failures));
}

Provider::Provider(std::shared_ptr<Runtime> rt, std::shared_ptr<factories> f, base::Clock& clock)
    : rt_(std::move(rt)), factories_(std::move(f)), clock_(clock) {}

std::shared_ptr<Provider> New(std::shared_ptr<Runtime> rt) {
  return newProvider(std::move(rt), std::make_shared<prodFactories>());
}

std::shared_ptr<Provider> newProvider(std::shared_ptr<Runtime> rt, std::shared_ptr<factories> f,
                                      base::Clock& clock) {
  // Plain new, because the constructor is private and make_shared could not call it. The provider
  // must be owned by a shared_ptr, or shared_from_this in releaser would throw.
  return std::shared_ptr<Provider>(new Provider(std::move(rt), std::move(f), clock));
}

base::Result<config::Config> Provider::config() const { return rt_->Config(); }

log::Logger Provider::logger() const {
  // Asked anew at each call, so a logger the runtime gets after the provider was built is still
  // picked up.
  if (const log::Logger* l = rt_->Logger()) return *l;
  return log::Default();
}

void Provider::shutdown(const base::Context& ctx, const config::Config& cfg,
                        const closing& close) const {
  base::Duration timeout = cfg.Limits.ShutdownTimeout;
  // Zero or less counts as unset, since such a deadline would be over before anything could close:
  // 0 becomes 30 seconds, while 5 seconds stays 5.
  if (timeout <= base::Duration::zero()) timeout = kDefaultShutdownTimeout;
  // Detached from the caller's cancellation: after an interrupt the
  // adapters are still closed, bounded by the deadline alone.
  auto [closing_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), timeout, clock_);
  const cancelOnExit release_deadline{cancel};
  // The status ends here, so an opening that failed still returns its own error and not that of
  // the clean-up.
  if (auto s = close(closing_ctx); !s) {
    logger().Warn("adapter shutdown reported errors", {{"err", s.error()}});
  }
}

migrate::Release Provider::releaser(const base::Context& ctx, const config::Config& cfg,
                                    closing close) const {
  // Captured by value, since the release runs after the opening has returned and its references
  // may be gone. The provider is kept alive too, but clock_ is only a reference: the clock must
  // outlive every release.
  return [self = shared_from_this(), ctx, cfg, close = std::move(close)] {
    self->shutdown(ctx, cfg, close);
  };
}

base::Result<migrate::Deps> Provider::build(const base::Context& ctx, const config::Config& cfg,
                                            resources& res, extent what) {
  // Failures after the first opening must leave through here. res then holds just what is open: if
  // the destination fails, the source alone is closed and the caller gets "destination: " with the
  // cause.
  const auto fail = [&](base::Error err) {
    shutdown(ctx, cfg, [&res](const base::Context& c) { return res.close(c); });
    return err;
  };
  migrate::Deps deps;

  auto src = factories_->NewSource(ctx, cfg.Source);
  if (!src) return fail(base::Errorf("source: {}", src.error()));
  deps.Source = std::move(*src);
  // Recorded before the next opening can fail; any later, and a failure in between would leave the
  // source unclosed.
  res.src = asCloser(deps.Source);

  auto dst = factories_->NewDestination(ctx, cfg.Destination);
  if (!dst) return fail(base::Errorf("destination: {}", dst.error()));
  deps.Destination = std::move(*dst);
  res.dst = asCloser(deps.Destination);

  // When this is skipped, deps.Checkpoint is never assigned, so code running on such dependencies
  // must not use it.
  if (what.checkpoint) {
    auto ckpt = factories_->OpenCheckpoint(ctx, cfg.Checkpoint);
    if (!ckpt) return fail(base::Errorf("checkpoint: {}", ckpt.error()));
    deps.Checkpoint = std::move(*ckpt);
    res.ckpt = asCloser(deps.Checkpoint);
  }

  auto dlq = factories_->NewDeadLetter(cfg.DeadLetter);
  if (!dlq) return fail(base::Errorf("dlq: {}", dlq.error()));
  deps.DeadLetter = std::move(*dlq);
  res.dlq = asCloser(deps.DeadLetter);

  if (what.metrics && cfg.Observability.Metrics.Enabled) {
    auto served = factories_->ServeMetrics(cfg.Observability.Metrics.Address);
    if (!served) return fail(base::Errorf("metrics serve: {}", served.error()));
    deps.Metrics = std::move(served->emitter);
    res.metricsServer = std::move(served->server);
  } else {
    // The no-op emitter gives deps.Metrics a value on this branch as well, so metrics being off
    // needs no special case in the engine.
    deps.Metrics = metrics::NewNoop();
  }

  deps.Transformer = migrate::NewTransformer(cfg.Destination.Database);
  deps.Logger = logger();
  return deps;
}

base::Result<migrate::Opened<migrate::Deps>> Provider::OpenEngine(const base::Context& ctx) {
  return openEngine(ctx, extent{});
}

base::Result<migrate::Opened<migrate::Deps>> Provider::OpenRepair(const base::Context& ctx) {
  // A repair gets the no-op metrics even when the configuration enables them.
  return openEngine(ctx, extent{.checkpoint = false, .metrics = false});
}

base::Result<migrate::Opened<std::shared_ptr<deadletter::Store>>> Provider::OpenDeadLetters(
    const base::Context& ctx) {
  // Validate is not called here, so dead letters can be opened with a configuration that an engine
  // run would refuse.
  auto cfg = config();
  if (!cfg) return cfg.error();
  auto dlq = factories_->NewDeadLetter(cfg->DeadLetter);
  if (!dlq) return base::Errorf("dlq: {}", dlq.error());
  std::shared_ptr<deadletter::Store> store = std::move(*dlq);
  return migrate::Opened<std::shared_ptr<deadletter::Store>>{
      store, releaser(ctx, *cfg, [store](const base::Context& c) { return store->Close(c); })};
}

base::Result<migrate::Opened<migrate::Deps>> Provider::openEngine(const base::Context& ctx,
                                                                  extent what) {
  auto cfg = config();
  if (!cfg) return cfg.error();
  if (auto s = cfg->Validate(); !s) return base::Errorf("invalid config: {}", s.error());
  // Shared, because the release needs it after this call. When build fails it has already closed
  // what res holds, so the return below has nothing to clean up.
  auto res = std::make_shared<resources>();
  auto deps = build(ctx, *cfg, *res, what);
  if (!deps) return deps.error();
  return migrate::Opened<migrate::Deps>{
      std::move(*deps),
      releaser(ctx, *cfg, [res](const base::Context& c) { return res->close(c); })};
}

base::Result<migrate::Opened<migrate::ReportDeps>> Provider::OpenReports(const base::Context& ctx) {
  auto opened = openStore(ctx);
  if (!opened) return opened.error();
  // These names refer into opened, which ends with this function; the lambdas below therefore copy
  // store.
  const auto& [cfg, store] = *opened;

  auto dlq = factories_->NewDeadLetter(cfg.DeadLetter);
  if (!dlq) {
    // The checkpoint store is open but not yet part of a release, so it has to be closed here.
    shutdown(ctx, cfg, [store](const base::Context& c) { return store->Close(c); });
    return base::Errorf("dlq: {}", dlq.error());
  }
  std::shared_ptr<deadletter::Store> dead_letters = std::move(*dlq);

  // Closes the second store even when the first fails. Unlike in resources::close, the causes
  // carry no member name.
  auto close = [store, dead_letters](const base::Context& c) -> base::Status {
    std::vector<base::Error> failures;
    if (auto s = store->Close(c); !s) failures.push_back(s.error());
    if (auto s = dead_letters->Close(c); !s) failures.push_back(s.error());
    if (failures.empty()) return base::OkStatus();
    return base::Join(std::move(failures));
  };
  return migrate::Opened<migrate::ReportDeps>{{store, dead_letters},
                                              releaser(ctx, cfg, std::move(close))};
}

base::Result<migrate::Opened<std::shared_ptr<checkpoint::Store>>> Provider::OpenCheckpoint(
    const base::Context& ctx) {
  auto opened = openStore(ctx);
  if (!opened) return opened.error();
  const auto& [cfg, store] = *opened;
  return migrate::Opened<std::shared_ptr<checkpoint::Store>>{
      store, releaser(ctx, cfg, [store](const base::Context& c) { return store->Close(c); })};
}

base::Result<Provider::storeOpening> Provider::openStore(const base::Context& ctx) {
  auto cfg = config();
  if (!cfg) return cfg.error();
  if (auto s = cfg->ValidateForCheckpoint(); !s) {
    return base::Errorf("invalid config: {}", s.error());
  }
  auto store = factories_->OpenCheckpoint(ctx, cfg->Checkpoint);
  if (!store) return base::Errorf("checkpoint: {}", store.error());
  // The configuration travels with the store, so the caller takes its later settings, the shutdown
  // timeout among them, from the same reading.
  return storeOpening{std::move(*cfg), std::move(*store)};
}

}  // namespace ferrolt::wiring
