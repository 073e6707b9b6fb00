// Engine: drives one named run for one Service call. It bootstraps the run's
// persisted state, holds the run lease and keeps it alive, runs the phase
// body the stored phase admits (snapshot, stream) with the buffered
// checkpoint writer, and on every way out flushes (or, after losing the
// lease, abandons) the checkpoint and releases the lease.
//
// The algorithms live one concern per file: engine.cc (bootstrap, withRun,
// the phase gates, marking a run failed, dead letters), lease_heartbeat.cc,
// retry.cc, partition.cc, snapshot.cc (with snapshot_progress.cc), stream_batcher.cc,
// stream_writer.cc, watermark.cc and verify.cc.
//
// Thread-safety: RunPhase runs on the caller's thread; the phases start their
// own tasks. mu_ guards lease_ only and is never held across a store call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/budget.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_queue.h"
#include "checkpoint/state.h"
#include "checkpoint/writer.h"
#include "config/config.h"
#include "deadletter/entry.h"
#include "log/rate_limit.h"
#include "migrate/cutover_report.h"
#include "migrate/deps.h"
#include "migrate/full_verify_report.h"
#include "migrate/partition.h"
#include "migrate/phase.h"
#include "migrate/range_claims.h"
#include "migrate/snapshot_progress.h"
#include "migrate/stream.h"
#include "migrate/verify_report.h"
#include "migrate/watermark.h"
#include "mongodb/document.h"

namespace ferrolt::migrate {

class Engine {
 public:
  // The lease owner is "<host name>:<process id>" (":<pid>" when the host
  // name cannot be read). clock serves every wait, tick and timestamp.
  Engine(config::Config cfg, Deps deps, base::Clock& clock = base::RealClock());
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs the phase asked for inside withRun; an unknown phase fails with
  // ErrUnknownPhase before any I/O.
  [[nodiscard]] base::Status RunPhase(const base::Context& ctx, const Phase& phase,
                                      const std::string& run_id);

  // Samples source documents and compares them byte for byte with the
  // destination (verify.cc). report is filled as far as the pass got, also
  // when it fails.
  [[nodiscard]] base::Status Verify(const base::Context& ctx, const std::string& collection,
                                    int64_t sample_size, VerifyReport& report);

  // Compares every document of the collections in scope (or of collection)
  // on both sides, and their indexes and options (verify_full.cc). With a
  // run id, the run's deferred indexes are told apart. report is filled as
  // far as the pass got, also when it fails.
  [[nodiscard]] base::Status VerifyFull(const base::Context& ctx, const std::string& collection,
                                        const std::string& run_id, FullVerifyReport& report);

  // The cut-over of a run whose application writes have stopped (see
  // cutover.cc); report says what it found, also when it fails.
  [[nodiscard]] base::Status Cutover(const base::Context& ctx, const std::string& run_id,
                                     CutoverReport& report);

  const std::string& owner() const { return owner_; }

 private:
  friend struct engineAccess;  // the package's tests

  struct snapshotCounters {
    std::shared_ptr<metrics::Counter> docs;
    std::shared_ptr<metrics::Counter> duplicates;
    collectionProgress* progress;  // the collection's running count, for its progress records
  };

  using phaseBody =
      std::function<base::Status(const base::Context& run_ctx, checkpoint::Checkpoint& ckpt)>;

  // --- lifecycle (engine.cc)
  base::Status withRun(const base::Context& ctx, const std::string& run_id, const phaseBody& body);
  base::Result<checkpoint::State> bootstrap(const base::Context& ctx, const std::string& run_id);
  base::Status runFull(const base::Context& ctx, checkpoint::Checkpoint& ckpt);
  base::Status runSnapshotPhase(const base::Context& ctx, checkpoint::Checkpoint& ckpt);
  base::Status runStreamPhase(const base::Context& ctx, checkpoint::Checkpoint& ckpt);
  // Stops a stream once it has caught up with the source: a read sent at or
  // after since came back with nothing more, and every change read before
  // it is applied. drained counts the changes of collections in scope read
  // meanwhile.
  struct drainGoal {
    base::Time since;
    // The source's last write when the drain began; a change after it ends
    // the drain before it is applied (on a source that never falls quiet).
    // 0: unknown.
    uint64_t until = 0;
    int64_t drained = 0;
  };
  // Replays the change stream until ctx ends, or, with drain, until it has
  // caught up as the goal says.
  base::Status runStream(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                         drainGoal* drain = nullptr);
  void stopCheckpoint(const base::Context& run_ctx, checkpoint::Checkpoint& ckpt);
  void markFailed(const base::Context& ctx, checkpoint::Checkpoint& ckpt, std::string_view reason);
  void recordDeadLetter(const base::Context& ctx, std::initializer_list<metrics::Tag> tags,
                        deadletter::Entry entry);

