// The stream phase and its batcher: the change stream replayed from the
// checkpointed position. One batcher numbers every change, transforms it and
// routes it by its key to one of the writers, so each key's changes keep
// their order; a watermark advances the checkpointed token only over the
// contiguous prefix of finished changes.
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "migrate/engine.h"
#include "mongodb/errors.h"
#include "mongoid/identity.h"

namespace ferrolt::migrate {
namespace {

using namespace std::chrono_literals;

constexpr size_t kWriterQueue = 4;
// A writer's batch also ends at this many bytes of documents, as the
// snapshot's does.
constexpr size_t kStreamBatchBytes = size_t{16} << 20;
constexpr int64_t kDefaultBatchSize = 200;
constexpr base::Duration kDefaultBatchMaxAge = 500ms;
constexpr base::Duration kGaugePeriod = 250ms;
// How long partial batches may still wait once the source has nothing more
// on its way: a few changes more per batch at low rates (each batch costs
// the destination a command or two whatever its size), at a delay well
// under the tick's.
constexpr base::Duration kCaughtUpLinger = 20ms;

}  // namespace

uint32_t shardForKey(std::span<const uint8_t> key, uint32_t n) {
  uint32_t h = 2166136261U;
  for (uint8_t b : key) {
    h ^= b;
    h *= 16777619U;
  }
  return n == 0 ? 0 : h % n;
}

base::Status Engine::runStream(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                               drainGoal* drain) {
  const bson::Raw token = ckpt.ResumeToken();
  if (token.empty()) {
    return base::Error("stream: no resume token (neither StreamToken nor T0Token set)");
  }
  auto stream = base::WithCancel(ctx);
  // Destroying the queue cancels the reader task and waits for it.
  std::unique_ptr<base::TaskQueue<mongodb::StreamItem>> changes =
      src_->OpenChangeStream(stream.ctx, token);

  watermark wm;
  const auto n = static_cast<size_t>(std::max<int64_t>(1, cfg_.Stream.Writers));
  base::Budget budget(streamBytesInFlight_);
  std::vector<std::unique_ptr<base::Chan<streamBatch>>> queues;
  queues.reserve(n);
  for (size_t i = 0; i < n; ++i)
    queues.push_back(std::make_unique<base::Chan<streamBatch>>(kWriterQueue));

  std::mutex err_mu;
  std::optional<base::Error> writer_err;  // guarded by err_mu; the first writer error
  std::vector<std::jthread> writers;
  writers.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    writers.emplace_back([&, i] {
      if (auto st = streamWriter(stream.ctx, ckpt, *queues[i], budget, wm); !st) {
        {
          std::lock_guard lk(err_mu);
          if (!writer_err) writer_err = st.error();
        }
        stream.cancel();
      }
    });
  }

  std::jthread gauges([&] { streamGauges(stream.ctx, ckpt.RunID(), wm); });

  const base::Status batcher = streamBatcher(stream.ctx, ckpt, *changes, queues, budget, wm, drain);

  // A batcher that ended on its own (a drain) lets the writers finish on
  // closed queues; cancelling them first would pass for their failure.
  if (batcher) {
    for (auto& q : queues) q->Close();
    writers.clear();  // joins
  }
  stream.cancel();
  for (auto& q : queues) q->Close();
  writers.clear();  // joins
  gauges = std::jthread();
  changes.reset();

  if (!batcher && !base::Is(batcher.error(), base::ErrCanceled)) return batcher;
  std::lock_guard lk(err_mu);
  if (writer_err) return *writer_err;
  return batcher;
}

