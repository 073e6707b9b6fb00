/*
 * Opens adapters for one operation, runs it and releases them. Phases, verification and cut-over
 * go through an Engine, status and run listing through Reports, dead-letter work through
 * deadLetters, and a reset straight to the checkpoint store after checking that no live process
 * holds the run. A failed open returns at once, with nothing to release; from then on each path
 * keeps its result in a local, failures included, so that release runs before the return.
 */
#include "migrate/service.h"

#include <fmt/ranges.h>

#include <set>

#include "base/strings.h"
#include "base/time.h"
#include "checkpoint/documents.h"
#include "migrate/dead_letters.h"
#include "migrate/engine.h"
#include "migrate/errors.h"
#include "migrate/reports.h"

namespace ferrolt::migrate {

// The clock is kept by reference and must outlive the service.
Service::Service(std::shared_ptr<ConfigSource> cfg, std::shared_ptr<Provider> provider,
                 base::Clock& clock)
    : cfg_(std::move(cfg)), p_(std::move(provider)), clock_(clock) {}

std::shared_ptr<Service> NewService(std::shared_ptr<ConfigSource> cfg,
                                    std::shared_ptr<Provider> provider) {
  return std::make_shared<Service>(std::move(cfg), std::move(provider));
}

namespace {

// Runs op over reports built from freshly opened report adapters, then
// releases them.
template <class Op>
auto withReports(Provider& p, const base::Context& ctx, Op op)
    -> decltype(op(std::declval<Reports&>())) {
  auto opened = p.OpenReports(ctx);
  // op must return a base::Result, because this error is converted to op's return type.
  if (!opened) return opened.error();
  Reports reports(opened->deps.Checkpoint, opened->deps.DeadLetter);
  auto result = op(reports);
  opened->release();
  return result;
}

// Runs op on an engine over freshly opened adapters, then releases them;
// op fills the result it is given.
template <class T, class Op>
base::Result<T> withEngine(Provider& p, ConfigSource& cfg_source, base::Clock& clock,
                           const base::Context& ctx, Op op) {
  auto opened = p.OpenEngine(ctx);
  if (!opened) return opened.error();
  base::Result<T> result;
  // The adapters are already open here, so a config error is stored rather than returned; an early
  // return would skip the release below.
  if (auto cfg = cfg_source.Config(); !cfg) {
    result = cfg.error();
  } else {
    // The engine lives only in this block, so it is destroyed before the adapters it works on are
    // released.
    Engine engine(std::move(*cfg), opened->deps, clock);
    T value;
    // On failure the value is dropped, however far op filled it: the caller gets either a complete
    // report or an error, not a partial report.
    if (auto st = op(engine, value); !st) {
      result = st.error();
    } else {
      result = std::move(value);
    }
  }
  opened->release();
  return result;
}

}  // namespace

base::Status Service::RunPhase(const base::Context& ctx, const Phase& phase,
                               const std::string& run_id) {
  // Refused before anything is opened: no connection for a word the engine
  // would refuse anyway.
  if (phase != PhaseFull() && phase != PhaseSnapshot() && phase != PhaseStream()) {
    return base::Errorf("{}: {}", ErrUnknownPhase, base::Quote(phase.String()));
  }
  auto opened = p_->OpenEngine(ctx);
  if (!opened) return opened.error();
  // Same order as withEngine, written out because a phase yields only a status and has no report
  // to fill.
  base::Status result;
  if (auto cfg = cfg_->Config(); !cfg) {
    result = cfg.error();
  } else {
    Engine engine(std::move(*cfg), opened->deps, clock_);
    result = engine.RunPhase(ctx, phase, run_id);
  }
  opened->release();
  return result;
}

base::Result<VerifyReport> Service::Verify(const base::Context& ctx, const std::string& collection,
                                           int64_t sample_size) {
  // The lambda may capture the arguments by reference, since withEngine runs it before returning.
  return withEngine<VerifyReport>(*p_, *cfg_, clock_, ctx, [&](Engine& e, VerifyReport& report) {
    return e.Verify(ctx, collection, sample_size, report);
  });
}

base::Result<FullVerifyReport> Service::VerifyFull(const base::Context& ctx,
                                                   const std::string& collection,
                                                   const std::string& run_id) {
  return withEngine<FullVerifyReport>(*p_, *cfg_, clock_, ctx,
                                      [&](Engine& e, FullVerifyReport& report) {
                                        return e.VerifyFull(ctx, collection, run_id, report);
                                      });
}

base::Result<RunStatus> Service::Status(const base::Context& ctx, const std::string& run_id) {
  return withReports(*p_, ctx, [&](Reports& r) { return r.Status(ctx, run_id); });
}

base::Result<std::vector<checkpoint::State>> Service::ListRuns(const base::Context& ctx) {
  return withReports(*p_, ctx, [&](Reports& r) { return r.ListRuns(ctx); });
}

base::Status Service::ResetRun(const base::Context& ctx, const std::string& run_id) {
  // Read before the store is opened, so this error can return directly. The config is needed only
  // to name the checkpoint collection, as database.collection, in the not-found message.
  auto cfg = cfg_->Config();
  if (!cfg) return cfg.error();
  auto opened = p_->OpenCheckpoint(ctx);
  if (!opened) return opened.error();
  base::Status result = resetRun(ctx, *opened->deps, run_id,
                                 cfg->Checkpoint.Database + "." + cfg->Checkpoint.Collection);
  opened->release();
  return result;
}

base::Result<CutoverReport> Service::Cutover(const base::Context& ctx, const std::string& run_id) {
  return withEngine<CutoverReport>(*p_, *cfg_, clock_, ctx, [&](Engine& e, CutoverReport& report) {
    return e.Cutover(ctx, run_id, report);
  });
}

base::Result<std::vector<deadletter::Entry>> Service::ListDeadLetters(const base::Context& ctx,
                                                                      const std::string& run_id,
                                                                      bool all) {
  auto opened = p_->OpenDeadLetters(ctx);
  if (!opened) return opened.error();
  // Listing is given the dead-letter store alone; source, destination and transformer are null, as
  // no document is moved.
  auto result = deadLetters(opened->deps, nullptr, nullptr, nullptr, log::Default(), clock_)
                    .List(ctx, run_id, all);
  opened->release();
  return result;
}

base::Result<int64_t> Service::ResolveDeadLetters(const base::Context& ctx,
                                                  const std::string& run_id,
                                                  const std::vector<std::string>& ids) {
  auto opened = p_->OpenDeadLetters(ctx);
  if (!opened) return opened.error();
  // Resolving, like listing, gets only the store; Retry is the call that is given the other
  // adapters.
  auto result = deadLetters(opened->deps, nullptr, nullptr, nullptr, log::Default(), clock_)
                    .Resolve(ctx, run_id, ids);
  opened->release();
  return result;
}

base::Result<std::vector<DeadLetterOutcome>> Service::RetryDeadLetters(
    const base::Context& ctx, const std::string& run_id, const std::vector<std::string>& ids) {
  auto opened = p_->OpenRepair(ctx);
  if (!opened) return opened.error();
  // A reference into opened, so it must not be used after the release. The deadLetters temporary
  // built from it is gone by the end of its statement, before that release.
  const Deps& d = opened->deps;
  auto result = deadLetters(d.DeadLetter, d.Source, d.Destination, d.Transformer, d.Logger, clock_)
                    .Retry(ctx, run_id, ids);
  opened->release();
  return result;
}

// All the checks only read; Delete comes last, so a refused or failed check leaves the run's
// records as they were.
base::Status Service::resetRun(const base::Context& ctx, checkpoint::Store& store,
                               const std::string& run_id, const std::string& where) {
  // A run that is not there (a mistyped id or checkpoint database) is not
  // reported reset: nothing would have been deleted.
  auto state = store.Load(ctx, run_id);
  if (!state) {
    // Only a missing run gets the friendlier message; any other load error is passed on unchanged,
    // since it does not show that the run is absent.
    if (base::Is(state.error(), checkpoint::ErrNotFound)) {
      return base::Errorf("run {} not found in checkpoint collection {}; nothing was reset",
                          base::Quote(run_id), where);
    }
    return state.error();
  }
  // Deleting the records under a live process breaks its checkpoints and
  // leaves a half-reset run behind it.
  auto lease = store.ReadLease(ctx, run_id);
  if (!lease) return lease.error();
  // No lease, or one whose expiry is not later than now, does not block: a lease that expires
  // exactly at the current time counts as expired.
  if (*lease && (*lease)->ExpiresAt > clock_.Now()) {
    return base::Errorf(
        "{}: run {} is held by {} until {}; stop that process (Ctrl-C or SIGTERM) and reset "
        "again, or wait until its lease expires",
        checkpoint::ErrLeaseHeld, base::Quote(run_id), (*lease)->Owner,
        base::FormatTimestampZ((*lease)->ExpiresAt));
  }
  // Processes that joined the run's snapshot hold no run lease, but their
  // live claims show them; they would write range records of a deleted run.
  // An owner's claims die with its lease.
  auto claims = store.ReadClaims(ctx, run_id);
  if (!claims) return claims.error();
  // A set, because one process may claim several ranges: it is named once, and the names come out
  // sorted.
  std::set<std::string> holders;
  base::Time until;
  for (const checkpoint::RangeClaim& c : *claims) {
    // Expired claims are left in the store as a sign of earlier work, so their presence alone must
    // not block a reset. A claim released a moment ago still blocks until its ttl has run out.
    if (c.ExpiresAt <= clock_.Now() ||
        c.Role == checkpoint::claimRoleName(checkpoint::ClaimRole::Owner))
      continue;
    holders.insert(c.Owner);
    // Keeps the latest expiry over all holders. With A's claims ending at 12:00:10 and 12:00:20
    // and B's at 12:00:15, the message names A and B until 12:00:20, when the last of these claims
    // has lapsed unless it is renewed.
    if (c.ExpiresAt > until) until = c.ExpiresAt;
  }
  if (!holders.empty()) {
    return base::Errorf(
        "{}: run {} has ranges claimed by {} until {}; stop those processes and reset again, "
        "or wait until their claims expire",
        checkpoint::ErrLeaseHeld, base::Quote(run_id), fmt::join(holders, ", "),
        base::FormatTimestampZ(until));
  }
  // Reached only when the run exists and neither a live lease nor a live claim of a joined process
  // was found.
  return store.Delete(ctx, run_id);
}

}  // namespace ferrolt::migrate