  // --- lease heartbeat (lease_heartbeat.cc)
  // The run context and the heartbeat task that may cancel it (with the
  // cause ErrLeaseHeld). stop() cancels both and releases the lease; the
  // task is joined when the heartbeat goes.
  struct heartbeat {
    heartbeat() = default;
    heartbeat(const heartbeat&) = delete;
    heartbeat& operator=(const heartbeat&) = delete;
    ~heartbeat() { cancel_task(); }

    base::Context run_ctx;
    std::function<void()> stop;
    base::Canceler cancel_task;
    std::jthread task;  // last: joined (after cancel_task) before the rest goes
  };
  std::unique_ptr<heartbeat> startLeaseHeartbeat(const base::Context& ctx,
                                                 const std::string& run_id);
  void leaseHeartbeat(const base::Context& hb_ctx, const base::Canceler& cancel_run,
                      const std::string& run_id);
  void releaseLease(const base::Context& ctx);

  // --- retry wrappers (retry.cc)
  struct insertOutcome {
    bool inserted = false;
    bool duplicate = false;
  };
  base::Result<insertOutcome> retryInsertForeverSnapshot(const base::Context& ctx,
                                                         const std::string& run_id,
                                                         const std::string& collection,
                                                         const tolmen::Document& doc);

  base::Status retryUpsertForever(const base::Context& ctx, const std::string& run_id,
                                  const tolmen::Document& doc, std::span<const seqOp* const> group,
                                  watermark& wm);
  base::Status retryDeleteForever(const base::Context& ctx, const std::string& run_id,
                                  const seqOp& op, watermark& wm);

  // --- partition (partition.cc)
  base::Result<partitionPlan> planRanges(const base::Context& ctx, const std::string& collection,
                                         std::optional<int64_t> docs);

  // --- snapshot (snapshot.cc)
  base::Status runSnapshot(const base::Context& ctx, checkpoint::Checkpoint& ckpt);
  struct snapshotCollection;
  struct snapshotWork;
  // copyCollections with the work's claims kept alive meanwhile; fails
  // with ErrClaimLost when another process took one over.
  base::Status copyWithClaims(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                              snapshotWork& work);
  // Every collection of the work copied by one pool of workers; fails with
  // the first error, which stops the others.
  base::Status copyCollections(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                               snapshotWork& work);
  base::Status snapshotWorker(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                              snapshotWork& work);
  // Claims range index and copies it, unless another live process holds
  // it (it then waits on that process) or finished it (it is then adopted).
  base::Status claimAndCopy(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                            snapshotWork& work, snapshotCollection& coll, size_t index);
  // Completes the collection once every range is done, in one worker.
  base::Status completeIfDone(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                              snapshotWork& work, const std::shared_ptr<snapshotCollection>& coll);
  // Claims the range, trying again while the store refuses the claim.
  base::Result<checkpoint::ClaimResult> claimRange(const base::Context& ctx,
                                                   checkpoint::Checkpoint& ckpt, snapshotWork& work,
                                                   const std::string& collection, int64_t index);
  // Takes range i as another process stored it done: counted, not copied.
  void adoptRange(checkpoint::Checkpoint& ckpt, snapshotCollection& coll, size_t i,
                  const checkpoint::RangeStatus& stored);
  // Waits a poll, then reads the ranges other processes hold: takes those
  // they finished, and queues the others to be claimed again.
  base::Status awaitOtherProcesses(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                                   snapshotWork& work);
  // A collection not planned yet, read whole in one reply when it holds at
  // most one write batch (whole unset when it holds more); a failed read
  // is kept, not returned, unless the run is being stopped.
  struct wholeRead {
    std::optional<std::vector<mongodb::Document>> whole;
    std::optional<base::Error> failure;
  };
  // Whether collections not planned yet are read whole before they are
  // planned.
  bool readsWhole() const;
  base::Result<wholeRead> readWhole(const base::Context& ctx, const std::string& collection);
  // The collections not planned yet among names read whole together, in
  // one round trip; an element is unset where a collection is planned
  // already, or where the read together failed (each is then read on its
  // own, and later groups are smaller).
  std::vector<std::optional<wholeRead>> readWholeTogether(const base::Context& ctx,
                                                          checkpoint::Checkpoint& ckpt,
                                                          snapshotWork& work,
                                                          std::span<const std::string> names);
  // The collection's copy in this process: its stored plan, or a new one
  // (never for a helper) persisted before anything is written, except for a
  // collection small enough to be read whole at once (read already when
  // given), whose plan is recorded done by its copy.
  base::Result<std::shared_ptr<snapshotCollection>> runSnapshotForCollection(
      const base::Context& ctx, checkpoint::Checkpoint& ckpt, const std::string& collection,
      bool helper, std::optional<wholeRead> read = std::nullopt);
  base::Duration claimTTL() const;
  // This process as a claimer of ranges, with a fresh token.
  base::Result<checkpoint::Claimer> newClaimer(checkpoint::ClaimRole role) const;
  // How often a process looks for the work of the others of its run.
  base::Duration claimPollInterval() const;

