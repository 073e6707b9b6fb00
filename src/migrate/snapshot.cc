// The snapshot phase: T0 captured and persisted before anything is read,
// then every in-scope collection planned once into _id ranges and copied by
// one pool of workers shared by all collections, with unordered bulk inserts.
// Progress is recorded per range, so a resumed run copies only the ranges
// not done; documents already present come back as duplicates and count as
// copied.
#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/task_group.h"
#include "migrate/engine.h"
#include "migrate/errors.h"
#include "migrate/indexes.h"
#include "migrate/retry.h"
#include "mongodb/catalog.h"
#include "mongoid/doc_id.h"

namespace ferrolt::migrate {
namespace {

constexpr int64_t kDefaultWriteBatch = 500;

}  // namespace

base::Status Engine::runSnapshot(const base::Context& ctx, checkpoint::Checkpoint& ckpt) {
  const std::string& run_id = ckpt.RunID();
  if (ckpt.Phase() == checkpoint::Phase::Idle) {
    auto t0 = src_->CaptureT0(ctx);
    if (!t0) return base::Errorf("capture T0: {}", t0.error());
    if (auto st = ckpt.SetT0Token(ctx, *t0); !st) {
      return base::Errorf("save T0 token: {}", st.error());
    }
    if (auto st = ckpt.SetPhase(ctx, checkpoint::Phase::Snapshotting); !st) {
      return base::Errorf("save snapshotting phase: {}", st.error());
    }
    log_.Info("captured T0", {{"run_id", run_id}});
  }

  auto listed = src_->ListCollections(ctx);
  if (!listed) return base::Errorf("list collections: {}", listed.error());
  const std::vector<std::string> collections = cfg_.Source.Collections.Apply(*listed);
  // A mistyped name in the include list would otherwise copy nothing in
  // silence.
  for (const std::string& included : cfg_.Source.Collections.Include) {
    if (std::find(listed->begin(), listed->end(), included) == listed->end()) {
      log_.Warn("included collection not found on the source; nothing copied for it",
                {{"run_id", run_id}, {"collection", included}});
    }
  }
  if (collections.empty()) {
    return base::Error("no collections match the configured include/exclude filter");
  }

  if (auto st = copyCollections(ctx, ckpt, collections); !st) return st;

  // Catches progress the checkpoint writer refused to record: the workers
  // saw their ranges done, the store may not have.
  for (const std::string& collection : collections) {
    const auto progress = ckpt.Progress(collection);
    if (progress && progress->AllDone()) continue;
    base::Error err = base::Errorf("{}: collection {}", ErrSnapshotIncomplete, collection);
    markFailed(ctx, ckpt, err.Text());
    return err;
  }

  if (auto st = ckpt.SetPhase(ctx, checkpoint::Phase::Streaming); !st) {
    return base::Errorf("save streaming transition: {}", st.error());
  }
  log_.Info("snapshot complete; transitioning to streaming", {{"run_id", run_id}});
  return base::OkStatus();
}

// One collection's copy in this process, from its plan to its completion.
// The workers claim its ranges through cursor; the one that finishes the
// last range completes the collection.
struct Engine::snapshotCollection {
  snapshotCollection(base::Clock& clock, const log::Logger& log,
                     checkpoint::SnapshotProgress stored, int64_t copied_before)
      : plan(std::move(stored)),
        tracker(clock, log, plan.Collection, plan.TotalDocs, copied_before) {}

  checkpoint::SnapshotProgress plan;  // range i belongs to the worker that claimed it
  collectionProgress tracker;
  std::optional<snapshotCounters> counters;
  std::shared_ptr<metrics::Gauge> ratio;
  size_t cursor = 0;  // guarded by the work's mutex
  std::atomic<size_t> done{0};
  std::atomic<bool> completed{false};  // set by the one worker that completes it
};

// The collections of the phase, opened one after another as the workers run
// out of ranges: a large collection keeps every worker busy with its ranges,
// many small ones are copied side by side, and a finished collection's
// indexes are built while the others are still copied.
struct Engine::snapshotWork {
  explicit snapshotWork(std::span<const std::string> names) : collections(names) {}

