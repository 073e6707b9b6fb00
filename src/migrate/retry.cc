/*
 * Settles documents one at a time after a bulk call left them unfinished. retryForever owns the
 * loop of wait, attempt and verdict; the three Engine methods give it a one-document destination
 * call, whose answer singletonOutcome turns into that verdict. They then act on the outcome: a
 * success is reported or marked on the watermark, a permanent failure is dead-lettered first, and
 * a cancelled retry comes back as an error with nothing marked. resolveBulkResults and
 * commandFailure read the answer of a whole bulk call instead.
 */
#include "migrate/retry.h"

#include <algorithm>
#include <utility>

#include "migrate/engine.h"
#include "migrate/errors.h"

namespace ferrolt::migrate {
namespace {

// The waits run 100 ms, 200 ms, 400 ms and so on to 25.6 s before the ninth attempt; the next
// doubling, 51.2 s, is cut to 30 s, which then holds.
constexpr base::Duration kFirstBackoff = std::chrono::milliseconds(100);
constexpr base::Duration kMaxBackoff = std::chrono::seconds(30);
constexpr base::Duration kStuckReport = std::chrono::minutes(1);

// A destination that keeps failing is reported at the first attempt and
// then every tenth, so a stuck document stays visible without flooding the log.
bool reportAttempt(int64_t attempt) { return attempt == 1 || attempt % 10 == 0; }

}  // namespace

retryResult retryForever(const base::Context& ctx, const log::Logger& log,
                         metrics::Counter& counter, const attemptFn& attempt, base::Clock& clock,
                         const stuckNotice* stuck) {
  base::Duration backoff = kFirstBackoff;
  int64_t n = 0;
  // Both times start equal, so the first stuck report is due a full kStuckReport after the start,
  // and later ones count from the last report.
  const base::Time started = clock.Now();
  base::Time reported = started;
  for (;;) {
    ++n;
    // The first attempt waits too: the document's bulk call has just failed.
    if (auto slept = clock.Sleep(ctx, backoff); !slept) {
      // The context is checked only through this wait; an attempt already under way is judged by
      // its own result. n was raised before the wait, so it includes the attempt that did not run.
      return {retryOutcome::Cancelled, n, slept.error()};
    }
    counter.Inc();
    attemptResult r = attempt(ctx);
    // The error alone decides success; retryable is read only when there is one.
    if (!r.err) {
      if (n > 1) log.Info("retry succeeded", {{"attempts", n}});
      return {retryOutcome::Succeeded, n, std::nullopt};
    }
    if (!r.retryable) {
      log.Warn("retry escalated to permanent", {{"attempts", n}, {"err", *r.err}});
      return {retryOutcome::Permanent, n, std::move(r.err)};
    }
    // The logged backoff is the wait that preceded this attempt, since the doubling comes at the
    // end of the loop: attempt 1 logs 100 ms.
    if (reportAttempt(n)) {
      log.Warn("retry in progress", {{"attempts", n}, {"err", *r.err}, {"backoff", backoff}});
    }
    // Checked only after a failed attempt, so reports fall on attempts, not on exact minutes. If
    // attempts take no time, the ninth ends at 51.1 s and is silent, the tenth at 81.1 s reports,
    // and the twelfth at 141.1 s reports again.
    if (const base::Time now = clock.Now();
        stuck != nullptr && now.Sub(started) >= kStuckReport && now.Sub(reported) >= kStuckReport) {
      reported = now;
      log.Warn("stream change still retrying; it holds back the checkpointed position",
               {{"collection", stuck->collection}, {"attempts", n}, {"err", *r.err}});
    }
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

// A failed call is retryable whatever its error, even one caused by the context ending.
// retryForever then leaves through its next wait as Cancelled; a permanent verdict would
// dead-letter a document that was merely interrupted.
attemptResult singletonOutcome(const base::Result<std::vector<tolmen::WriteResult>>& results) {
  // Nothing is known about a document whose call failed or that got no
  // result, so another attempt is always worth making.
  if (!results) return {true, results.error()};
  if (results->empty()) return {true, ErrNoResult};
  const tolmen::WriteResult& first = results->front();
  if (first.Err) return {first.Retryable, first.Err};
  return {};
}

std::optional<base::Error> commandFailure(
    const base::Result<std::vector<tolmen::WriteResult>>& results) {
  if (!results) return results.error();
  for (const tolmen::WriteResult& r : *results) {
    // An error of a single document is passed over here; only one that stands for its whole
    // command counts, and the first found is returned.
    if (r.Err && r.CommandFailed) return *r.Err;
  }
  return std::nullopt;
}

base::Status resolveBulkResults(size_t n,
                                const base::Result<std::vector<tolmen::WriteResult>>& results,
                                const std::function<void(size_t)>& onSuccess,
                                const std::function<void(size_t, const base::Error&)>& onPermanent,
                                const std::function<base::Status(size_t)>& onRetry) {
  if (!results) {
    for (size_t i = 0; i < n; ++i) {
      // Stopping here leaves the later items without any callback, so the caller must not take
      // them as settled.
      if (auto st = onRetry(i); !st) return st;
    }
    return base::OkStatus();
  }
  for (size_t i = 0; i < n; ++i) {
    // Results are matched to items by position. With n = 3 and two results, item 2 has no answer
    // and is retried; results beyond n are ignored.
    if (i >= results->size()) {
      if (auto st = onRetry(i); !st) return st;
      continue;
    }
    const tolmen::WriteResult& r = (*results)[i];
    if (!r.Err) {
      onSuccess(i);
    } else if (r.Retryable) {
      if (auto st = onRetry(i); !st) return st;
    } else {
      onPermanent(i, *r.Err);
    }
  }
  return base::OkStatus();
}

// The snapshot's per-document retry: a duplicate on a later attempt still
// counts as copied, a permanent failure is dead-lettered with its attempts.
base::Result<Engine::insertOutcome> Engine::retryInsertForeverSnapshot(
    const base::Context& ctx, const std::string& run_id, const std::string& collection,
    const tolmen::Document& doc) {
  const std::string key = doc.Key.String();
  const auto counter =
      metrics_->Counter("ferrolt_snapshot_retries_total", {{"collection", collection}});
  const log::Logger log =
      log_.With({{"op", "snapshot insert"}, {"key", key}, {"collection", collection}});
  // Written by each attempt through the capture, so after the loop it tells about the last one.
  bool duplicate = false;
  const retryResult r = retryForever(
      ctx, log, *counter,
      [&](const base::Context& attempt_ctx) {
        auto results = dst_->BulkInsert(attempt_ctx, std::span(&doc, 1));
        attemptResult a = singletonOutcome(results);
        // The index is valid only because singletonOutcome reports no error solely for a non-empty
        // result, so the check of a.err must come first.
        duplicate = !a.err && (*results)[0].Duplicate;
        return a;
      },
      clock_);
  switch (r.outcome) {
    case retryOutcome::Succeeded:
      return insertOutcome{true, duplicate};
    case retryOutcome::Permanent:
      // A dead-lettered document gives the caller a value, not an error; only cancellation makes
      // this method fail.
      dlqSnapshot(ctx, run_id, collection, *r.err, doc, r.attempts);
      return insertOutcome{false, false};
    case retryOutcome::Cancelled:
      break;
  }
  return *r.err;
}

// The stream's per-document retries: a change finished here (written or
// dead-lettered) is marked on the watermark; a cancelled one is not, so the
// next run replays it.
base::Status Engine::retryUpsertForever(const base::Context& ctx, const std::string& run_id,
                                        const tolmen::Document& doc,
                                        std::span<const seqOp* const> group, watermark& wm) {
  const auto counter = metrics_->Counter("ferrolt_stream_retries_total", {{"op", "upsert"}});
  const log::Logger log = log_.With({{"op", "stream upsert"}, {"key", doc.Key.String()}});
  const stuckNotice stuck{doc.Collection};
  const retryResult r = retryForever(
      ctx, log, *counter,
      [&](const base::Context& attempt_ctx) {
        return singletonOutcome(dst_->BulkUpsert(attempt_ctx, std::span(&doc, 1)));
      },
      clock_, &stuck);
  switch (r.outcome) {
    case retryOutcome::Succeeded:
      // The one write of doc settles every change in group, so all of them are marked together.
      markAll(group, wm);
      return base::OkStatus();
    case retryOutcome::Permanent:
      // Dead-lettered before it is marked: the other way round, a stop between the two could let
      // the position pass a change that was recorded nowhere.
      dlqUpsert(ctx, run_id, *r.err, r.attempts, doc);
      markAll(group, wm);
      return base::OkStatus();
    case retryOutcome::Cancelled:
      break;
  }
  return *r.err;
}

// Works like retryUpsertForever, but for a single change: it marks that change's own sequence
// number and token instead of a group.
base::Status Engine::retryDeleteForever(const base::Context& ctx, const std::string& run_id,
                                        const seqOp& op, watermark& wm) {
  const auto counter = metrics_->Counter("ferrolt_stream_retries_total", {{"op", "delete"}});
  const log::Logger log = log_.With({{"op", "stream delete"}, {"key", op.op.Key.String()}});
  const stuckNotice stuck{op.op.Collection};
  const retryResult r = retryForever(
      ctx, log, *counter,
      [&](const base::Context& attempt_ctx) {
        return singletonOutcome(dst_->BulkDelete(attempt_ctx, op.op.Database, op.op.Collection,
                                                 std::span(&op.op.Key, 1)));
      },
      clock_, &stuck);
  switch (r.outcome) {
    case retryOutcome::Succeeded:
      wm.markApplied(op.seq, op.token);
      return base::OkStatus();
    case retryOutcome::Permanent:
      dlqDelete(ctx, run_id, op.op.Collection, *r.err, op, r.attempts);
      wm.markApplied(op.seq, op.token);
      return base::OkStatus();
    case retryOutcome::Cancelled:
      break;
  }
  return *r.err;
}

}  // namespace ferrolt::migrate