void Engine::streamGauges(const base::Context& ctx, const std::string& run_id,
                          const watermark& wm) {
  const auto lag = metrics_->Gauge("ferrolt_stream_lag_seconds", {{"run_id", run_id}});
  const auto pending = metrics_->Gauge("ferrolt_stream_pending_changes", {{"run_id", run_id}});
  const auto applied =
      metrics_->Gauge("ferrolt_stream_applied_timestamp_seconds", {{"run_id", run_id}});
  // Read on a schedule of its own, so the figures move also while every
  // writer (and so the batcher) is held up by the destination.
  base::Ticker ticker(clock_, kGaugePeriod);
  for (;;) {
    const watermark::progress p = wm.Progress();
    pending->Set(static_cast<double>(p.pending));
    if (!p.applied.IsZero()) {
      applied->Set(static_cast<double>(p.applied.UnixSeconds()) + p.applied.Nanosecond() / 1e9);
    }
    // The lag is how long the destination has been missing a change the
    // source made: nothing pending, nothing missing.
    double seconds = 0;
    if (p.pending > 0 && !p.oldestPending.IsZero()) {
      seconds = std::max(0.0, std::chrono::duration<double>(now().Sub(p.oldestPending)).count());
    }
    lag->Set(seconds);
    if (!ticker.Wait(ctx)) return;
  }
}

// Hands out what is pending and waits until every change up to seq is
// applied: the end of a drain.
base::Status Engine::awaitApplied(const base::Context& ctx, const watermark& wm, int64_t seq,
                                  const std::function<void()>& offerAll) {
  offerAll();
  while (wm.current().first < seq) {
    if (ctx.WaitFor(std::chrono::milliseconds(10))) return ctx.Err();
  }
  return base::OkStatus();
}