  std::span<const std::string> collections;
  std::mutex mu;
  size_t next = 0;                                       // guarded by mu
  std::deque<std::shared_ptr<snapshotCollection>> open;  // guarded by mu; with unclaimed ranges
  // Opened and not complete, for the periodic progress records: one task
  // ticks them all, so a small collection costs no thread of its own. Held
  // here too, so that a collection whose copy failed outlives the ticks
  // until the workers are done.
  std::set<std::shared_ptr<snapshotCollection>> copying;  // guarded by mu
};

base::Status Engine::copyCollections(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                                     std::span<const std::string> collections) {
  snapshotWork work(collections);
  const int64_t workers = std::max<int64_t>(1, cfg_.Snapshot.WorkersPerCollection);
  auto ticking = base::WithCancel(ctx);
  std::jthread progress([&, tick_ctx = ticking.ctx] {
    base::Ticker ticker(clock_, kSnapshotProgressInterval);
    while (ticker.Wait(tick_ctx)) {
      std::lock_guard lk(work.mu);
      for (const auto& coll : work.copying) coll->tracker.Log();
    }
  });
  base::TaskGroup group(ctx);
  for (int64_t w = 0; w < workers; ++w) {
    group.Go([&](const base::Context& group_ctx) { return snapshotWorker(group_ctx, ckpt, work); });
  }
  base::Status st = group.Wait();
  ticking.cancel();
  return st;
}

base::Status Engine::snapshotWorker(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                                    snapshotWork& work) {
  for (;;) {
    if (auto st = ctx.Err(); !st) return st;
    std::shared_ptr<snapshotCollection> coll;
    size_t index = 0;
    std::optional<size_t> to_open;
    {
      std::lock_guard lk(work.mu);
      while (!work.open.empty() && !coll) {
        snapshotCollection& front = *work.open.front();
        if (front.cursor < front.plan.Ranges.size()) {
          coll = work.open.front();
          index = front.cursor++;
        } else {
          work.open.pop_front();
        }
      }
      if (!coll) {
        if (work.next == work.collections.size()) return ckpt.Err();
        to_open = work.next++;
      }
    }
    // A store that refuses progress stops the copy before more is done
    // that could not be recorded.
    if (auto st = ckpt.Err(); !st) {
      return base::Errorf("snapshot collection {}: {}",
                          coll ? coll->plan.Collection : work.collections[*to_open], st.error());
    }
    if (to_open) {
      const std::string& name = work.collections[*to_open];
      auto opened = runSnapshotForCollection(ctx, ckpt, name);
      if (!opened) return base::Errorf("snapshot collection {}: {}", name, opened.error());
      if ((*opened)->done.load() == (*opened)->plan.Ranges.size()) {
        if (auto st = completeCollection(ctx, ckpt, **opened); !st) return st;
        continue;
      }
      std::lock_guard lk(work.mu);
      work.copying.insert(*opened);
      work.open.push_back(std::move(*opened));
      continue;
    }
    if (auto st = copyPlannedRange(ctx, ckpt, *coll, index); !st) {
      return base::Errorf("snapshot collection {}: {}", coll->plan.Collection, st.error());
    }
    // done grows once per range, so every worker that sees it full came
    // after the last range; one of them completes the collection.
    if (coll->done.load() == coll->plan.Ranges.size() && !coll->completed.exchange(true)) {
      {
        std::lock_guard lk(work.mu);
        work.copying.erase(coll);
      }
      if (auto st = completeCollection(ctx, ckpt, *coll); !st) return st;
    }
  }
}

base::Result<std::shared_ptr<Engine::snapshotCollection>> Engine::runSnapshotForCollection(
    const base::Context& ctx, checkpoint::Checkpoint& ckpt, const std::string& collection) {
  checkpoint::SnapshotProgress plan;
  if (auto stored = ckpt.Progress(collection); stored && !stored->Ranges.empty()) {
    plan = std::move(*stored);
    log_.Info("resuming collection snapshot", {{"collection", collection},
                                               {"ranges", static_cast<int64_t>(plan.Ranges.size())},
                                               {"strategy", plan.Strategy}});
  } else {
    auto estimate = src_->EstimateCount(ctx, collection);
    if (!estimate) {
      log_.Debug("estimate count failed; using 0",
                 {{"collection", collection}, {"err", estimate.error()}});
    }
    auto planned =
        planRanges(ctx, collection, estimate ? std::optional<int64_t>(*estimate) : std::nullopt);
    if (!planned) return base::Errorf("plan ranges: {}", planned.error());
    plan.Collection = collection;
    plan.Strategy = planned->strategy;
    plan.RequestedStrategy = cfg_.Snapshot.PartitionStrategy;
    plan.Ranges = std::move(planned->ranges);
    plan.TotalDocs = estimate ? *estimate : 0;
    plan.StartedAt = now();
    if (auto st = ckpt.PlanSnapshot(ctx, plan); !st) {
      return base::Errorf("persist snapshot plan: {}", st.error());
    }
    log_.Info("planned snapshot ranges", {{"collection", collection},
                                          {"strategy", plan.Strategy},
                                          {"ranges", static_cast<int64_t>(plan.Ranges.size())},
                                          {"totalDocs", plan.TotalDocs}});
    if (log_.Enabled(log::Level::Debug)) {
      for (const checkpoint::RangeStatus& r : plan.Ranges) {
        log_.Debug("planned range", {{"collection", collection},
                                     {"index", r.Index},
                                     {"lower", mongoid::String(r.Lower)},
                                     {"upper", mongoid::String(r.Upper)}});
      }
    }
  }

  size_t done = 0;
  int64_t copied_before = 0;
  for (const checkpoint::RangeStatus& r : plan.Ranges) {
    if (r.State != checkpoint::RangeState::Done) continue;
    ++done;
    copied_before += r.Copied;
  }
  auto coll = std::make_shared<snapshotCollection>(clock_, log_, std::move(plan), copied_before);
  coll->done.store(done);
  coll->counters.emplace(snapshotCounters{
      metrics_->Counter("ferrolt_snapshot_docs_total", {{"collection", collection}}),
      metrics_->Counter("ferrolt_snapshot_duplicates_total", {{"collection", collection}}),
      &coll->tracker});
  coll->ratio = metrics_->Gauge("ferrolt_snapshot_progress_ratio", {{"collection", collection}});
  return coll;
}

base::Status Engine::copyPlannedRange(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                                      snapshotCollection& coll, size_t i) {
  const std::string& collection = coll.plan.Collection;
  const size_t n = coll.plan.Ranges.size();
  // Each index is claimed by exactly one worker, so its element is this
  // worker's alone.
  checkpoint::RangeStatus& range = coll.plan.Ranges[i];
  if (range.State == checkpoint::RangeState::Done) return base::OkStatus();

  range.State = checkpoint::RangeState::Inflight;
  ++range.Attempts;
  ckpt.RecordRange(collection, range);

  copyResult copied =
      copyRange(ctx, ckpt.RunID(), collection, coll.plan.Strategy, range, *coll.counters);
  range.Copied = copied.inserted;
  if (!copied.status) {
    log_.Error(
        "range copy failed",
        {{"collection", collection}, {"range", range.Index}, {"err", copied.status.error()}});
    range.State = checkpoint::RangeState::Failed;
    ckpt.RecordRange(collection, range);
    return copied.status;
  }
  range.State = checkpoint::RangeState::Done;
  ckpt.RecordRange(collection, range);
  const size_t finished = coll.done.fetch_add(1) + 1;
  coll.ratio->Set(static_cast<double>(finished) / static_cast<double>(n));
  return base::OkStatus();
}

// Runs once per collection, in a worker that found its last range done.
base::Status Engine::completeCollection(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                                        snapshotCollection& coll) {
  const std::string& collection = coll.plan.Collection;
  // Two workers finishing together may set their ratios out of order; the
  // last word is the collection's.
  coll.ratio->Set(1.0);
  ckpt.CompleteCollection(collection, now());
  coll.tracker.Complete();
  log_.Info("collection snapshot complete", {{"run_id", ckpt.RunID()}, {"collection", collection}});
  const std::string names[] = {collection};
  return buildIndexes(ctx, ckpt.RunID(), names);
}

Engine::copyResult Engine::copyRange(const base::Context& ctx, const std::string& run_id,
                                     const std::string& collection, const std::string& strategy,
                                     const checkpoint::RangeStatus& range,
                                     const snapshotCounters& counters) {
  const size_t batch_size = static_cast<size_t>(
      cfg_.Snapshot.WriteBatchSize < 1 ? kDefaultWriteBatch : cfg_.Snapshot.WriteBatchSize);
  copyResult out;
  // Destroying the queue cancels its reader and waits for it, on every way out.
  auto read = base::WithCancel(ctx);
  std::unique_ptr<base::TaskQueue<mongodb::SourceItem>> items =
      src_->ReadRange(read.ctx, collection, strategy, range.Lower, range.Upper);

  std::vector<tolmen::Document> batch;
  batch.reserve(std::min<size_t>(batch_size, 4096));
  size_t batch_bytes = 0;
  for (;;) {
    auto next = items->Recv(ctx);
    if (!next) {
      out.status = base::Errorf("read range: {}", next.error());
      break;
    }
    if (!next->has_value()) {
      out.status = flushBatch(ctx, run_id, collection, batch, counters, out.inserted);
      break;
    }
    mongodb::SourceItem& item = **next;
    if (item.Err) {
      out.status = base::Errorf("read range: {}", *item.Err);
      break;
    }
    auto doc = transformer_->Transform(*item.Doc);
    if (!doc) {
      if (!isPermanent(doc.error())) {
        out.status = base::Errorf("transform: {}", doc.error());
        break;
      }
      deadletter::Entry entry;
      entry.RunID = run_id;
      entry.Phase = checkpoint::Phase::Snapshotting;
      entry.Collection = collection;
      entry.BSON = item.Doc->BSON;
      entry.Error = doc.error().Text();
      entry.FailedAt = now();
      recordDeadLetter(ctx, {{"phase", "snapshotting"}, {"collection", collection}},
                       std::move(entry));
      continue;
    }
    batch_bytes += doc->BSON.size();
    batch.push_back(std::move(*doc));
    if (batch.size() >= batch_size || batch_bytes >= kSnapshotBatchBytes) {
      batch_bytes = 0;
      if (auto st = flushBatch(ctx, run_id, collection, batch, counters, out.inserted); !st) {
        out.status = st;
        break;
      }
    }
  }
  read.cancel();
  items.reset();
  return out;
}

base::Status Engine::flushBatch(const base::Context& ctx, const std::string& run_id,
                                const std::string& collection, std::vector<tolmen::Document>& batch,
                                const snapshotCounters& counters, int64_t& inserted) {
  if (batch.empty()) return base::OkStatus();
  const auto results = dst_->BulkInsert(ctx, batch);
  if (const auto failed = commandFailure(results)) {
    log_.Warn("snapshot bulk insert call failed; falling back to per-item retry",
              {{"err", *failed},
               {"collection", collection},
               {"count", static_cast<int64_t>(batch.size())}});
    metrics_->Counter("ferrolt_snapshot_bulk_failures_total", {{"collection", collection}})->Inc();
  }
  int64_t ins = 0;
  int64_t dups = 0;
  auto st = resolveBulkResults(
      batch.size(), results,
      [&](size_t i) {
        ++ins;
        if ((*results)[i].Duplicate) ++dups;
      },
      [&](size_t i, const base::Error& err) {
        dlqSnapshot(ctx, run_id, collection, err, batch[i], 1);
      },
      [&](size_t i) -> base::Status {
        auto retried = retryInsertForeverSnapshot(ctx, run_id, collection, batch[i]);
        if (!retried) return retried.error();
        if (retried->inserted) ++ins;
        if (retried->duplicate) ++dups;
        return base::OkStatus();
      });
  if (!st) return st;
  counters.docs->Add(static_cast<double>(ins));
  counters.duplicates->Add(static_cast<double>(dups));
  inserted += ins;
  counters.progress->Add(ins);
  batch.clear();
  return base::OkStatus();
}

void Engine::dlqSnapshot(const base::Context& ctx, const std::string& run_id,
                         const std::string& collection, const base::Error& err,
                         const tolmen::Document& doc, int64_t attempts) {
  deadletter::Entry entry;
  entry.RunID = run_id;
  entry.Phase = checkpoint::Phase::Snapshotting;
  entry.Collection = collection;
  entry.Key = doc.Key.String();
  entry.Error = err.Text();
  entry.Attempts = attempts;
  entry.FailedAt = now();
  recordDeadLetter(ctx, {{"phase", "snapshotting"}, {"collection", collection}}, std::move(entry));
}

base::Status Engine::buildIndexes(const base::Context& ctx, const std::string& run_id,
                                  std::span<const std::string> collections) {
  int64_t deferred = 0;
  for (const std::string& collection : collections) {
    const auto [database, target] = transformer_->DestinationLocator(collection);
    auto listed = src_->ListIndexes(ctx, collection);
    if (!listed) {
      log_.Warn("list source indexes failed; skipping index build",
                {{"collection", collection}, {"err", listed.error()}});
      continue;
    }
    std::vector<bson::Raw> definitions;
    for (bson::Raw& def : *listed) {
      if (mongodb::IsDefaultIDIndex(def.bytes())) continue;
      // A unique index would refuse changes replayed out of their source
      // order, and a TTL index would delete documents the source still
      // holds: both are built without that option until the cut-over,
      // which the record tells what to restore.
      if (auto relaxed = relaxedIndex(def)) {
        checkpoint::DeferredIndex record{collection, shapeOf(def).name, def, false};
        if (auto st = store_->DeferIndex(ctx, run_id, record); !st) {
          return base::Errorf("defer index {}.{}: {}", collection, record.Name, st.error());
        }
        ++deferred;
        definitions.push_back(std::move(*relaxed));
      } else {
        definitions.push_back(std::move(def));
      }
    }
    if (definitions.empty()) continue;
    if (auto st = dst_->BuildIndexes(ctx, database, target, definitions); !st) {
      log_.Warn("some indexes were not created by the proxy",
                {{"collection", collection}, {"err", st.error()}});
    }
  }
  if (deferred > 0) {
    log_.Info("unique and TTL indexes built without those options until the cut-over",
              {{"run_id", run_id}, {"deferred", deferred}});
  }
  return base::OkStatus();
}

}  // namespace ferrolt::migrate
