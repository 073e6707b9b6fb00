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
#include "migrate/range_claims.h"
#include "migrate/retry.h"
#include "migrate/snapshot_work.h"
#include "mongodb/catalog.h"
#include "mongoid/doc_id.h"

namespace ferrolt::migrate {
namespace {

constexpr int64_t kDefaultWriteBatch = 500;
constexpr base::Duration kClaimRetryDelay = std::chrono::seconds(1);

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

  auto claimer = newClaimer(checkpoint::ClaimRole::Owner);
  if (!claimer) return claimer.error();
  rangeClaims claims(*store_, run_id, std::move(*claimer), claimTTL(), log_);
  snapshotWork work(collections, claims, /*helper=*/false);
  if (auto st = copyWithClaims(ctx, ckpt, work); !st) return st;
  log_.Info(
      "ranges copied by this process",
      {{"run_id", run_id}, {"ranges", work.claimed.load()}, {"documents", work.copied.load()}});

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
  // Every range is done and recorded (the phase change flushed first): the
  // claims of every process are spent. A failure leaves only documents that
  // reset clears.
  if (auto st = store_->DeleteClaims(ctx, run_id, ""); !st) {
    log_.Warn("range claims not deleted", {{"run_id", run_id}, {"err", st.error()}});
  }
  log_.Info("snapshot complete; transitioning to streaming", {{"run_id", run_id}});
  return base::OkStatus();
}

base::Status Engine::copyWithClaims(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                                    snapshotWork& work) {
  // A claim found taken over stops the copy: the range is another
  // process's now.
  auto copy = base::WithCancel(ctx);
  auto keeping = base::WithCancel(ctx);
  std::jthread keeper([&, keep_ctx = keeping.ctx, lost = copy.cancel] {
    work.claims.Keep(keep_ctx, clock_, lost);
  });
  base::Status st = copyCollections(copy.ctx, ckpt, work);
  // The last ranges' records are flushed while their claims are still
  // renewed; a claim that lapsed first would let another process copy its
  // range again.
  if (st) {
    if (auto flushed = ckpt.Flush(copy.ctx); !flushed) {
      log_.Warn("flushing the copied ranges failed; the next flush writes them",
                {{"run_id", ckpt.RunID()}, {"err", flushed.error()}});
    }
  }
  keeping.cancel();
  keeper.join();
  if (const auto cause = copy.ctx.Cause(); cause && base::Is(*cause, ErrClaimLost)) {
    return base::Errorf("snapshot: {}", *cause);
  }
  copy.cancel();
  return st;
}

base::Status Engine::copyCollections(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                                     snapshotWork& work) {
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
  const auto workers =
      static_cast<size_t>(std::max<int64_t>(1, cfg_.Snapshot.WorkersPerCollection));
  // A helper never reads a collection not planned yet.
  const bool together = !work.helper && readsWhole();
  for (;;) {
    if (auto st = ctx.Err(); !st) return st;
    std::shared_ptr<snapshotCollection> coll;
    size_t index = 0;
    std::span<const std::string> to_open;
    bool wait = false;
    {
      std::lock_guard lk(work.mu);
      while (!work.open.empty() && !coll) {
        snapshotCollection& front = *work.open.front();
        if (!front.retry.empty()) {
          coll = work.open.front();
          index = front.retry.back();
          front.retry.pop_back();
        } else if (front.cursor < front.plan.Ranges.size()) {
          coll = work.open.front();
          index = front.cursor++;
        } else {
          front.queued = false;
          work.open.pop_front();
        }
      }
      if (!coll) {
        if (work.next < work.collections.size()) {
          // An even share of what is left, so that a few collections still
          // go to as many workers.
          const size_t left = work.collections.size() - work.next;
          const size_t share = (left + workers - 1) / workers;
          const size_t n = together ? std::min(share, work.together) : 1;
          to_open = work.collections.subspan(work.next, n);
          work.next += n;
        } else if (work.waiting > 0 && !work.helper) {
          wait = true;
        } else {
          return ckpt.Err();
        }
      }
    }
    // A store that refuses progress stops the copy before more is done
    // that could not be recorded.
    if (auto st = ckpt.Err(); !st) {
      if (!coll && to_open.empty()) return st;
      return base::Errorf("snapshot collection {}: {}",
                          coll ? coll->plan.Collection : to_open.front(), st.error());
    }
    if (wait) {
      if (auto st = awaitOtherProcesses(ctx, ckpt, work); !st) return st;
      continue;
    }
    if (!to_open.empty()) {
      std::vector<std::optional<wholeRead>> reads = readWholeTogether(ctx, ckpt, work, to_open);
      for (size_t i = 0; i < to_open.size(); ++i) {
        const std::string& name = to_open[i];
        auto opened = runSnapshotForCollection(ctx, ckpt, name, work.helper, std::move(reads[i]));
        if (!opened) return base::Errorf("snapshot collection {}: {}", name, opened.error());
        coll = std::move(*opened);
        std::lock_guard lk(work.mu);
        work.copying.insert(coll);
        work.open.push_back(coll);
      }
    } else if (coll->plan.Ranges[index].State != checkpoint::RangeState::Done) {
      if (auto st = claimAndCopy(ctx, ckpt, work, *coll, index); !st) return st;
    }
    if (auto st = completeIfDone(ctx, ckpt, work, coll); !st) return st;
  }
}

base::Status Engine::claimAndCopy(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                                  snapshotWork& work, snapshotCollection& coll, size_t index) {
  const std::string& name = coll.plan.Collection;
  const int64_t range = coll.plan.Ranges[index].Index;
  // No other process can see a plan not written yet: a collection read
  // whole is copied unclaimed.
  const bool claim = !coll.whole;
  if (claim) {
    auto claimed = claimRange(ctx, ckpt, work, name, range);
    if (!claimed) return base::Errorf("snapshot collection {}: {}", name, claimed.error());
    if (*claimed == checkpoint::ClaimResult::Refused) {
      std::lock_guard lk(work.mu);
      coll.elsewhere.insert(index);
      ++work.waiting;
      return base::OkStatus();
    }
    // A range claimed before may have been copied by a process whose claim
    // lapsed since; its record says so.
    if (*claimed == checkpoint::ClaimResult::Reclaimed) {
      auto stored = store_->LoadRange(ctx, ckpt.RunID(), name, range);
      if (!stored) {
        work.claims.Release(name, range);
        return base::Errorf("snapshot collection {}: {}", name, stored.error());
      }
      if (*stored && (*stored)->State == checkpoint::RangeState::Done) {
        work.claims.Release(name, range);
        adoptRange(ckpt, coll, index, **stored);
        return base::OkStatus();
      }
      // The attempts of the process that gave the range up count too.
      if (*stored) {
        int64_t& attempts = coll.plan.Ranges[index].Attempts;
        attempts = std::max(attempts, (*stored)->Attempts);
      }
    }
  }
  ++work.claimed;
  base::Status st = copyPlannedRange(ctx, ckpt, coll, index);
  if (!st) {
    if (claim) work.claims.Release(name, range);
    return base::Errorf("snapshot collection {}: {}", name, st.error());
  }
  // Held until the done record is flushed: a claim lapsed before would let
  // another process find the range not done and copy it again.
  if (claim) {
    const uint64_t mark = ckpt.FlushMark();
    work.claims.Release(name, range, [&ckpt, mark] { return ckpt.FlushedSince(mark); });
  }
  work.copied += coll.plan.Ranges[index].Copied;
  return base::OkStatus();
}

base::Status Engine::completeIfDone(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                                    snapshotWork& work,
                                    const std::shared_ptr<snapshotCollection>& coll) {
  // done grows once per range, so every worker that sees it full came
  // after the last range; one of them completes the collection.
  if (coll->done.load() != coll->plan.Ranges.size() || coll->completed.exchange(true)) {
    return base::OkStatus();
  }
  {
    std::lock_guard lk(work.mu);
    work.copying.erase(coll);
  }
  // The owner completes the collections; a helper only copies.
  if (work.helper) return base::OkStatus();
  return completeCollection(ctx, ckpt, *coll);
}

base::Result<checkpoint::ClaimResult> Engine::claimRange(const base::Context& ctx,
                                                         checkpoint::Checkpoint& ckpt,
                                                         snapshotWork& work,
                                                         const std::string& collection,
                                                         int64_t index) {
  // The store may refuse a write for a while, as it may refuse a flush: the
  // claim is tried again until the checkpoint writer gives the store up, or
  // for as long as a claim lasts.
  const base::Time give_up = now().Add(claimTTL());
  for (;;) {
    auto claimed = work.claims.Claim(ctx, collection, index);
    if (claimed) return claimed;
    if (auto st = ctx.Err(); !st) return st.error();
    if (now() >= give_up) return base::Errorf("claim range: {}", claimed.error());
    log_.Warn("range claim failed; trying again", {{"run_id", ckpt.RunID()},
                                                   {"collection", collection},
                                                   {"range", index},
                                                   {"err", claimed.error()}});
    if (auto st = clock_.Sleep(ctx, kClaimRetryDelay); !st) return st.error();
    if (auto st = ckpt.Err(); !st) return st.error();
  }
}

void Engine::adoptRange(checkpoint::Checkpoint& ckpt, snapshotCollection& coll, size_t i,
                        const checkpoint::RangeStatus& stored) {
  coll.plan.Ranges[i] = stored;
  ckpt.AdoptRange(coll.plan.Collection, stored);
  coll.tracker.Add(stored.Copied);
  const size_t finished = coll.done.fetch_add(1) + 1;
  coll.ratio->Set(static_cast<double>(finished) / static_cast<double>(coll.plan.Ranges.size()));
}

base::Status Engine::awaitOtherProcesses(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                                         snapshotWork& work) {
  if (auto st = clock_.Sleep(ctx, claimPollInterval()); !st) return st;
  std::unique_lock refreshing(work.refresh_mu, std::try_to_lock);
  if (!refreshing.owns_lock()) return base::OkStatus();  // another worker looks for all
  // Only the ranges waited on are read, so a poll costs the same in a run
  // of ten thousand collections as in a run of one.
  struct waitedRange {
    std::shared_ptr<snapshotCollection> coll;
    size_t i;
    std::optional<checkpoint::RangeStatus> stored;
  };
  std::vector<waitedRange> waited;
  {
    std::lock_guard lk(work.mu);
    for (const auto& coll : work.copying) {
      for (size_t i : coll->elsewhere) waited.push_back({coll, i, std::nullopt});
    }
  }
  for (waitedRange& w : waited) {
    auto stored = store_->LoadRange(ctx, ckpt.RunID(), w.coll->plan.Collection,
                                    w.coll->plan.Ranges[w.i].Index);
    if (!stored) {
      // The checkpoint writer fails the run if the store stays away.
      log_.Warn("reading ranges copied by other processes failed; trying again",
                {{"run_id", ckpt.RunID()}, {"err", stored.error()}});
      return base::OkStatus();
    }
    w.stored = std::move(*stored);
  }
  std::set<std::shared_ptr<snapshotCollection>> settled;
  {
    std::lock_guard lk(work.mu);
    for (waitedRange& w : waited) {
      snapshotCollection& coll = *w.coll;
      coll.elsewhere.erase(w.i);
      --work.waiting;
      if (w.stored && w.stored->State == checkpoint::RangeState::Done) {
        adoptRange(ckpt, coll, w.i, *w.stored);
        if (coll.done.load() == coll.plan.Ranges.size()) settled.insert(w.coll);
        continue;
      }
      // Still copied elsewhere, or its holder died: claiming it again
      // tells which.
      coll.retry.push_back(w.i);
      if (!coll.queued) {
        coll.queued = true;
        work.open.push_back(w.coll);
      }
    }
  }
  for (const auto& coll : settled) {
    if (auto st = completeIfDone(ctx, ckpt, work, coll); !st) return st;
  }
  return base::OkStatus();
}

// Read before anything else of it: a collection of ten documents would
// otherwise cost an estimate, a plan write, a claim and a reader thread,
// which with ten thousand of them is most of the copy. The copy of one read
// whole then records its plan, done, with the next flush; lost before that
// flush, it is planned and copied again on resume. A larger collection pays
// for the look with one short read.
//
// Only where a collection of one write batch would be planned as one range
// anyway: with no minimum of batches per range every collection is cut into
// ranges.
bool Engine::readsWhole() const {
  return cfg_.Snapshot.PartitionStrategy == singlePlan().strategy ||
         cfg_.Snapshot.RangeMinBatches > 0;
}

base::Result<Engine::wholeRead> Engine::readWhole(const base::Context& ctx,
                                                  const std::string& collection) {
  wholeRead out;
  if (!readsWhole()) return out;
  const partitionPlan single = singlePlan();
  const checkpoint::RangeStatus& all = single.ranges.front();
  auto read = src_->ReadWholeRange(ctx, collection, single.strategy, all.Lower, all.Upper,
                                   writeBatchSize());
  if (read) {
    out.whole = std::move(*read);
  } else if (auto st = ctx.Err(); !st) {
    return st.error();
  } else {
    log_.Debug("reading the collection at once failed",
               {{"collection", collection}, {"err", read.error()}});
    out.failure = read.error();
  }
  return out;
}

std::vector<std::optional<Engine::wholeRead>> Engine::readWholeTogether(
    const base::Context& ctx, checkpoint::Checkpoint& ckpt, snapshotWork& work,
    std::span<const std::string> names) {
  std::vector<std::optional<wholeRead>> out(names.size());
  std::vector<std::string> unplanned;
  std::vector<size_t> at;
  for (size_t i = 0; i < names.size(); ++i) {
    if (ckpt.Planned(names[i])) continue;
    unplanned.push_back(names[i]);
    at.push_back(i);
  }
  // One alone is read as always.
  if (unplanned.size() < 2) return out;
  auto read = src_->ReadWholeCollections(ctx, unplanned, writeBatchSize());
  if (!read) {
    if (auto st = ctx.Err(); !st) return out;  // each read alone ends at once
    // Too much for one reply, or a server that cannot read them together:
    // each is read on its own, and later groups are smaller.
    log_.Debug("reading collections together failed; each is read on its own",
               {{"collections", static_cast<int64_t>(unplanned.size())}, {"err", read.error()}});
    std::lock_guard lk(work.mu);
    work.together = std::max<size_t>(1, work.together / 2);
    return out;
  }
  for (size_t j = 0; j < at.size(); ++j) out[at[j]] = wholeRead{std::move((*read)[j]), {}};
  return out;
}

base::Result<std::shared_ptr<Engine::snapshotCollection>> Engine::runSnapshotForCollection(
    const base::Context& ctx, checkpoint::Checkpoint& ckpt, const std::string& collection,
    bool helper, std::optional<wholeRead> read) {
  checkpoint::SnapshotProgress plan;
  std::optional<std::vector<mongodb::Document>> whole;
  std::optional<base::Error> whole_failure;
  bool fresh = true;
  if (auto stored = ckpt.Progress(collection); stored && !stored->Ranges.empty()) {
    plan = std::move(*stored);
    fresh = false;
    // A helper opens the plans again every round; the owner's record says it once.
    log_.Log(helper ? log::Level::Debug : log::Level::Info, "resuming collection snapshot",
             {{"collection", collection},
              {"ranges", static_cast<int64_t>(plan.Ranges.size())},
              {"strategy", plan.Strategy}});
  } else if (helper) {
    return base::Error("not planned yet; only the run's owner plans a collection");
  } else if (auto small =
                 read ? base::Result<wholeRead>(std::move(*read)) : readWhole(ctx, collection);
             !small) {
    return small.error();
  } else if (small->whole) {
    // Read whole: its plan is the one range, and what was read its count.
    plan.Collection = collection;
    partitionPlan single = singlePlan();
    plan.Strategy = std::move(single.strategy);
    plan.RequestedStrategy = cfg_.Snapshot.PartitionStrategy;
    plan.Ranges = std::move(single.ranges);
    plan.TotalDocs = static_cast<int64_t>(small->whole->size());
    plan.StartedAt = now();
    whole = std::move(small->whole);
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
    // The failed read was the first attempt of a collection planned as the
    // one range it read; of a larger one it was only a look.
    if (small->failure && plan.Ranges.size() == 1 && estimate && *estimate <= writeBatchSize()) {
      whole_failure = std::move(small->failure);
    }
    if (auto st = ckpt.PlanSnapshot(ctx, plan); !st) {
      return base::Errorf("persist snapshot plan: {}", st.error());
    }
  }
  if (fresh) {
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
  coll->whole = std::move(whole);
  coll->whole_failure = std::move(whole_failure);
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

  // A plan not written yet is recorded once: done, or with the failed range.
  const bool unrecorded = coll.whole.has_value();
  range.State = checkpoint::RangeState::Inflight;
  ++range.Attempts;
  if (!unrecorded) ckpt.RecordRange(collection, range);

  copyResult copied = copyRange(ctx, ckpt.RunID(), coll, range);
  range.Copied = copied.inserted;
  if (!copied.status) {
    log_.Error(
        "range copy failed",
        {{"collection", collection}, {"range", range.Index}, {"err", copied.status.error()}});
    range.State = checkpoint::RangeState::Failed;
    if (!unrecorded) {
      ckpt.RecordRange(collection, range);
    } else if (auto st = ckpt.PlanSnapshot(ctx, coll.plan); st) {
      coll.whole.reset();  // written now, like any other plan
    } else {
      log_.Warn("the plan of a collection whose copy failed was not written; it is planned again",
                {{"collection", collection}, {"err", st.error()}});
    }
    return copied.status;
  }
  range.State = checkpoint::RangeState::Done;
  if (unrecorded) {
    ckpt.RecordCopiedPlan(coll.plan);
  } else {
    ckpt.RecordRange(collection, range);
  }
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

int64_t Engine::writeBatchSize() const {
  return cfg_.Snapshot.WriteBatchSize < 1 ? kDefaultWriteBatch : cfg_.Snapshot.WriteBatchSize;
}

Engine::copyResult Engine::copyRange(const base::Context& ctx, const std::string& run_id,
                                     snapshotCollection& coll,
                                     const checkpoint::RangeStatus& range) {
  const std::string& collection = coll.plan.Collection;
  const snapshotCounters& counters = *coll.counters;
  const auto batch_size = static_cast<size_t>(writeBatchSize());
  copyResult out;
  if (coll.whole_failure) {
    out.status = base::Errorf("read range: {}", *std::exchange(coll.whole_failure, std::nullopt));
    return out;
  }
  // Destroying the queue cancels its reader and waits for it, on every way
  // out. A collection read whole needs none.
  auto read = base::WithCancel(ctx);
  std::unique_ptr<base::TaskQueue<mongodb::SourceItem>> items;
  std::vector<mongodb::Document> whole;
  if (coll.whole) {
    whole = std::exchange(*coll.whole, {});
  } else {
    items = src_->ReadRange(read.ctx, collection, coll.plan.Strategy, range.Lower, range.Upper);
  }
  size_t taken = 0;
  const auto recv = [&]() -> base::Result<std::optional<mongodb::SourceItem>> {
    if (items) return items->Recv(ctx);
    if (taken == whole.size()) return std::optional<mongodb::SourceItem>();
    return std::optional(mongodb::SourceItem::Of(std::move(whole[taken++])));
  };

  std::vector<tolmen::Document> batch;
  batch.reserve(std::min<size_t>(batch_size, 4096));
  size_t batch_bytes = 0;
  for (;;) {
    auto next = recv();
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
