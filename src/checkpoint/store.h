// The checkpoint store: where a run's persisted state lives, and the narrow
// write view the checkpoint writer uses. Also the package's sentinel errors,
// which callers compare by identity with base::Is.
//
// Thread-safety: implementations must allow concurrent calls.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "bson/raw.h"
#include "checkpoint/phase.h"
#include "checkpoint/state.h"

namespace ferrolt::checkpoint {

inline const base::Error ErrNotFound = base::NewSentinel("not found");
inline const base::Error ErrLeaseHeld =
    base::NewSentinel("another ferrolt process holds the run lease");
inline const base::Error ErrInvalidTransition = base::NewSentinel("invalid phase transition");
inline const base::Error ErrCollectionNotInPlan =
    base::NewSentinel("collection is not in the persisted plan");
inline const base::Error ErrRangeNotInPlan =
    base::NewSentinel("range index is not in the persisted plan");

// The writes the buffered checkpoint writer makes; "run" is the run id.
class RunWriter {
 public:
  virtual ~RunWriter() = default;

  // Sets phase failed and stores the reason.
  [[nodiscard]] virtual base::Status MarkFailed(const base::Context& ctx, std::string_view run,
                                                std::string_view reason) = 0;
  // Replaces the collection's persisted plan (ranges and progress).
  [[nodiscard]] virtual base::Status PlanSnapshot(const base::Context& ctx, std::string_view run,
                                                  const SnapshotProgress& progress) = 0;
  [[nodiscard]] virtual base::Status SetPhase(const base::Context& ctx, std::string_view run,
                                              Phase phase) = 0;
  [[nodiscard]] virtual base::Status SetT0Token(const base::Context& ctx, std::string_view run,
                                                const bson::Raw& token) = 0;
  // Writes one range document, creating it if absent.
  [[nodiscard]] virtual base::Status UpdateSnapshotRange(const base::Context& ctx,
                                                         std::string_view run,
                                                         std::string_view collection,
                                                         const RangeStatus& range) = 0;
  [[nodiscard]] virtual base::Status UpdateStreamToken(const base::Context& ctx,
                                                       std::string_view run,
                                                       const bson::Raw& token) = 0;
  // Writes one progress document, creating it if absent; the start time is
  // set only on creation.
  [[nodiscard]] virtual base::Status UpsertSnapshotProgress(const base::Context& ctx,
                                                            std::string_view run,
                                                            const SnapshotProgress& progress) = 0;

