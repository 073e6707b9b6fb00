// MemoryStore: the checkpoint Store in memory, for tests of what runs on
// top of it. It keeps the real store's documents, made and read by the same
// encoders and decoders (documents.h): phases by name, range bounds in
// their stored encoding, times to the millisecond, a version that every
// change of the run document raises.
// The lease follows the same rules: it is taken when absent, expired (by
// the injected clock) or after a release; renewed and released only with
// the token of the acquisition that holds it; every acquisition gets a
// fresh token. Errors carry the real store's texts and sentinels.
//
// A test can fail calls by rule, act from inside a call, hold calls until
// released, read the log of calls (call_gate.h), and take the lease over as
// another process would.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "bson/raw.h"
#include "checkpoint/documents.h"
#include "checkpoint/phase.h"
#include "checkpoint/state.h"
#include "checkpoint/store.h"
#include "support/checkpoint/call_gate.h"

namespace ferrolt::checkpoint {

enum class StoreOp {
  AcquireLease,
  ClaimRange,
  DeleteClaims,
  LoadRange,
  ReadClaims,
  RenewClaims,
  Close,
  CreateRun,
  DeferIndex,
  Delete,
  ForgetDeferredIndexes,
  Init,
  List,
  ListDeferredIndexes,
  Load,
  LoadCutover,
  MarkFailed,
  PlanSnapshot,
  ReadLease,
  RecordCutover,
  ReleaseLease,
  RenewLease,
  SetPhase,
  SetT0Token,
  UpdateSnapshotRange,
  UpdateStreamToken,
  UpsertSnapshotProgress,
};

struct StoreCall {
  StoreOp op;
  std::string run{};
  std::string owner{};          // AcquireLease
  Lease lease{};                // RenewLease, ReleaseLease
  base::Duration ttl{};         // AcquireLease, RenewLease
  std::string contract{};       // CreateRun
  std::string cluster{};        // CreateRun
  std::string collection{};     // ranges, plans and progress
  RangeStatus range{};          // UpdateSnapshotRange
  SnapshotProgress progress{};  // PlanSnapshot, UpsertSnapshotProgress
  checkpoint::Phase phase{};    // SetPhase
  bson::Raw token{};            // SetT0Token, UpdateStreamToken
  std::string reason{};         // MarkFailed
  bool ok = false;              // how the call ended
};

class MemoryStore final : public Store, public CallGate<StoreCall> {
 public:
  using Op = StoreOp;
  using Call = StoreCall;

  // Time comes from clock: lease expiry, last_updated, started_at.
  explicit MemoryStore(base::Clock& clock = base::RealClock());

  // The stored lease of a run (its expiry in milliseconds, as stored).
  std::optional<Lease> StoredLease(std::string_view run) const;
  // Another process takes the lease over, expired or not (as one whose
  // clock runs ahead would); the holder's next renewal fails. Not a call.
  Lease TakeOverLease(std::string_view run, std::string_view owner, base::Duration ttl);

