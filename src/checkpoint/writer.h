// Checkpoint: the engine's working copy of one run's checkpoint.
//
// Range workers and stream writers record progress into memory at a high
// rate and never wait for the store; a background task writes what changed
// every interval (a flush). Decisions that must be durable before the run
// goes on (the T0 token, a collection's plan, a phase change, marking the
// run failed) are written synchronously. Five consecutive failed flushes
// make Err() return a fatal error, which workers poll and stop on.
//
// Thread-safety: every method may be called from any thread. Two locks,
// always in this order: store_mu_ serialises every store write (flushes and
// the synchronous writes, except the first plan of a collection, which no
// other write touches), then mem_.mu guards the memory state for short
// in-memory work only and is never held across a store call. Records and
// reads take at most mem_.mu; Err() takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "bson/raw.h"
#include "checkpoint/phase.h"
#include "checkpoint/state.h"
#include "checkpoint/store.h"
#include "log/logger.h"
#include "metrics/emitter.h"

namespace ferrolt::checkpoint {

class Checkpoint;

// Builds the writer from the loaded state and starts its background flush
// task. An interval of zero or less means 1 s; without a logger the process
// default is used; without an emitter no metrics are kept. store must
// outlive the writer.
std::unique_ptr<Checkpoint> New(RunWriter& store, base::Duration interval,
                                std::optional<log::Logger> logger, metrics::Emitter* emitter,
                                const State& state, base::Clock& clock = base::RealClock());

class Checkpoint {
 public:
  Checkpoint(const Checkpoint&) = delete;
  Checkpoint& operator=(const Checkpoint&) = delete;
  // Stops the background task without flushing (as Abandon, keeping the marks).
  ~Checkpoint();

  // Stops the background task, waits for it to exit (a flush in progress
  // finishes first), then flushes once with ctx and returns that result.
  [[nodiscard]] base::Status Stop(const base::Context& ctx);
  // Stops the background task, waits for it to exit, then drops every
  // pending change without writing it.
  void Abandon();

  const std::string& RunID() const { return runID_; }
  checkpoint::Phase Phase() const;
  // The stream token when there is one, else the T0 token, else empty.
  bson::Raw ResumeToken() const;
  // A copy of the collection's plan and progress, ranges sorted by index;
  // nullopt for a collection without a plan.
  std::optional<SnapshotProgress> Progress(std::string_view collection) const;
  // Whether the collection has a plan with ranges, without copying it.
  bool Planned(std::string_view collection) const;
  // The fatal error once five consecutive flushes failed; it stays.
  [[nodiscard]] base::Status Err() const;

  // Replaces the range with the same Index in the collection's plan. A
  // record for a collection or index outside the plan is logged and dropped.
  void RecordRange(std::string_view collection, const RangeStatus& status);
  // Takes a range's state as another process of the run stored it: memory
  // only, nothing is written. A record for a collection or index outside the
  // plan is ignored.
  void AdoptRange(std::string_view collection, const RangeStatus& status);
  // The first record of a plan whose copy ran before it was written (a
  // collection read whole at once): the plan, its ranges and its progress
  // are written with the next flush, in one command with the other records.
  // The store may take the progress without the ranges; such a collection
  // is planned again on resume, which copies it again, harmlessly.
  void RecordCopiedPlan(const SnapshotProgress& progress);
  // Sets the collection's completion time unless it is already set.
  void CompleteCollection(std::string_view collection, base::Time completed_at);
  // Accepts a non-empty token whose sequence is above the last accepted one.
  void RecordStreamToken(int64_t sequence, bson::Raw token);

