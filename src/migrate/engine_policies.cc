// TEMPORARY home of the Engine's retry wrapper and plan choice until the
// retry and partition files land beside them.
#include "migrate/engine.h"
#include "migrate/partition.h"
#include "migrate/retry.h"

namespace ferrolt::migrate {

base::Result<partitionPlan> Engine::planRanges(const base::Context& ctx,
                                               const std::string& collection) {
  auto strategy = newPartitionStrategy(cfg_.Snapshot.PartitionStrategy);
  if (!strategy) return strategy.error();
  return (*strategy)->plan(ctx, *src_, collection, static_cast<int>(cfg_.Snapshot.RangeSamples),
                           log_);
}

// An error comes back only when the retry loop was cancelled. A permanent failure goes to
// dlqSnapshot and returns a normal value whose first flag is false, so callers must look at that
// flag as well as at the Result.
base::Result<Engine::insertOutcome> Engine::retryInsertForeverSnapshot(
    const base::Context& ctx, const std::string& run_id, const std::string& collection,
    const tolmen::Document& doc) {
  const std::string key = doc.Key.String();
  const auto counter =
      metrics_->Counter("ferrolt_snapshot_retries_total", {{"collection", collection}});
  const log::Logger log =
      log_.With({{"op", "snapshot insert"}, {"key", key}, {"collection", collection}});
  bool duplicate = false;
  const retryResult r = retryForever(
      ctx, log, *counter,
      [&](const base::Context& attempt_ctx) {
        // The span views the caller's document in place, so doc must stay alive until the last
        // attempt ends.
        auto results = dst_->BulkInsert(attempt_ctx, std::span(&doc, 1));
        attemptResult a = singletonOutcome(results);
        // Reassigned on each attempt, so after the loop it describes the last one. The error test
        // comes first because it guards the access to element 0.
        duplicate = !a.err && (*results)[0].Duplicate;
        return a;
      },
      clock_);
  switch (r.outcome) {
    case retryOutcome::Succeeded:
      return insertOutcome{true, duplicate};
    case retryOutcome::Permanent:
      dlqSnapshot(ctx, run_id, collection, *r.err, doc, r.attempts);
      return insertOutcome{false, false};
    case retryOutcome::Cancelled:
      break;
  }
  // Reached only through Cancelled, the one case that breaks out of the switch.
  return *r.err;
}

}  // namespace ferrolt::migrate
