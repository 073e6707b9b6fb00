/*
 * Keeps one run's checkpoint state in memory and writes the changed parts to the store in batches.
 * Record calls change the values and set dirty marks under mem_.mu; a flush takes the marks, reads
 * the current values, writes them and marks the failed ones again. A background thread flushes on
 * a timer, and phase changes, failure marking and Stop flush too, one at a time under store_mu_.
 * Where both locks are needed store_mu_ comes first, and mem_.mu is not held across a store call,
 * so recording does not wait for the store.
 */
#include "checkpoint/writer.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace ferrolt::checkpoint {
namespace {

// A background flush must not hang the loop behind a stuck store.
constexpr base::Duration kBackgroundFlushTimeout = std::chrono::seconds(30);
// Counts consecutive failures: a good flush starts the count again, a canceled one leaves it as it
// is.
constexpr int kFatalFailures = 5;

}  // namespace

// A zero or negative interval becomes one second. Without a logger the default one is used, and a
// null emitter turns metrics off.
std::unique_ptr<Checkpoint> New(RunWriter& store, base::Duration interval,
                                std::optional<log::Logger> logger, metrics::Emitter* emitter,
                                const State& state, base::Clock& clock) {
  if (interval <= base::Duration::zero()) interval = std::chrono::seconds(1);
  return std::unique_ptr<Checkpoint>(
      new Checkpoint(store, interval, logger.value_or(log::Default()), emitter, state, clock));
}

Checkpoint::Checkpoint(RunWriter& store, base::Duration interval, log::Logger logger,
                       metrics::Emitter* emitter, const State& state, base::Clock& clock)
    : store_(store),
      log_(logger.With({{"run_id", state.RunID}})),
      interval_(interval),
      runID_(state.RunID),
      clock_(clock),
      stop_(base::WithCancel(base::Background())) {
  if (emitter != nullptr) {
    writes_ = emitter->Counter("ferrolt_checkpoint_writes_total");
    flushFailures_ = emitter->Counter("ferrolt_checkpoint_flush_failures_total");
    flushSeconds_ = emitter->Histogram("ferrolt_checkpoint_flush_seconds");
  }
  {
    // The restored values get no dirty marks, so the first flush writes only what is recorded from
    // here on.
    std::lock_guard lk(mem_.mu);
    mem_.phase = state.Phase;
    mem_.t0Token = state.T0Token;
    mem_.streamToken = state.StreamToken;
    for (const auto& [name, progress] : state.Snapshot) {
      mem_.colls.insert_or_assign(name, newCollState(progress));
    }
  }
  // Started last, because the loop may flush at once and needs the memory filled and the metrics
  // set.
  loop_ = std::jthread([this] { loop(); });
}

// Ends the thread but does not flush: records still marked dirty are lost unless Stop ran before.
Checkpoint::~Checkpoint() { halt(); }

// Orders the ranges by Index and maps each Index to its place in the vector. Indexes 4, 2, 4
// become 2, 4, 4 with pos[2] = 0 and pos[4] = 2, so lookups reach the later of the two.
Checkpoint::collState Checkpoint::newCollState(const SnapshotProgress& progress) {
  collState cs{progress, {}};
  // The sort must be stable: it keeps equal indexes in input order, on which the rule below
  // depends.
  std::stable_sort(cs.prog.Ranges.begin(), cs.prog.Ranges.end(),
                   [](const RangeStatus& a, const RangeStatus& b) { return a.Index < b.Index; });
  // With a repeated index the later range wins.
  for (size_t i = 0; i < cs.prog.Ranges.size(); ++i) cs.pos[cs.prog.Ranges[i].Index] = i;
  return cs;
}

void Checkpoint::loop() {
  base::Ticker ticker(clock_, interval_);
  while (ticker.Wait(stop_.ctx)) {
    // Derived from Background and not from stop_.ctx, so stopping the loop does not cancel a flush
    // already under way; halt waits for it.
    auto flush_ctx = base::WithTimeout(base::Background(), kBackgroundFlushTimeout, clock_);
    base::IgnoreError(Flush(flush_ctx.ctx), "noteFlush has accounted for a failed flush");
    flush_ctx.cancel();
  }
}

