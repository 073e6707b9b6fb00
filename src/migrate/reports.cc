#include "migrate/reports.h"

#include <algorithm>

#include "migrate/snapshot_progress.h"

namespace ferrolt::migrate {

base::Result<std::vector<checkpoint::State>> Reports::ListRuns(const base::Context& ctx) {
  if (auto st = store_->Init(ctx); !st) return st.error();
  return store_->List(ctx);
}

RunStatus statusOf(const checkpoint::State& state, base::Time now, bool live) {
  RunStatus status;
  status.RunID = state.RunID;
  status.Phase = state.Phase;
  status.Version = state.Version;
  status.ContractVersion = state.ContractVersion;
  status.SourceCluster = state.SourceCluster;
  status.T0Captured = !state.T0Token.empty();
  status.StreamTokenSet = !state.StreamToken.empty();
  status.LastUpdated = state.LastUpdated;
  status.FailureReason = state.FailureReason;
  for (const auto& [name, progress] : state.Snapshot) {
    CollectionStatus c;
    c.Collection = name;
    c.Strategy = progress.Strategy;
    c.Total = progress.TotalDocs;
    c.Copied = progress.Copied();
    // A copy nobody drives has no rate: an average that decays while the
    // run lies dead would pass for a slow live copy.
    if (live && !progress.StartedAt.IsZero() && progress.CompletedAt.IsZero()) {
      // The stored plan holds no time for its last range record, so the rate
      // is the average from the collection's start to now (downtime of a
      // resumed run included), over the ranges flushed so far.
      const progressFigures f =
          figuresOf(c.Copied, c.Total, c.Copied, now.Sub(progress.StartedAt), false);
      c.DocsPerS = f.docs_per_s;
      c.ETA = f.eta;
    }
    for (const checkpoint::RangeStatus& r : progress.Ranges) {
      switch (r.State) {
        case checkpoint::RangeState::Pending:
          ++c.Pending;
          break;
        case checkpoint::RangeState::Inflight:
          ++c.Inflight;
          break;
        case checkpoint::RangeState::Done:
          ++c.Done;
          break;
        case checkpoint::RangeState::Failed:
          ++c.Failed;
          break;
      }
    }
    status.Snapshot.push_back(std::move(c));
  }
  // Byte order, whatever order the map keeps.
  std::sort(status.Snapshot.begin(), status.Snapshot.end(),
            [](const CollectionStatus& a, const CollectionStatus& b) {
              return a.Collection < b.Collection;
            });
  return status;
}

base::Result<RunStatus> Reports::Status(const base::Context& ctx, const std::string& run_id) {
  // Reads only: the checkpoint collection is not initialised here, so a
  // mistyped database or run id creates nothing and reads as not found.
  auto state = store_->Load(ctx, run_id);
  if (!state) return state.error();
  auto lease = store_->ReadLease(ctx, run_id);
  if (!lease) return lease.error();
  const base::Time now = clock_.Now();
  std::optional<LeaseStatus> held;
  if (*lease) {
    held = LeaseStatus{(*lease)->Owner, (*lease)->ExpiresAt, (*lease)->ExpiresAt > now};
  }
  RunStatus status = statusOf(*state, now, held && held->Live);
  status.Lease = std::move(held);
  auto deferred = store_->ListDeferredIndexes(ctx, run_id);
  if (!deferred) return deferred.error();
  status.DeferredIndexes =
      std::count_if(deferred->begin(), deferred->end(),
                    [](const checkpoint::DeferredIndex& d) { return !d.Enforced; });
  auto cutover = store_->LoadCutover(ctx, run_id);
  if (!cutover) return cutover.error();
  status.LastCutover = std::move(*cutover);
  if (dlq_) {
    const deadletter::Location where = dlq_->Where(run_id);
    status.DLQFile = where.Path;
    status.DLQFileExists = where.Exists;
    // A count that cannot be read shows as none; the report itself stands.
    if (auto n = dlq_->Count(ctx, run_id)) status.DLQCount = *n;
  }
  return status;
}

}  // namespace ferrolt::migrate