  // --- joining a run's snapshot (join.cc)
  // Copies ranges of the plan of a run another process owns until none is
  // left to claim, without the run lease.
  base::Status runJoin(const base::Context& ctx, const std::string& run_id);
  // ranges and documents count what this process copied.
  base::Status joinRounds(const base::Context& ctx, const std::string& run_id, rangeClaims& claims,
                          const std::string& cluster, int64_t& ranges, int64_t& documents);
  // What both a run's owner and a helper check before they start: the
  // stores ready, and the source's cluster id.
  base::Result<std::string> prepareStores(const base::Context& ctx);
  // Refuses a stored run of another source or contract.
  base::Status checkRunIdentity(const checkpoint::State& state, const std::string& cluster) const;
  // Copies range i unless it is done.
  base::Status copyPlannedRange(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                                snapshotCollection& coll, size_t i);
  base::Status completeCollection(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                                  snapshotCollection& coll);
  // Documents inserted (duplicates included) by this copy, also on error.
  struct copyResult {
    int64_t inserted = 0;
    base::Status status;
  };
  // The most documents a snapshot write batch holds.
  int64_t writeBatchSize() const;
  copyResult copyRange(const base::Context& ctx, const std::string& run_id,
                       snapshotCollection& coll, const checkpoint::RangeStatus& range);
  base::Status flushBatch(const base::Context& ctx, const std::string& run_id,
                          const std::string& collection, std::vector<tolmen::Document>& batch,
                          const snapshotCounters& counters, int64_t& inserted);
  void dlqSnapshot(const base::Context& ctx, const std::string& run_id,
                   const std::string& collection, const base::Error& err,
                   const tolmen::Document& doc, int64_t attempts);
  // The source's secondary indexes on the destination; unique and TTL ones
  // without those options, each recorded as deferred. Fails only when a
  // deferral cannot be recorded.
  base::Status buildIndexes(const base::Context& ctx, const std::string& run_id,
                            std::span<const std::string> collections);
  void warnOnSnapshotPlanDrift(const checkpoint::State& state);