// May be called repeatedly and from several threads: halt_mu_ lets one caller join, and later ones
// find nothing joinable. The loop thread itself must not call it, as it would join itself.
void Checkpoint::halt() {
  std::lock_guard lk(halt_mu_);
  stop_.cancel();
  if (loop_.joinable()) loop_.join();
}

// The thread is joined first, so this flush is the last one unless a caller asks for more. It also
// retries whatever earlier flushes left marked.
base::Status Checkpoint::Stop(const base::Context& ctx) {
  halt();
  return Flush(ctx);
}

// The thread must end before the marks are dropped, since a flush still running could put its
// failed records back.
void Checkpoint::Abandon() {
  halt();
  discardPending();
}

checkpoint::Phase Checkpoint::Phase() const {
  std::lock_guard lk(mem_.mu);
  return mem_.phase;
}

bson::Raw Checkpoint::ResumeToken() const {
  std::lock_guard lk(mem_.mu);
  // The stream token wins as soon as there is one; until then the run resumes from the T0 token.
  // The result is empty if neither is set.
  return mem_.streamToken.empty() ? mem_.t0Token : mem_.streamToken;
}

std::optional<SnapshotProgress> Checkpoint::Progress(std::string_view collection) const {
  std::lock_guard lk(mem_.mu);
  auto it = mem_.colls.find(collection);
  if (it == mem_.colls.end()) return std::nullopt;
  return it->second.prog;
}

// A collection known without ranges counts as not planned, the same test PlanSnapshot uses to tell
// a first plan from a replacement.
bool Checkpoint::Planned(std::string_view collection) const {
  std::lock_guard lk(mem_.mu);
  auto it = mem_.colls.find(collection);
  return it != mem_.colls.end() && !it->second.prog.Ranges.empty();
}

// Once set, the error stays even if later flushes succeed. The stored object is never replaced, so
// the loaded pointer remains valid without a lock.
base::Status Checkpoint::Err() const {
  if (const base::Error* fatal = fatal_.load(std::memory_order_acquire)) return *fatal;
  return base::OkStatus();
}

// Replaces the whole status of a range that is already planned and marks that index alone. An
// unknown collection or index changes nothing and is only logged, after the lock is released.
void Checkpoint::RecordRange(std::string_view collection, const RangeStatus& status) {
  std::optional<base::Error> dropped;
  {
    std::lock_guard lk(mem_.mu);
    auto coll = mem_.colls.find(collection);
    if (coll == mem_.colls.end()) {
      dropped = ErrCollectionNotInPlan;
    } else if (auto pos = coll->second.pos.find(status.Index); pos == coll->second.pos.end()) {
      dropped = ErrRangeNotInPlan;
    } else {
      coll->second.prog.Ranges[pos->second] = status;
      auto dirty = mem_.dirtyRanges.find(collection);
      if (dirty == mem_.dirtyRanges.end()) {
        dirty =
            mem_.dirtyRanges.emplace(std::string(collection), std::unordered_set<int64_t>{}).first;
      }
      dirty->second.insert(status.Index);
    }
  }
  if (dropped) {
    log_.Error("checkpoint: dropping range record",
               {{"collection", collection}, {"index", status.Index}, {"reason", *dropped}});
  }
}

// Unlike PlanSnapshot this makes no store call: it marks every range and the progress record, and
// the next flush writes them. Marks left from an earlier plan do no harm, because a flush skips
// indexes that are gone.
void Checkpoint::RecordCopiedPlan(const SnapshotProgress& progress) {
  collState cs = newCollState(progress);
  std::lock_guard lk(mem_.mu);
  auto& dirty = mem_.dirtyRanges[progress.Collection];
  for (const RangeStatus& r : cs.prog.Ranges) dirty.insert(r.Index);
  mem_.dirtyColls.insert(progress.Collection);
  mem_.colls.insert_or_assign(progress.Collection, std::move(cs));
}