base::Status Engine::streamBatcher(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                                   base::TaskQueue<mongodb::StreamItem>& changes,
                                   std::span<const std::unique_ptr<base::Chan<streamBatch>>> queues,
                                   base::Budget& budget, watermark& wm, drainGoal* drain) {
  const std::string& run_id = ckpt.RunID();
  const size_t n = queues.size();
  std::vector<streamBatch> pending(n);
  std::vector<size_t> pending_bytes(n);
  const auto batch_size =
      static_cast<size_t>(cfg_.Stream.BatchSize < 1 ? kDefaultBatchSize : cfg_.Stream.BatchSize);
  const base::Duration period =
      cfg_.Stream.BatchMaxAge < 1ns ? kDefaultBatchMaxAge : cfg_.Stream.BatchMaxAge;
  base::Ticker ticker(clock_, period);
  const base::Duration linger = std::min(period, kCaughtUpLinger);

  std::array<std::shared_ptr<metrics::Counter>, 5> events{};
  for (mongodb::ChangeEventType t :
       {mongodb::EventInsert, mongodb::EventUpdate, mongodb::EventReplace, mongodb::EventDelete}) {
    events[t] = metrics_->Counter("ferrolt_stream_events_total",
                                  {{"type", std::string(mongodb::String(t))}});
  }
  const config::CollectionMatcher matcher = cfg_.Source.Collections.Matcher();
  int64_t seq = 0;

  const auto offer = [&](size_t i) -> base::Status {
    if (auto st = queues[i]->Send(ctx, std::move(pending[i])); !st) return st;
    pending[i] = streamBatch{};
    pending_bytes[i] = 0;
    return base::OkStatus();
  };
  const auto offerAll = [&] {
    for (size_t i = 0; i < n; ++i) {
      if (pending[i].empty()) continue;
      if (!offer(i)) return;
    }
  };
  const auto skip = [&](const bson::Raw& token, base::Time wall) {
    ++seq;
    wm.received(seq, wall);
    wm.markApplied(seq, token);
    const auto [done, position] = wm.current();
    ckpt.RecordStreamToken(done, position);
  };

  // Once an item says the source has nothing more on its way, the partial
  // batches go out a linger later instead of at the tick.
  bool caught_up = false;
  base::Time handoff_at{};  // zero while none is due
  for (;;) {
    if (auto st = ckpt.Err(); !st) {
      offerAll();
      return st;
    }
    if (std::exchange(caught_up, false) && handoff_at.IsZero()) {
      handoff_at = clock_.Now().Add(linger);
    }
    const base::Time deadline =
        !handoff_at.IsZero() && handoff_at < ticker.Next() ? handoff_at : ticker.Next();
    base::Received<mongodb::StreamItem> got = changes.RecvUntil(ctx, deadline, clock_);
    switch (got.outcome) {
      case base::RecvOutcome::ContextDone:
        offerAll();
        return *got.err;
      case base::RecvOutcome::TimedOut:
        if (!handoff_at.IsZero() && clock_.Now() < ticker.Next()) {
          handoff_at = base::Time{};
          offerAll();
          if (auto st = ctx.Err(); !st) return st;
          continue;
        }
        handoff_at = base::Time{};
        // The ticker keeps its own schedule: a partial batch waits at most one period.
        if (auto st = ticker.Wait(ctx); !st) return st;
        offerAll();
        if (auto st = ctx.Err(); !st) return st;
        continue;
      case base::RecvOutcome::Closed:
        offerAll();
        return base::OkStatus();
      case base::RecvOutcome::Item:
        break;
    }
    mongodb::StreamItem& item = *got.item;
    caught_up = item.CaughtUp;
    const bool drained = drain != nullptr && item.IdleSince && *item.IdleSince >= drain->since;
    if (item.Err) {
      offerAll();
      if (base::Is(*item.Err, mongodb::ErrResumeTokenLost)) markFailed(ctx, ckpt, item.Err->Text());
      return *item.Err;
    }
    const mongodb::ChangeEvent& change = *item.Event;
    if (drain != nullptr && drain->until > 0 && change.ClusterTime > drain->until) {
      return awaitApplied(ctx, wm, seq, offerAll);
    }
    if (change.Type == mongodb::EventInvalidate) {
      offerAll();
      markFailed(ctx, ckpt, mongodb::ErrSourceInvalidated.Text());
      return mongodb::ErrSourceInvalidated;
    }
    // A drop or rename takes effect at its place in the stream: after every
    // change before it, before any after it.
    if (change.Type == mongodb::EventDrop || change.Type == mongodb::EventRename) {
      if (auto st = awaitApplied(ctx, wm, seq, offerAll); !st) return st;
      if (auto st = applyDDL(ctx, ckpt, change); !st) return st;
      skip(change.ResumeToken, change.WallTime);
      continue;
    }
    // Changes that move only the position (a quiet source's resume tokens,
    // other events that change no document) and changes to collections out
    // of scope are skipped: that is what carries the checkpointed position
    // past them.
    if (change.Type < mongodb::EventInsert || change.Type > mongodb::EventDelete ||
        !matcher.InScope(change.Collection)) {
      skip(change.ResumeToken, change.WallTime);
      if (drained) return awaitApplied(ctx, wm, seq, offerAll);
      continue;
    }
    if (drain != nullptr) ++drain->drained;
    // Every change of a collection in scope counts, also one that ends up
    // dead-lettered.
    events[change.Type]->Inc();
    auto op = transformer_->TransformEvent(change);
    if (!op) {
      if (!isPermanent(op.error())) {
        offerAll();
        return base::Errorf("transform event: {}", op.error());
      }
      deadletter::Entry entry;
      entry.RunID = run_id;
      entry.Phase = checkpoint::Phase::Streaming;
      entry.Collection = change.Collection;
      entry.Event = change;
      entry.Error = op.error().Text();
      entry.FailedAt = now();
      recordDeadLetter(ctx, {{"phase", "streaming"}, {"op", "transform"}}, std::move(entry));
      skip(change.ResumeToken, change.WallTime);
      continue;
    }
    ++seq;
    wm.received(seq, change.WallTime);
    std::string identity = mongoid::Identity(op->Key);
    const uint32_t shard =
        shardForKey(std::span(reinterpret_cast<const uint8_t*>(identity.data()), identity.size()),
                    static_cast<uint32_t>(n));
    // Out of budget, the partial batches go to their writers first: what
    // they hold comes back only once it is written.
    const size_t bytes = op->BSON.size();
    if (!budget.TryTake(bytes)) {
      offerAll();
      if (auto st = budget.Take(ctx, bytes); !st) return st;
    }
    pending[shard].push_back(
        seqOp{seq, std::move(*op), change.ResumeToken, std::move(identity), budget.Cost(bytes)});
    pending_bytes[shard] += bytes;
    if (pending[shard].size() >= batch_size || pending_bytes[shard] >= kStreamBatchBytes) {
      if (auto st = offer(shard); !st) return st;
    }
  }
}

}  // namespace ferrolt::migrate