  // --- stream (stream_batcher.cc, stream_writer.cc)
  // The changes' documents, from the batcher's batches to their writes,
  // hold bytes of budget: a burst of large documents waits for earlier ones
  // to be written instead of filling every writer's queue.
  base::Status streamBatcher(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                             base::TaskQueue<mongodb::StreamItem>& changes,
                             std::span<const std::unique_ptr<base::Chan<streamBatch>>> queues,
                             base::Budget& budget, watermark& wm, drainGoal* drain);
  base::Status awaitApplied(const base::Context& ctx, const watermark& wm, int64_t seq,
                            const std::function<void()>& offerAll);
  // A drop or rename of the source, done on the destination (stream_ddl.cc);
  // fails the run (with the reason) when the rename cannot be mirrored.
  base::Status applyDDL(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                        const mongodb::ChangeEvent& change);
  // Sets the stream's lag, pending and applied-time gauges from the
  // watermark until ctx ends.
  void streamGauges(const base::Context& ctx, const std::string& run_id, const watermark& wm);
  base::Status streamWriter(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                            base::Chan<streamBatch>& queue, base::Budget& budget, watermark& wm);
  base::Status applyBatch(const base::Context& ctx, const std::string& run_id,
                          std::span<const seqOp> batch, watermark& wm);
  // A run: upserts, or deletes, of documents that no other change of its
  // batch piece touches with the other kind (see applyBatch).
  base::Status applyUpsertRun(const base::Context& ctx, const std::string& run_id,
                              std::span<const seqOp* const> run, watermark& wm);
  base::Status applyDeleteRun(const base::Context& ctx, const std::string& run_id,
                              std::span<const seqOp* const> run, watermark& wm);
  void dlqUpsert(const base::Context& ctx, const std::string& run_id, const base::Error& err,
                 int64_t attempts, const tolmen::Document& doc);
  void dlqDelete(const base::Context& ctx, const std::string& run_id, const std::string& collection,
                 const base::Error& err, const seqOp& op, int64_t attempts);

  // --- cut-over (cutover.cc)
  base::Status cutover(const base::Context& ctx, checkpoint::Checkpoint& ckpt,
                       CutoverReport& report);
  base::Status enforceIndexes(const base::Context& ctx, const std::string& run_id,
                              std::span<const std::string> collections, CutoverReport& report);
  // Builds the source's definition in place of the relaxed index; on
  // failure the relaxed index is built again and the failure returned.
  base::Status rebuildIndex(const base::Context& ctx, const std::string& database,
                            const std::string& collection, const checkpoint::DeferredIndex& index);
  // Up to 100 key values that two or more destination documents share in
  // the index's key, as Extended JSON.
  base::Result<std::vector<std::string>> duplicateKeys(const base::Context& ctx,
                                                       const std::string& database,
                                                       const std::string& collection,
                                                       const bson::Raw& definition);
  // Whether the source has changes in scope after token, as far as it has
  // any right now.
  base::Result<bool> sourceChangedAfter(const base::Context& ctx, const bson::Raw& token);

  // --- full verify (verify_full.cc)
  // Indexes and options of the collections, the run's deferred indexes told apart.
  base::Status compareDefinitions(const base::Context& ctx,
                                  const std::vector<std::string>& collections,
                                  const std::string& run_id, FullVerifyReport& report);

  base::Time now() const { return clock_.Now(); }

  const config::Config cfg_;
  const std::shared_ptr<Source> src_;
  const std::shared_ptr<Destination> dst_;
  const std::shared_ptr<checkpoint::Store> store_;
  const std::shared_ptr<Transformer> transformer_;
  const std::shared_ptr<deadletter::Store> dlq_;
  const std::shared_ptr<metrics::Emitter> metrics_;
  const log::Logger log_;
  const std::string owner_;
  base::Clock& clock_;
  // The most bytes of change documents between the stream's batcher and
  // their writes: as many full batches as the default writers, one each.
  // Small documents never reach it (16 writers x 6 batches x 200 changes
  // of 2 KiB is 38 MiB).
  size_t streamBytesInFlight_ = size_t{256} << 20;

  std::mutex mu_;
  checkpoint::Lease lease_;  // guarded by mu_; an empty Token means none is held
  // Every dead letter is logged, a flood of them at a readable rate.
  log::RateLimit deadLetterLog_{20, std::chrono::seconds(10)};
};

// "<host name>:<pid>", or ":<pid>" when the host name cannot be read.
std::string leaseOwner();

// What every command that drives a run says of a failed one.
base::Error failedRun(const checkpoint::Checkpoint& ckpt);
base::Error failedRun(std::string_view run_id);

// The first 8 bytes of the bytes' SHA-256 as 16 lowercase hexadecimal digits.
std::string sha(std::span<const uint8_t> bytes);

}  // namespace ferrolt::migrate
