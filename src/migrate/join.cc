// Joining a run's snapshot: a further process copies ranges of the plan of
// a run that another process owns, so that one snapshot can use several
// machines. A helper holds no run lease and never plans, builds indexes or
// changes the phase; it claims ranges (range_claims.h), records them done
// in the checkpoint collection like the owner does, and exits once nothing
// is left for it. The owner takes the helpers' finished ranges from the
// store and copies again the ranges of a helper that died.
#include <algorithm>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "migrate/engine.h"
#include "migrate/snapshot_work.h"

namespace ferrolt::migrate {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kJoinFlushTimeout = 10s;

// Planned collections with ranges left to copy.
std::vector<std::string> collectionsToHelp(const checkpoint::State& state,
                                           const std::vector<std::string>& in_scope) {
  std::vector<std::string> out;
  for (const std::string& name : in_scope) {
    const auto it = state.Snapshot.find(name);
    if (it == state.Snapshot.end() || it->second.Ranges.empty()) continue;
    if (!it->second.AllDone()) out.push_back(name);
  }
  return out;
}

bool everyCollectionPlanned(const checkpoint::State& state,
                            const std::vector<std::string>& in_scope) {
  return std::all_of(in_scope.begin(), in_scope.end(), [&](const std::string& name) {
    const auto it = state.Snapshot.find(name);
    return it != state.Snapshot.end() && !it->second.Ranges.empty();
  });
}

}  // namespace

base::Status Engine::runJoin(const base::Context& ctx, const std::string& run_id) {
  if (run_id.empty()) return base::Error("run-id is required");
  auto cluster = prepareStores(ctx);
  if (!cluster) return cluster.error();
  auto claimer = newClaimer(checkpoint::ClaimRole::Helper);
  if (!claimer) return claimer.error();
  rangeClaims claims(*store_, run_id, std::move(*claimer), claimTTL(), log_);
  log_.Info("joining the run's snapshot", {{"run_id", run_id}, {"owner", owner_}});
  int64_t ranges = 0;
  int64_t documents = 0;
  base::Status st = joinRounds(ctx, run_id, claims, *cluster, ranges, documents);
  log_.Info("ranges copied by this process",
            {{"run_id", run_id}, {"ranges", ranges}, {"documents", documents}});
  return st;
}

base::Status Engine::joinRounds(const base::Context& ctx, const std::string& run_id,
                                rangeClaims& claims, const std::string& cluster, int64_t& ranges,
                                int64_t& documents) {
  std::optional<base::Time> ownerless_since;
  bool told_waiting = false;
  for (;;) {
    if (auto st = ctx.Err(); !st) return st;
    auto loaded = store_->Load(ctx, run_id);
    if (!loaded && !base::Is(loaded.error(), checkpoint::ErrNotFound)) {
      return base::Errorf("load checkpoint: {}", loaded.error());
    }
    std::vector<std::string> in_scope;
    if (loaded) {
      if (auto st = checkRunIdentity(*loaded, cluster); !st) return st;
      switch (loaded->Phase) {
        case checkpoint::Phase::Streaming:
          log_.Info("the run's snapshot is complete; nothing left to copy", {{"run_id", run_id}});
          return base::OkStatus();
        case checkpoint::Phase::Failed:
          return failedRun(run_id);
        case checkpoint::Phase::Idle:
        case checkpoint::Phase::Snapshotting:
          break;
      }
      auto listed = src_->ListCollections(ctx);
      if (!listed) return base::Errorf("list collections: {}", listed.error());
      in_scope = cfg_.Source.Collections.Apply(*listed);
      const std::vector<std::string> planned = collectionsToHelp(*loaded, in_scope);
      if (!planned.empty()) {
        std::unique_ptr<checkpoint::Checkpoint> ckpt = checkpoint::New(
            *store_, cfg_.Checkpoint.FlushInterval, log_, metrics_.get(), *loaded, clock_);
        snapshotWork work(planned, claims, /*helper=*/true);
        base::Status st = copyWithClaims(ctx, *ckpt, work);
        ranges += work.claimed.load();
        documents += work.copied.load();
        auto flush = base::WithTimeout(base::WithoutCancel(ctx), kJoinFlushTimeout, clock_);
        base::Status flushed = ckpt->Stop(flush.ctx);
        flush.cancel();
        // The round's records are stored (or the helper stops here), and
        // the writer they were waiting on goes.
        claims.ForgetReleased();
        if (!st) return st;
        if (!flushed) return base::Errorf("record copied ranges: {}", flushed.error());
        // Ranges were copied: more may have been planned meanwhile.
        if (work.claimed.load() > 0) {
          told_waiting = false;
          continue;
        }
      }
      if (loaded->Phase == checkpoint::Phase::Snapshotting &&
          everyCollectionPlanned(*loaded, in_scope)) {
        log_.Info("nothing left to claim; the run's owner finishes the snapshot",
                  {{"run_id", run_id}});
        return base::OkStatus();
      }
    }

    // Waiting for the owner to create the run or plan more of it: only a
    // live owner does that.
    auto lease = store_->ReadLease(ctx, run_id);
    if (!lease) return base::Errorf("read lease: {}", lease.error());
    const base::Time at = now();
    if (*lease && (*lease)->ExpiresAt > at) {
      ownerless_since.reset();
    } else if (!ownerless_since) {
      ownerless_since = at;
    } else if (at.Sub(*ownerless_since) >= 2 * claimTTL()) {
      return base::Errorf(
          "run {} has no live owner to plan its snapshot: start `ferrolt snapshot --run-id {}` "
          "(or `ferrolt run`) without --join",
          base::Quote(run_id), run_id);
    }
    if (!told_waiting) {
      log_.Info("waiting for the run's owner to plan more of the snapshot",
                {{"run_id", run_id},
                 {"planned", loaded ? static_cast<int64_t>(loaded->Snapshot.size()) : 0},
                 {"collections", static_cast<int64_t>(in_scope.size())}});
      told_waiting = true;
    }
    if (auto st = clock_.Sleep(ctx, claimPollInterval()); !st) return st;
  }
}

}  // namespace ferrolt::migrate