  base::Result<Lease> AcquireLease(const base::Context& ctx, std::string_view run,
                                   std::string_view owner, base::Duration ttl) override;
  base::Result<ClaimResult> ClaimRange(const base::Context& ctx, std::string_view run,
                                       std::string_view collection, int64_t index,
                                       const Claimer& who, base::Duration ttl) override;
  base::Result<std::optional<RangeStatus>> LoadRange(const base::Context& ctx, std::string_view run,
                                                     std::string_view collection,
                                                     int64_t index) override;
  base::Result<int64_t> RenewClaims(const base::Context& ctx, std::string_view run,
                                    std::string_view token, std::span<const RangeRef> held,
                                    base::Duration ttl) override;
  base::Status DeleteClaims(const base::Context& ctx, std::string_view run,
                            std::string_view token) override;
  base::Result<std::vector<RangeClaim>> ReadClaims(const base::Context& ctx,
                                                   std::string_view run) override;
  // The run's stored claims, expired or not.
  struct StoredClaim {
    std::string collection;
    int64_t index = 0;
    Claimer who;
    base::Time expires_at;
  };
  std::vector<StoredClaim> StoredClaims(std::string_view run) const;
  base::Status Close(const base::Context& ctx) override;
  base::Status CreateRun(const base::Context& ctx, std::string_view run,
                         std::string_view contract_version,
                         std::string_view source_cluster) override;
  base::Status Delete(const base::Context& ctx, std::string_view run) override;
  base::Status Init(const base::Context& ctx) override;
  base::Result<std::vector<State>> List(const base::Context& ctx) override;
  base::Result<State> Load(const base::Context& ctx, std::string_view run) override;
  base::Status MarkFailed(const base::Context& ctx, std::string_view run,
                          std::string_view reason) override;
  base::Status PlanSnapshot(const base::Context& ctx, std::string_view run,
                            const SnapshotProgress& progress) override;
  base::Result<std::optional<Lease>> ReadLease(const base::Context& ctx,
                                               std::string_view run) override;
  base::Status ReleaseLease(const base::Context& ctx, const Lease& lease) override;
  base::Status DeferIndex(const base::Context& ctx, std::string_view run,
                          const DeferredIndex& index) override;
  base::Result<std::vector<DeferredIndex>> ListDeferredIndexes(const base::Context& ctx,
                                                               std::string_view run) override;
  base::Status ForgetDeferredIndexes(const base::Context& ctx, std::string_view run,
                                     std::string_view collection) override;
  base::Status RecordCutover(const base::Context& ctx, std::string_view run,
                             const CutoverRecord& record) override;
  base::Result<std::optional<CutoverRecord>> LoadCutover(const base::Context& ctx,
                                                         std::string_view run) override;
  base::Result<Lease> RenewLease(const base::Context& ctx, const Lease& lease,
                                 base::Duration ttl) override;
  base::Status SetPhase(const base::Context& ctx, std::string_view run, Phase phase) override;
  base::Status SetT0Token(const base::Context& ctx, std::string_view run,
                          const bson::Raw& token) override;
  base::Status UpdateSnapshotRange(const base::Context& ctx, std::string_view run,
                                   std::string_view collection, const RangeStatus& range) override;
  base::Status UpdateStreamToken(const base::Context& ctx, std::string_view run,
                                 const bson::Raw& token) override;
  base::Status UpsertSnapshotProgress(const base::Context& ctx, std::string_view run,
                                      const SnapshotProgress& progress) override;

 private:
  struct leaseDoc {
    std::string owner{};
    std::string token{};
    base::Time expires_at{};  // milliseconds
  };
  using collID = std::pair<std::string, std::string>;             // run, collection
  using rangeID = std::tuple<std::string, std::string, int64_t>;  // run, collection, index

  base::Status Do(const base::Context& ctx, Call call, const std::function<base::Status()>& apply);
  // Sets the run document's fields through set, then last_updated and the
  // version, as one change; ErrNotFound without a run document.
  base::Status mutateRunLocked(std::string_view run, const std::function<void(runDoc&)>& set);
  // Writes one progress document; the start time only when creating it.
  void upsertProgressLocked(std::string_view run, const SnapshotProgress& progress);
  std::string newToken();
  base::Time now() const;

  base::Clock& clock_;

  mutable std::mutex mu_;
  bool closed_ = false;                                  // guarded by mu_
  uint64_t tokens_ = 0;                                  // guarded by mu_
  std::map<std::string, runDoc, std::less<>> runs_;      // guarded by mu_
  std::map<collID, progressDoc> progress_;               // guarded by mu_
  std::map<rangeID, rangeDocFields> ranges_;             // guarded by mu_
  std::map<std::string, leaseDoc, std::less<>> leases_;  // guarded by mu_
  std::map<rangeID, StoredClaim> claims_;                // guarded by mu_
  // guarded by mu_; by (run, collection, name)
  std::map<std::tuple<std::string, std::string, std::string>, DeferredIndex> indexes_;
  std::map<std::string, CutoverRecord, std::less<>> cutovers_;  // guarded by mu_
};

std::string_view String(StoreOp op);

}  // namespace ferrolt::checkpoint