  // Synchronous writes: memory changes only after the store accepted them;
  // store errors are returned unchanged.
  [[nodiscard]] base::Status SetT0Token(const base::Context& ctx, const bson::Raw& token);
  [[nodiscard]] base::Status PlanSnapshot(const base::Context& ctx,
                                          const SnapshotProgress& progress);
  // Checks the transition, flushes, writes the phase, then adopts it.
  [[nodiscard]] base::Status SetPhase(const base::Context& ctx, checkpoint::Phase target);
  // Flushes (a failure is only logged), writes the failure, then sets the
  // phase to failed whatever it was.
  [[nodiscard]] base::Status MarkFailed(const base::Context& ctx, std::string_view reason);
  [[nodiscard]] base::Status Flush(const base::Context& ctx);

  // Tells when what is recorded now has reached the store: take a mark after
  // the records, and FlushedSince(mark) turns true once a flush that started
  // after the mark has written everything it took.
  uint64_t FlushMark() const { return flushStarts_.load(); }
  bool FlushedSince(uint64_t mark) const { return goodFlushStart_.load() > mark; }

 private:
  friend std::unique_ptr<Checkpoint> New(RunWriter& store, base::Duration interval,
                                         std::optional<log::Logger> logger,
                                         metrics::Emitter* emitter, const State& state,
                                         base::Clock& clock);

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using ByName = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  struct rangeRef {
    std::string coll;
    int64_t index;
  };

  // One collection's plan with its ranges sorted by Index, and where each
  // index sits in that list.
  struct collState {
    SnapshotProgress prog;
    std::unordered_map<int64_t, size_t> pos;
  };

  struct dirtySet {
    std::vector<rangeRef> ranges;    // by collection, then index
    std::vector<std::string> colls;  // sorted
    std::optional<bson::Raw> token;  // set when the token was dirty
  };

  struct memState {
    mutable std::mutex mu;
    checkpoint::Phase phase = checkpoint::Phase::Idle;  // guarded by mu
    bson::Raw t0Token;                                  // guarded by mu
    bson::Raw streamToken;                              // guarded by mu
    int64_t tokenSeq = 0;                               // guarded by mu
    ByName<collState> colls;                            // guarded by mu
    ByName<std::unordered_set<int64_t>> dirtyRanges;    // guarded by mu
    std::set<std::string, std::less<>> dirtyColls;      // guarded by mu
    bool dirtyToken = false;                            // guarded by mu
  };

  Checkpoint(RunWriter& store, base::Duration interval, log::Logger logger,
             metrics::Emitter* emitter, const State& state, base::Clock& clock);

  static collState newCollState(const SnapshotProgress& progress);

  void loop();
  void halt();
  base::Status flushLocked(const base::Context& ctx);
  void noteFlush(const std::optional<base::Error>& err);

  dirtySet takeDirty();
  std::optional<RangeStatus> rangeValue(const rangeRef& ref) const;
  std::optional<SnapshotProgress> progressValue(const std::string& coll) const;
  void remark(const std::vector<rangeRef>& ranges, const std::vector<std::string>& colls,
              bool token);
  void adoptPlan(const SnapshotProgress& progress);
  void discardPending();
  void setPhase(checkpoint::Phase phase);

  RunWriter& store_;
  const log::Logger log_;
  const base::Duration interval_;
  const std::string runID_;
  std::shared_ptr<metrics::Counter> writes_;          // may be null
  std::shared_ptr<metrics::Counter> flushFailures_;   // may be null
  std::shared_ptr<metrics::Histogram> flushSeconds_;  // may be null
  base::Clock& clock_;

  std::mutex store_mu_;
  std::atomic<uint64_t> flushStarts_{0};             // flushes begun
  std::atomic<uint64_t> goodFlushStart_{0};          // the number of the last successful one
  int failures_ = 0;                                 // guarded by store_mu_
  std::unique_ptr<const base::Error> fatalStorage_;  // guarded by store_mu_; set once
  std::atomic<const base::Error*> fatal_{nullptr};   // published fatalStorage_

  memState mem_;

  std::mutex halt_mu_;  // serialises halt, so every caller waits for the task's end
  base::CancelableContext stop_;
  std::jthread loop_;  // last: started once everything it uses exists
};

}  // namespace ferrolt::checkpoint
