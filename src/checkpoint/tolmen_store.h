// tolmenStore: the checkpoint Store kept as documents in one collection
// reached through the proxy (document layout in documents.h), with the run
// lease beside them (lease.cc).
//
// Thread-safety: every operation may run concurrently with the others; each
// one takes its own client from the pool. Close makes later operations fail
// with "checkpoint store is closed"; operations already running finish first.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "bson/doc.h"
#include "checkpoint/lease.h"
#include "checkpoint/store.h"
#include "config/config.h"
#include "log/logger.h"
#include "mongo/collection_ops.h"
#include "mongo/pool.h"

namespace ferrolt::checkpoint {

// What a tolmenStore takes from its surroundings; the defaults are the
// process's own (real clock, default logger, the OS random source).
struct StoreDeps {
  base::Clock* clock = nullptr;
  std::optional<log::Logger> logger{};
  RandomSource random{};
};

class tolmenStore final : public Store {
 public:
  // Over a connected pool, the checkpoint database and the collection name
  // (empty: "ferrolt_checkpoints"). Nothing is created here; Init does that.
  tolmenStore(std::unique_ptr<mongo::Pool> pool, std::string database, std::string collection,
              StoreDeps deps = {});
  ~tolmenStore() override;

  const std::string& Database() const { return database_; }
  const std::string& Collection() const { return collection_; }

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
  base::Result<std::optional<Lease>> ReadLease(const base::Context& ctx,
                                               std::string_view run) override;
  // On failure the caller's lease stays as it was.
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
  std::vector<base::Status> WriteSnapshotRecords(
      const base::Context& ctx, std::string_view run, std::span<const RangeRecord> ranges,
      std::span<const SnapshotProgress> progress) override;

 private:
  // A client for one operation, bounded by its context. The pool stays
  // alive until it is released, even across Close.
  struct collHandle {
    std::shared_ptr<mongo::Pool> pool;
    mongo::Client client;
  };
  mongo::Namespace ns() const { return {database_, collection_}; }

  base::Result<collHandle> handle(const base::Context& ctx) const;
  base::Time now() const { return clock_.Now(); }
  // The upsert of a progress document: its fields, and the start time when
  // it is created.
  bson::Doc progressUpdate(std::string_view run, const SnapshotProgress& progress) const;
  // Sets the given run-document fields (keys names them for errors, joined
  // by ","), then last_updated, and raises version by one.
  base::Status mutateMeta(const base::Context& ctx, std::string_view run, std::string_view keys,
                          const bson::Doc& fields);

  const std::string database_;
  const std::string collection_;
  base::Clock& clock_;
  const log::Logger log_;
  const RandomSource random_;

  mutable std::mutex mu_;              // guards only the pointer below
  std::shared_ptr<mongo::Pool> pool_;  // guarded by mu_; null once closed
};

// Connects to the checkpoint database through the proxy (no pool-size limit,
// 30 s operation timeout) and selects the configured collection. Fails with
// "checkpoint-uri required" or "checkpoint-database required" before
// connecting; a connection error is returned unchanged. Creates nothing.
base::Result<std::unique_ptr<tolmenStore>> NewTolmen(const base::Context& ctx,
                                                     const config::CheckpointConfig& cfg,
                                                     StoreDeps deps = {});

}  // namespace ferrolt::checkpoint