// Takes over a status without marking it dirty, so this call alone causes no write. If the index
// was already marked, the next flush writes the adopted value. Unknown ranges are ignored.
void Checkpoint::AdoptRange(std::string_view collection, const RangeStatus& status) {
  std::lock_guard lk(mem_.mu);
  auto coll = mem_.colls.find(collection);
  if (coll == mem_.colls.end()) return;
  if (auto pos = coll->second.pos.find(status.Index); pos != coll->second.pos.end()) {
    coll->second.prog.Ranges[pos->second] = status;
  }
}

// The first completion time stays; later calls return early. Only the progress record is marked,
// not the ranges.
void Checkpoint::CompleteCollection(std::string_view collection, base::Time completed_at) {
  std::lock_guard lk(mem_.mu);
  auto coll = mem_.colls.find(collection);
  if (coll == mem_.colls.end() || !coll->second.prog.CompletedAt.IsZero()) return;
  coll->second.prog.CompletedAt = completed_at;
  mem_.dirtyColls.emplace(collection);
}

// With sequences 5, 7, 6 the token of 6 is dropped, and so is a repeated 7. Only the newest token
// is kept between flushes, so those in between may never reach the store.
void Checkpoint::RecordStreamToken(int64_t sequence, bson::Raw token) {
  std::lock_guard lk(mem_.mu);
  // Tokens arrive out of order from parallel writers; the sequence keeps the
  // stored position from ever moving backwards.
  if (token.empty() || sequence <= mem_.tokenSeq) return;
  mem_.streamToken = std::move(token);
  mem_.tokenSeq = sequence;
  mem_.dirtyToken = true;
}

// The store is written first, so after a failure memory still holds the old token.
base::Status Checkpoint::SetT0Token(const base::Context& ctx, const bson::Raw& token) {
  std::lock_guard lk(store_mu_);
  if (auto s = store_.SetT0Token(ctx, runID_, token); !s) return s;
  std::lock_guard mem(mem_.mu);
  mem_.t0Token = token;
  return base::OkStatus();
}

base::Status Checkpoint::PlanSnapshot(const base::Context& ctx, const SnapshotProgress& progress) {
  // A collection planned for the first time has nothing in memory that a
  // flush could be writing meanwhile, so its plan waits neither for flushes
  // nor for the plans of other collections: many small collections are
  // planned side by side. Replacing a plan keeps to the store lock.
  bool replacing = false;
  {
    std::lock_guard mem(mem_.mu);
    const auto it = mem_.colls.find(progress.Collection);
    replacing = it != mem_.colls.end() && !it->second.prog.Ranges.empty();
  }
  std::unique_lock lk(store_mu_, std::defer_lock);
  // Held until adoptPlan is done. Otherwise a flush could run after the store has the new plan but
  // before memory does, and write old range values over it.
  if (replacing) lk.lock();
  if (auto s = store_.PlanSnapshot(ctx, runID_, progress); !s) return s;
  adoptPlan(progress);
  return base::OkStatus();
}

// The order matters: pending records reach the store before the phase that builds on them, and
// memory changes last. A failure at any step leaves the phase in memory unchanged.
base::Status Checkpoint::SetPhase(const base::Context& ctx, checkpoint::Phase target) {
  std::lock_guard lk(store_mu_);
  if (auto s = Transition(Phase(), target); !s) return s;
  if (auto s = flushLocked(ctx); !s) {
    return base::Errorf("flush before phase {}: {}", String(target), s.error());
  }
  if (auto s = store_.SetPhase(ctx, runID_, target); !s) return s;
  setPhase(target);
  return base::OkStatus();
}

// Here a failed flush is only logged, so the failure reason is still written when some records
// cannot be. No transition check is made.
base::Status Checkpoint::MarkFailed(const base::Context& ctx, std::string_view reason) {
  std::lock_guard lk(store_mu_);
  if (auto s = flushLocked(ctx); !s) {
    log_.Warn("checkpoint: flush before marking the run failed", {{"err", s.error()}});
  }
  if (auto s = store_.MarkFailed(ctx, runID_, reason); !s) return s;
  setPhase(checkpoint::Phase::Failed);
  return base::OkStatus();
}

