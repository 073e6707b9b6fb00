/*
 * Carries a phase request through a run's whole life. RunPhase picks a body, withRun loads or
 * creates the stored state, takes the lease and starts the heartbeat, and the body then decides
 * from the stored phase whether it may work, resume or must refuse. The checkpoint writer and the
 * heartbeat's context are shared by everything the body calls. Shutdown depends on order: the
 * checkpoint is settled first and the lease given up after it. Errors of the body are returned,
 * while failures to flush, to mark a run failed or to record a dead letter are only logged.
 */
#include "migrate/engine.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/strings.h"
#include "checkpoint/lease.h"
#include "checkpoint/phase.h"
#include "migrate/errors.h"
#include "mongodb/errors.h"

namespace ferrolt::migrate {
namespace {

using namespace std::chrono_literals;

// Serves twice: as the run lease's lifetime, and as the range claims' lifetime when none is
// configured.
constexpr base::Duration kLeaseTTL = 60s;
constexpr base::Duration kFinalFlushTimeout = 10s;
constexpr base::Duration kMarkFailedTimeout = 10s;

}  // namespace

bool isPermanent(const base::Error& err) { return base::Is(err, mongodb::ErrTransformFailed); }

// The buffer starts zeroed and gethostname gets one byte less than it holds, so even a name cut
// short ends in a zero byte.
std::string leaseOwner() {
  std::array<char, 256> host{};
  std::string name;
  if (gethostname(host.data(), host.size() - 1) == 0) name = host.data();
  return fmt::format("{}:{}", name, getpid());
}

Engine::Engine(config::Config cfg, Deps deps, base::Clock& clock)
    : cfg_(std::move(cfg)),
      src_(std::move(deps.Source)),
      dst_(std::move(deps.Destination)),
      store_(std::move(deps.Checkpoint)),
      transformer_(std::move(deps.Transformer)),
      dlq_(std::move(deps.DeadLetter)),
      metrics_(std::move(deps.Metrics)),
      log_(std::move(deps.Logger)),
      owner_(leaseOwner()),
      clock_(clock) {}

// A joining snapshot goes around withRun: the lease belongs to the process that owns the run, and
// taking it here would compete with that owner.
base::Status Engine::RunPhase(const base::Context& ctx, const Phase& phase,
                              const std::string& run_id) {
  if (phase == PhaseFull()) {
    return withRun(ctx, run_id, [this](const base::Context& c, checkpoint::Checkpoint& ckpt) {
      return runFull(c, ckpt);
    });
  }
  if (phase == PhaseSnapshot()) {
    if (cfg_.Snapshot.Join) return runJoin(ctx, run_id);
    return withRun(ctx, run_id, [this](const base::Context& c, checkpoint::Checkpoint& ckpt) {
      return runSnapshotPhase(c, ckpt);
    });
  }
  if (phase == PhaseStream()) {
    return withRun(ctx, run_id, [this](const base::Context& c, checkpoint::Checkpoint& ckpt) {
      return runStreamPhase(c, ckpt);
    });
  }
  return base::Errorf("{}: {}", ErrUnknownPhase, base::Quote(phase.String()));
}

// The body runs under the heartbeat's context, not the caller's, so that a lost lease can stop it.
// A failed bootstrap returns before a writer or heartbeat exists, so there is nothing to shut
// down.
base::Status Engine::withRun(const base::Context& ctx, const std::string& run_id,
                             const phaseBody& body) {
  auto state = bootstrap(ctx, run_id);
  if (!state) return state.error();

  std::unique_ptr<checkpoint::Checkpoint> ckpt =
      checkpoint::New(*store_, cfg_.Checkpoint.FlushInterval, log_, metrics_.get(), *state, clock_);
  std::unique_ptr<heartbeat> hb = startLeaseHeartbeat(ctx, run_id);

  base::Status result = body(hb->run_ctx, *ckpt);
  // Replaces whatever the body returned, even success: once the lease is lost, the body's own
  // result says nothing reliable about the run, and a plain cancellation error would hide the
  // reason.
  const std::optional<base::Error> cause = hb->run_ctx.Cause();
  if (cause && base::Is(*cause, checkpoint::ErrLeaseHeld)) {
    result = base::Errorf("{}: aborted because another process took over the run",
                          checkpoint::ErrLeaseHeld);
  }

  // Must come before stop(), which releases the lease: the last flush has to land while this
  // process still holds the run.
  stopCheckpoint(hb->run_ctx, *ckpt);
  hb->stop();
  return result;
}

// Checks come before the lease, so a run of another source or contract is refused with no lease to
// give back. A run created here stays stored if the lease is then refused; the next call loads it.
base::Result<checkpoint::State> Engine::bootstrap(const base::Context& ctx,
                                                  const std::string& run_id) {
  if (run_id.empty()) return base::Error("run-id is required");
  auto cluster = prepareStores(ctx);
  if (!cluster) return cluster.error();

  const std::string contract = transformer_->ContractVersion();
  checkpoint::State state;
  auto loaded = store_->Load(ctx, run_id);
  if (!loaded) {
    // Only "not found" means a new run. Any other load error stops here, since creating a run then
    // could collide with one that exists but could not be read.
    if (!base::Is(loaded.error(), checkpoint::ErrNotFound)) {
      return base::Errorf("load checkpoint: {}", loaded.error());
    }
    if (auto st = store_->CreateRun(ctx, run_id, contract, *cluster); !st) {
      return base::Errorf("create run: {}", st.error());
    }
    // Built by hand to match the run just created, instead of loading it again.
    state.RunID = run_id;
    state.Version = 1;
    state.Phase = checkpoint::Phase::Idle;
    state.ContractVersion = contract;
    state.SourceCluster = *cluster;
  } else {
    state = std::move(*loaded);
    if (auto st = checkRunIdentity(state, *cluster); !st) return st.error();
    warnOnSnapshotPlanDrift(state);
  }

  auto lease = store_->AcquireLease(ctx, run_id, owner_, kLeaseTTL);
  if (!lease) return base::Errorf("acquire lease: {}", lease.error());
  {
    std::lock_guard lk(mu_);
    lease_ = std::move(*lease);
  }
  log_.Info("bootstrap complete", {{"run_id", run_id},
                                   {"phase", static_cast<int32_t>(state.Phase)},
                                   {"version", state.Version},
                                   {"cluster", *cluster},
                                   {"contract", state.ContractVersion}});
  return state;
}

// The order matters: both stores are ready before the source is asked for its identity, and a null
// dead-letter store fails here rather than at the first skipped document.
base::Result<std::string> Engine::prepareStores(const base::Context& ctx) {
  if (auto st = store_->Init(ctx); !st)
    return base::Errorf("checkpoint store init: {}", st.error());
  if (!dlq_) return base::Error("dead-letter store is required");
  if (auto st = dlq_->Init(ctx); !st) return base::Errorf("dlq init: {}", st.error());
  auto cluster = src_->ClusterID(ctx);
  if (!cluster) return base::Errorf("source cluster id: {}", cluster.error());
  return std::move(*cluster);
}

// Resuming against another cluster would apply stored positions to the wrong data, and another
// contract would mix two mappings in one destination.
base::Status Engine::checkRunIdentity(const checkpoint::State& state,
                                      const std::string& cluster) const {
  if (state.SourceCluster != cluster) {
    return base::Errorf("{}: checkpoint={} source={}", ErrSourceClusterMismatch,
                        state.SourceCluster, cluster);
  }
  const std::string contract = transformer_->ContractVersion();
  if (state.ContractVersion != contract) {
    return base::Errorf("{}: checkpoint={} binary={}", ErrContractVersionMismatch,
                        state.ContractVersion, contract);
  }
  return base::OkStatus();
}

// Zero or a negative setting means the default of 60 s.
base::Duration Engine::claimTTL() const {
  return cfg_.Snapshot.ClaimTTL > base::Duration::zero() ? cfg_.Snapshot.ClaimTTL : kLeaseTTL;
}

// A sixth of the claim lifetime, kept between 50 ms and 1 s. The default 60 s gives 10 s, cut to 1
// s; 3 s gives 500 ms; 120 ms gives 20 ms, raised to 50 ms.
base::Duration Engine::claimPollInterval() const {
  return std::clamp<base::Duration>(claimTTL() / 6, std::chrono::milliseconds(50), 1s);
}

base::Error failedRun(std::string_view run_id) {
  return base::Errorf("run {} is in failed state; use `ferrolt reset` to clear", run_id);
}

base::Error failedRun(const checkpoint::Checkpoint& ckpt) { return failedRun(ckpt.RunID()); }

// Each call draws a new token while the owner text stays the same, so two claimers of one process
// still differ.
base::Result<checkpoint::Claimer> Engine::newClaimer(checkpoint::ClaimRole role) const {
  auto token = checkpoint::newLeaseToken();
  if (!token) return token.error();
  return checkpoint::Claimer{owner_, std::move(*token), role};
}

namespace {

// Reached when the stored phase matches no case of a gate's switch.
base::Error unknownPhase(checkpoint::Phase phase) {
  return base::Errorf("unknown checkpoint phase {}", checkpoint::String(phase));
}

}  // namespace

// Idle and Snapshotting share a path because runSnapshot both starts and resumes. When it succeeds
// the stream follows in the same call; a run already Streaming skips the copy.
base::Status Engine::runFull(const base::Context& ctx, checkpoint::Checkpoint& ckpt) {
  switch (ckpt.Phase()) {
    case checkpoint::Phase::Idle:
    case checkpoint::Phase::Snapshotting:
      if (auto st = runSnapshot(ctx, ckpt); !st) return st;
      return runStream(ctx, ckpt);
    case checkpoint::Phase::Streaming:
      return runStream(ctx, ckpt);
    case checkpoint::Phase::Failed:
      return failedRun(ckpt);
  }
  return unknownPhase(ckpt.Phase());
}

// Refuses a run that is already streaming, so a repeated snapshot command cannot copy again over a
// run that has moved on.
base::Status Engine::runSnapshotPhase(const base::Context& ctx, checkpoint::Checkpoint& ckpt) {
  switch (ckpt.Phase()) {
    case checkpoint::Phase::Idle:
    case checkpoint::Phase::Snapshotting:
      return runSnapshot(ctx, ckpt);
    case checkpoint::Phase::Streaming:
      return base::Errorf("snapshot requires phase idle or snapshotting, got {}",
                          checkpoint::String(ckpt.Phase()));
    case checkpoint::Phase::Failed:
      return failedRun(ckpt);
  }
  return unknownPhase(ckpt.Phase());
}

// Refuses a run whose snapshot is unfinished: streaming alone would leave out the documents not
// copied yet.
base::Status Engine::runStreamPhase(const base::Context& ctx, checkpoint::Checkpoint& ckpt) {
  switch (ckpt.Phase()) {
    case checkpoint::Phase::Idle:
    case checkpoint::Phase::Snapshotting:
      return base::Errorf("stream requires phase streaming, got {}",
                          checkpoint::String(ckpt.Phase()));
    case checkpoint::Phase::Streaming:
      return runStream(ctx, ckpt);
    case checkpoint::Phase::Failed:
      return failedRun(ckpt);
  }
  return unknownPhase(ckpt.Phase());
}

void Engine::stopCheckpoint(const base::Context& run_ctx, checkpoint::Checkpoint& ckpt) {
  const std::optional<base::Error> cause = run_ctx.Cause();
  if (cause && base::Is(*cause, checkpoint::ErrLeaseHeld)) {
    // The new holder owns the run's documents now: nothing buffered may land.
    ckpt.Abandon();
    return;
  }
  // The run's context may already be cancelled, which is the usual way a stream ends. Detaching
  // from it gives the flush up to 10 s of its own; a failure is logged and leaves the body's
  // result as it is.
  auto flush = base::WithTimeout(base::WithoutCancel(run_ctx), kFinalFlushTimeout, clock_);
  if (auto st = ckpt.Stop(flush.ctx); !st) {
    log_.Error("final checkpoint flush failed", {{"err", st.error()}, {"run_id", ckpt.RunID()}});
  }
  flush.cancel();
}

// Also detached from cancellation, so a failure during shutdown can still be stored. The closing
// log line is written even when the save failed, so the reason is in the log either way.
void Engine::markFailed(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                        std::string_view reason) {
  auto save = base::WithTimeout(base::WithoutCancel(ctx), kMarkFailedTimeout, clock_);
  if (auto st = ckpt.MarkFailed(save.ctx, reason); !st) {
    log_.Error("mark failed: save", {{"err", st.error()}, {"reason", reason}});
  }
  save.cancel();
  log_.Error("run marked failed", {{"run_id", ckpt.RunID()}, {"reason", reason}});
}

void Engine::recordDeadLetter(const base::Context& ctx, std::initializer_list<metrics::Tag> tags,
                              deadletter::Entry entry) {
  // A dead letter is the only trace of a skipped document: it is written even
  // when the run is being cancelled, and without a time bound.
  if (auto st = dlq_->Record(base::WithoutCancel(ctx), entry); !st) {
    log_.Error("dead-letter write failed; the skipped document is NOT recorded",
               {{"run_id", entry.RunID},
                {"collection", entry.Collection},
                {"key", entry.Key},
                {"cause", entry.Error},
                {"err", st.error()}});
    // Returns before the counter, so the metric counts only entries really stored. The error above
    // is not rate-limited.
    return;
  }
  metrics_->Counter("ferrolt_dlq_total", tags)->Inc();
  int64_t suppressed = 0;
  // Limits the log line only; the entry is stored and counted by now.
  if (!deadLetterLog_.Allow(now(), suppressed)) return;
  // The snapshot only inserts; the stream's tags name the kind of write.
  std::string op = entry.Phase == checkpoint::Phase::Snapshotting ? "insert" : "";
  // An "op" tag overrides the default. A stream entry without one logs an empty op.
  for (const metrics::Tag& t : tags) {
    if (t.Key == "op") op = t.Value;
  }
  log_.Warn("dead letter recorded; the destination does not hold this change",
            {{"run_id", entry.RunID},
             {"collection", entry.Collection},
             {"key", entry.Key},
             {"phase", std::string(checkpoint::String(entry.Phase))},
             {"op", op},
             {"attempts", entry.Attempts},
             {"err", entry.Error},
             {"id", entry.ID},
             {"suppressed", suppressed}});
}

void Engine::warnOnSnapshotPlanDrift(const checkpoint::State& state) {
  for (const auto& [collection, progress] : state.Snapshot) {
    const std::string& requested =
        progress.RequestedStrategy.empty() ? progress.Strategy : progress.RequestedStrategy;
    // Compares what was asked for, not what was used: a collection that had to fall back to
    // "single" gives no warning while the setting is unchanged. Without ranges there is no stored
    // plan to differ from.
    if (progress.Ranges.empty() || requested == cfg_.Snapshot.PartitionStrategy) continue;
    // A plan stored before the requested strategy was recorded cannot tell
    // a "single" the operator chose from one the collection forced (mixed
    // _id kinds, an empty collection); only a change the operator made is
    // worth a warning.
    if (progress.RequestedStrategy.empty() && progress.Strategy == "single") continue;
    log_.Warn(
        "snapshot partition strategy changed since this run was planned; the persisted plan "
        "governs the resume and the new value is ignored until the run is reset",
        {{"run_id", state.RunID},
         {"collection", collection},
         {"planned", progress.Strategy},
         {"configured", cfg_.Snapshot.PartitionStrategy}});
  }
}

}  // namespace ferrolt::migrate