  struct RangeRecord {
    std::string_view collection;
    RangeStatus range;
  };
  // Writes range documents and then progress documents as
  // UpdateSnapshotRange and UpsertSnapshotProgress do, in as few calls as
  // the store can; the outcome of each, ranges first, in order. The cost of
  // a flush then grows with the calls it needs, not with its records.
  [[nodiscard]] virtual std::vector<base::Status> WriteSnapshotRecords(
      const base::Context& ctx, std::string_view run, std::span<const RangeRecord> ranges,
      std::span<const SnapshotProgress> progress) {
    std::vector<base::Status> out;
    out.reserve(ranges.size() + progress.size());
    for (const RangeRecord& r : ranges) {
      out.push_back(UpdateSnapshotRange(ctx, run, r.collection, r.range));
    }
    for (const SnapshotProgress& p : progress) out.push_back(UpsertSnapshotProgress(ctx, run, p));
    return out;
  }
};

class Store : public RunWriter {
 public:
  // Claims or takes over the run's lease; ErrLeaseHeld while another
  // unexpired holder has it.
  [[nodiscard]] virtual base::Result<Lease> AcquireLease(const base::Context& ctx,
                                                         std::string_view run,
                                                         std::string_view owner,
                                                         base::Duration ttl) = 0;
  [[nodiscard]] virtual base::Status Close(const base::Context& ctx) = 0;
  // Creates the run document in phase idle; an existing one is left untouched.
  [[nodiscard]] virtual base::Status CreateRun(const base::Context& ctx, std::string_view run,
                                               std::string_view contract_version,
                                               std::string_view source_cluster) = 0;
  // Records (or replaces) one deferred index of the run.
  [[nodiscard]] virtual base::Status DeferIndex(const base::Context& ctx, std::string_view run,
                                                const DeferredIndex& index) = 0;
  // The run's deferred indexes, enforced ones included, by collection and name.
  [[nodiscard]] virtual base::Result<std::vector<DeferredIndex>> ListDeferredIndexes(
      const base::Context& ctx, std::string_view run) = 0;
  // Deletes the run's deferred-index records of one collection.
  [[nodiscard]] virtual base::Status ForgetDeferredIndexes(const base::Context& ctx,
                                                           std::string_view run,
                                                           std::string_view collection) = 0;
  // Records the run's last cut-over.
  [[nodiscard]] virtual base::Status RecordCutover(const base::Context& ctx, std::string_view run,
                                                   const CutoverRecord& record) = 0;
  // The run's last cut-over; none before the first.
  [[nodiscard]] virtual base::Result<std::optional<CutoverRecord>> LoadCutover(
      const base::Context& ctx, std::string_view run) = 0;
  // Removes every document of the run: ranges, their claims, progress,
  // deferred indexes, the cut-over record, the lease, then the run.
  [[nodiscard]] virtual base::Status Delete(const base::Context& ctx, std::string_view run) = 0;
  // Makes sure the checkpoint collection and its lookup index exist.
  [[nodiscard]] virtual base::Status Init(const base::Context& ctx) = 0;
  // Every run, most recently updated first, without snapshot progress.
  [[nodiscard]] virtual base::Result<std::vector<State>> List(const base::Context& ctx) = 0;
  // The run with all its progress and ranges; ErrNotFound without a run document.
  [[nodiscard]] virtual base::Result<State> Load(const base::Context& ctx,
                                                 std::string_view run) = 0;
  // The run's lease as stored, expired or not (its token left out); none
  // when no process holds or held it. Reads only.
  [[nodiscard]] virtual base::Result<std::optional<Lease>> ReadLease(const base::Context& ctx,
                                                                     std::string_view run) = 0;
  // Claims one range of the run's plan for who until ttl from now. Held
  // afterwards unless refused: the claim was absent, expired or already
  // its own, or, for the owner role, made by an earlier holder of the run
  // lease (that process lost the run).
  [[nodiscard]] virtual base::Result<ClaimResult> ClaimRange(const base::Context& ctx,
                                                             std::string_view run,
                                                             std::string_view collection,
                                                             int64_t index, const Claimer& who,
                                                             base::Duration ttl) = 0;
  // The range's stored record; none when it has none.
  [[nodiscard]] virtual base::Result<std::optional<RangeStatus>> LoadRange(
      const base::Context& ctx, std::string_view run, std::string_view collection,
      int64_t index) = 0;
  // Extends to ttl from now the claims of held still made with token; how
  // many it extended (fewer than held when one was taken over).
  [[nodiscard]] virtual base::Result<int64_t> RenewClaims(const base::Context& ctx,
                                                          std::string_view run,
                                                          std::string_view token,
                                                          std::span<const RangeRef> held,
                                                          base::Duration ttl) = 0;
  // The run's range claims as stored, expired or not. Reads only.
  [[nodiscard]] virtual base::Result<std::vector<RangeClaim>> ReadClaims(const base::Context& ctx,
                                                                         std::string_view run) = 0;
  // Deletes the run's claims made with token; every claim of the run when
  // token is empty.
  [[nodiscard]] virtual base::Status DeleteClaims(const base::Context& ctx, std::string_view run,
                                                  std::string_view token) = 0;
  // Deletes the lease if this acquisition still owns it.
  [[nodiscard]] virtual base::Status ReleaseLease(const base::Context& ctx, const Lease& lease) = 0;
  // Extends the expiry if this acquisition still owns the lease; ErrLeaseHeld otherwise.
  [[nodiscard]] virtual base::Result<Lease> RenewLease(const base::Context& ctx, const Lease& lease,
                                                       base::Duration ttl) = 0;
};

}  // namespace ferrolt::checkpoint