base::Status Checkpoint::Flush(const base::Context& ctx) {
  std::lock_guard lk(store_mu_);
  return flushLocked(ctx);
}

// The caller holds store_mu_. Marks are cleared before the writes, so a record that arrives
// meanwhile is marked afresh and goes out with the next flush too.
base::Status Checkpoint::flushLocked(const base::Context& ctx) {
  const uint64_t number = ++flushStarts_;
  const dirtySet dirty = takeDirty();
  const base::Time started = clock_.Now();
  std::vector<base::Error> errs;
  std::vector<rangeRef> failed_ranges;
  std::vector<std::string> failed_colls;
  bool token_failed = false;
  int64_t written = 0;

  // The values are read after takeDirty, so a record that came in since is
  // written in its newest form.
  std::vector<RunWriter::RangeRecord> ranges;
  // Runs parallel to ranges, as progress_colls does to progress; skipped entries enter neither, so
  // positions match when results are read.
  std::vector<rangeRef> range_refs;
  ranges.reserve(dirty.ranges.size());
  for (const rangeRef& ref : dirty.ranges) {
    auto range = rangeValue(ref);
    if (!range) continue;  // re-planned away since it was marked
    ranges.push_back({ref.coll, std::move(*range)});
    range_refs.push_back(ref);
  }
  std::vector<SnapshotProgress> progress;
  std::vector<std::string> progress_colls;
  for (const std::string& coll : dirty.colls) {
    auto p = progressValue(coll);
    if (!p) continue;
    progress.push_back(std::move(*p));
    progress_colls.push_back(coll);
  }
  if (!ranges.empty() || !progress.empty()) {
    const std::vector<base::Status> results =
        store_.WriteSnapshotRecords(ctx, runID_, ranges, progress);
    // Results come in the order ranges, then progress. With 3 ranges and 2 progress records,
    // results[4] belongs to progress_colls[4 - 3], the second one.
    for (size_t i = 0; i < results.size(); ++i) {
      const base::Status& s = results[i];
      if (s) {
        ++written;
      } else if (i < range_refs.size()) {
        const rangeRef& ref = range_refs[i];
        errs.push_back(base::Errorf("persist range {}[{}]: {}", ref.coll, ref.index, s.error()));
        failed_ranges.push_back(ref);
      } else {
        const std::string& coll = progress_colls[i - range_refs.size()];
        errs.push_back(base::Errorf("persist progress {}: {}", coll, s.error()));
        failed_colls.push_back(coll);
      }
    }
  }
  // Attempted even if records above failed. The token is the one copied by takeDirty, not read
  // again like the ranges.
  if (dirty.token && !dirty.token->empty()) {
    if (auto s = store_.UpdateStreamToken(ctx, runID_, *dirty.token); !s) {
      errs.push_back(base::Errorf("persist stream token: {}", s.error()));
      token_failed = true;
    } else {
      ++written;
    }
  }

  remark(failed_ranges, failed_colls, token_failed);
  // Counts records, not flushes, and includes those that succeeded in a flush that failed in part.
  if (writes_ && written > 0) writes_->Add(static_cast<double>(written));
  // Only flushes that had something to write: the idle ones would hide how
  // the cost of a flush grows.
  if (flushSeconds_ && (written > 0 || !errs.empty())) {
    flushSeconds_->Observe(std::chrono::duration<double>(clock_.Now().Sub(started)).count());
  }
  if (errs.empty()) {
    // Holds the start number of the latest flush without errors, even one with nothing to write.
    // If flush 3 succeeds and 4 fails, it stays 3 until 5 succeeds.
    goodFlushStart_.store(number);
    noteFlush(std::nullopt);
    return base::OkStatus();
  }
  base::Error err = base::Join(std::move(errs));
  noteFlush(err);
  return err;
}

// Runs under store_mu_ through flushLocked. After four failures a canceled flush changes nothing,
// so the next failure is the fifth and sets the fatal error.
void Checkpoint::noteFlush(const std::optional<base::Error>& err) {
  if (!err) {
    failures_ = 0;
    return;
  }
  if (base::Is(*err, base::ErrCanceled)) {
    log_.Warn("checkpoint flush abandoned by caller", {{"err", *err}});
    return;
  }
  ++failures_;
  if (flushFailures_) flushFailures_->Inc();
  log_.Error("checkpoint flush failed", {{"err", *err}, {"consecutive", failures_}});
  if (failures_ >= kFatalFailures && !fatalStorage_) {
    fatalStorage_ = std::make_unique<const base::Error>(base::Errorf(
        "checkpoint store unusable after {} consecutive flush failures: {}", failures_, *err));
    // The release store pairs with the acquire load in Err, so a reader that sees the pointer also
    // sees the finished error.
    fatal_.store(fatalStorage_.get(), std::memory_order_release);
  }
}

// Copies and clears the marks under one lock, so no mark set in between is lost. Sorting gives the
// writes a fixed order, which the hash sets do not.
Checkpoint::dirtySet Checkpoint::takeDirty() {
  dirtySet out;
  std::lock_guard lk(mem_.mu);
  for (auto& [coll, indexes] : mem_.dirtyRanges) {
    for (int64_t index : indexes) out.ranges.push_back(rangeRef{coll, index});
  }
  mem_.dirtyRanges.clear();
  std::sort(out.ranges.begin(), out.ranges.end(), [](const rangeRef& a, const rangeRef& b) {
    return a.coll != b.coll ? a.coll < b.coll : a.index < b.index;
  });
  out.colls.assign(mem_.dirtyColls.begin(), mem_.dirtyColls.end());
  mem_.dirtyColls.clear();
  if (mem_.dirtyToken) {
    out.token = mem_.streamToken;
    mem_.dirtyToken = false;
  }
  return out;
}

std::optional<RangeStatus> Checkpoint::rangeValue(const rangeRef& ref) const {
  std::lock_guard lk(mem_.mu);
  auto coll = mem_.colls.find(ref.coll);
  if (coll == mem_.colls.end()) return std::nullopt;
  auto pos = coll->second.pos.find(ref.index);
  if (pos == coll->second.pos.end()) return std::nullopt;
  return coll->second.prog.Ranges[pos->second];
}

std::optional<SnapshotProgress> Checkpoint::progressValue(const std::string& coll) const {
  std::lock_guard lk(mem_.mu);
  auto it = mem_.colls.find(coll);
  if (it == mem_.colls.end()) return std::nullopt;
  const SnapshotProgress& p = it->second.prog;
  SnapshotProgress record;  // the progress document carries no ranges
  record.Collection = p.Collection;
  record.Strategy = p.Strategy;
  record.RequestedStrategy = p.RequestedStrategy;
  record.TotalDocs = p.TotalDocs;
  record.StartedAt = p.StartedAt;
  record.CompletedAt = p.CompletedAt;
  return record;
}

// Puts back marks, not values: the retry writes whatever is newest by then, including a later
// stream token.
void Checkpoint::remark(const std::vector<rangeRef>& ranges, const std::vector<std::string>& colls,
                        bool token) {
  std::lock_guard lk(mem_.mu);
  for (const rangeRef& ref : ranges) mem_.dirtyRanges[ref.coll].insert(ref.index);
  for (const std::string& coll : colls) mem_.dirtyColls.insert(coll);
  if (token) mem_.dirtyToken = true;
}

void Checkpoint::adoptPlan(const SnapshotProgress& progress) {
  collState cs = newCollState(progress);
  std::lock_guard lk(mem_.mu);
  // Dirty marks stay: the store has just written this very plan.
  mem_.colls.insert_or_assign(progress.Collection, std::move(cs));
}

// Only the marks go; the recorded values remain in memory and readable.
void Checkpoint::discardPending() {
  std::lock_guard lk(mem_.mu);
  mem_.dirtyRanges.clear();
  mem_.dirtyColls.clear();
  mem_.dirtyToken = false;
}

// Both callers hold store_mu_ and have already written the phase to the store.
void Checkpoint::setPhase(checkpoint::Phase phase) {
  std::lock_guard lk(mem_.mu);
  mem_.phase = phase;
}

}  // namespace ferrolt::checkpoint
