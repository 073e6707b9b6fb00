// What the migration engine needs from the world, as interfaces: the source
// deployment, the destination behind the proxy, the document transformer,
// and the provider that opens them for one operation. Only the composition
// root (src/wiring) names the concrete adapters behind them.
//
// Thread-safety: every implementation allows concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_queue.h"
#include "bson/raw.h"
#include "checkpoint/store.h"
#include "deadletter/store.h"
#include "encoding/write_op.h"
#include "log/logger.h"
#include "metrics/emitter.h"
#include "mongodb/change_event.h"
#include "mongodb/document.h"
#include "mongoid/doc_id.h"
#include "mongoid/mongo_id.h"
#include "tolmen/document.h"

namespace ferrolt::migrate {

// The source deployment, read-only, one database.
class Source {
 public:
  virtual ~Source() = default;

  // A change-stream position for "now".
  [[nodiscard]] virtual base::Result<bson::Raw> CaptureT0(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Status Close(const base::Context& ctx) = 0;
  // Returns once every write the source had acknowledged when called is
  // majority-committed (and so visible to change streams), with the last
  // write's time as ChangeEvent::ClusterTime orders it (0: not reported).
  [[nodiscard]] virtual base::Result<uint64_t> AwaitMajority(const base::Context& ctx) = 0;
  // A stable identity of the source cluster.
  [[nodiscard]] virtual base::Result<std::string> ClusterID(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Result<int64_t> EstimateCount(const base::Context& ctx,
                                                            std::string_view collection) = 0;
  // The uncompressed size of the collection's documents in bytes, as the
  // server's statistics tell it: a planning hint only.
  [[nodiscard]] virtual base::Result<int64_t> EstimateSize(const base::Context& ctx,
                                                           std::string_view collection) = 0;
  [[nodiscard]] virtual base::Result<std::vector<std::string>> ListCollections(
      const base::Context& ctx) = 0;
  // The document whose _id equals the key's, as the source compares _ids;
  // none when it has no such document.
  [[nodiscard]] virtual base::Result<std::optional<mongodb::Document>> Get(
      const base::Context& ctx, std::string_view collection, const mongoid::DocID& key) = 0;
  // Up to n distinct _id keys drawn at random, of any kind.
  [[nodiscard]] virtual base::Result<std::vector<mongoid::DocID>> SampleKeys(
      const base::Context& ctx, std::string_view collection, int n) = 0;
  // Calls each with the documents matching filter under the find options
  // (sort, projection), until it returns false.
  [[nodiscard]] virtual base::Status Scan(
      const base::Context& ctx, std::string_view collection, const bson::Raw& filter,
      const bson::Raw& options, const std::function<bool(std::span<const uint8_t>)>& each) = 0;
  // The collection's create options (collation, validator, capped size).
  [[nodiscard]] virtual base::Result<bson::Raw> CollectionOptions(const base::Context& ctx,
                                                                  std::string_view collection) = 0;
  // Index definitions ready for createIndexes.
  [[nodiscard]] virtual base::Result<std::vector<bson::Raw>> ListIndexes(
      const base::Context& ctx, std::string_view collection) = 0;
  // The database's changes after token; the queue closes when the reader ends,
  // and its last item after a failure is the error.
  [[nodiscard]] virtual std::unique_ptr<base::TaskQueue<mongodb::StreamItem>> OpenChangeStream(
      const base::Context& ctx, const bson::Raw& token) = 0;
  [[nodiscard]] virtual base::Result<mongodb::PartitionPlan> PlanPartitions(
      const base::Context& ctx, std::string_view collection, int n) = 0;
  // The documents of [lower, upper) under a range strategy, of the whole
  // collection under "single"; the last item after a failure is the error.
  [[nodiscard]] virtual std::unique_ptr<base::TaskQueue<mongodb::SourceItem>> ReadRange(
      const base::Context& ctx, std::string_view collection, std::string_view strategy,
      const mongoid::MongoID& lower, const mongoid::MongoID& upper) = 0;
  // The same documents at once, when there are at most max_docs of them;
  // nullopt when there are more.
  [[nodiscard]] virtual base::Result<std::optional<std::vector<mongodb::Document>>> ReadWholeRange(
      const base::Context& ctx, std::string_view collection, std::string_view strategy,
      const mongoid::MongoID& lower, const mongoid::MongoID& upper, int64_t max_docs) = 0;
  // Each of the collections whole at once, in one round trip: per
  // collection, in the order given, its documents, or nullopt when it holds
  // more than max_docs. Fails, reading nothing, when they do not fit in one
  // reply or the server cannot read them together.
  [[nodiscard]] virtual base::Result<std::vector<std::optional<std::vector<mongodb::Document>>>>
  ReadWholeCollections(const base::Context& ctx, std::span<const std::string> collections,
                       int64_t max_docs) = 0;
  [[nodiscard]] virtual base::Result<std::vector<mongoid::MongoID>> SampleIDBoundaries(
      const base::Context& ctx, std::string_view collection, int n) = 0;
};

// The destination behind the proxy. A bulk call that succeeds as a whole
// gives one WriteResult per input, in input order; a call-level error means
// nothing is known about any item.
class Destination {
 public:
  virtual ~Destination() = default;

  [[nodiscard]] virtual base::Status BuildIndexes(const base::Context& ctx,
                                                  std::string_view database,
                                                  std::string_view collection,
                                                  std::span<const bson::Raw> definitions) = 0;
  [[nodiscard]] virtual base::Result<std::vector<tolmen::WriteResult>> BulkDelete(
      const base::Context& ctx, std::string_view database, std::string_view collection,
      std::span<const mongoid::DocID> keys) = 0;
  [[nodiscard]] virtual base::Result<std::vector<tolmen::WriteResult>> BulkInsert(
      const base::Context& ctx, std::span<const tolmen::Document> docs) = 0;
  [[nodiscard]] virtual base::Result<std::vector<tolmen::WriteResult>> BulkUpsert(
      const base::Context& ctx, std::span<const tolmen::Document> docs) = 0;
  // The same writes as BulkUpsert and BulkDelete, for a caller that already
  // runs many calls side by side (the stream's writers): the call is not
  // split into parallel chunks, which would only add commands. A
  // destination without chunks needs no other behaviour.
  [[nodiscard]] virtual base::Result<std::vector<tolmen::WriteResult>> BulkUpsertWhole(
      const base::Context& ctx, std::span<const tolmen::Document> docs) {
    return BulkUpsert(ctx, docs);
  }
  [[nodiscard]] virtual base::Result<std::vector<tolmen::WriteResult>> BulkDeleteWhole(
      const base::Context& ctx, std::string_view database, std::string_view collection,
      std::span<const mongoid::DocID> keys) {
    return BulkDelete(ctx, database, collection, keys);
  }
  [[nodiscard]] virtual base::Status Close(const base::Context& ctx) = 0;
  // The collection's create options; an empty document when it has none.
  [[nodiscard]] virtual base::Result<bson::Raw> CollectionOptions(const base::Context& ctx,
                                                                  std::string_view database,
                                                                  std::string_view collection) = 0;
  // The collection's index definitions; none when it does not exist.
  [[nodiscard]] virtual base::Result<std::vector<bson::Raw>> ListIndexes(
      const base::Context& ctx, std::string_view database, std::string_view collection) = 0;
  // Drops a collection; one that does not exist is no error.
  [[nodiscard]] virtual base::Status DropCollection(const base::Context& ctx,
                                                    std::string_view database,
                                                    std::string_view collection) = 0;
  // Renames a collection of the database, replacing any collection named to.
  [[nodiscard]] virtual base::Status RenameCollection(const base::Context& ctx,
                                                      std::string_view database,
                                                      std::string_view from,
                                                      std::string_view to) = 0;
  // Drops one index by name; the server's error as is (code 27 when there is none).
  [[nodiscard]] virtual base::Status DropIndex(const base::Context& ctx, std::string_view database,
                                               std::string_view collection,
                                               std::string_view name) = 0;
  // Calls each with the documents matching filter, under the find options
  // (sort, projection), until it returns false.
  [[nodiscard]] virtual base::Status Scan(
      const base::Context& ctx, std::string_view database, std::string_view collection,
      const bson::Raw& filter, const bson::Raw& options,
      const std::function<bool(std::span<const uint8_t>)>& each) = 0;
  // The stored bytes of the document with the key; tolmen::ErrNotFound when none.
  [[nodiscard]] virtual base::Result<bson::Raw> Get(const base::Context& ctx,
                                                    std::string_view database,
                                                    std::string_view collection,
                                                    const mongoid::DocID& key) = 0;
};

// Maps source documents and changes to destination writes. A failure for one
// document wraps mongodb::ErrTransformFailed (see isPermanent).
class Transformer {
 public:
  virtual ~Transformer() = default;

  // The version of the mapping this build writes; a run recorded under
  // another one is not resumed.
  virtual std::string ContractVersion() const = 0;
  // (destination database, destination collection) of a source collection.
  virtual std::pair<std::string, std::string> DestinationLocator(
      std::string_view collection) const = 0;
  [[nodiscard]] virtual base::Result<tolmen::Document> Transform(
      const mongodb::Document& doc) const = 0;
  [[nodiscard]] virtual base::Result<encoding::WriteOp> TransformEvent(
      const mongodb::ChangeEvent& event) const = 0;
};

// True exactly when err is a per-document mapping failure, which is
// dead-lettered instead of failing the run.
bool isPermanent(const base::Error& err);

// Releases what one of the provider's operations opened; called exactly once.
using Release = std::function<void()>;

// The adapters of one engine. Owned by the Release that came with them.
struct Deps {
  std::shared_ptr<migrate::Source> Source;
  std::shared_ptr<migrate::Destination> Destination;
  std::shared_ptr<checkpoint::Store> Checkpoint;
  std::shared_ptr<migrate::Transformer> Transformer;
  std::shared_ptr<deadletter::Store> DeadLetter;
  std::shared_ptr<metrics::Emitter> Metrics;
  log::Logger Logger;
};

// What the status report reads.
struct ReportDeps {
  std::shared_ptr<checkpoint::Store> Checkpoint;
  std::shared_ptr<deadletter::Store> DeadLetter;
};

template <class T>
struct Opened {
  T deps;
  migrate::Release release;
};

// Opens exactly the adapters an operation needs. On success the caller owns
// them until it calls the release, on every path; on error nothing is left
// open.
class Provider {
 public:
  virtual ~Provider() = default;
  // The checkpoint store alone: reset.
  [[nodiscard]] virtual base::Result<Opened<std::shared_ptr<checkpoint::Store>>> OpenCheckpoint(
      const base::Context& ctx) = 0;
  // Everything: run, snapshot, stream and verify.
  [[nodiscard]] virtual base::Result<Opened<Deps>> OpenEngine(const base::Context& ctx) = 0;
  // The checkpoint and dead-letter stores: status.
  [[nodiscard]] virtual base::Result<Opened<ReportDeps>> OpenReports(const base::Context& ctx) = 0;
  // The dead-letter store alone: listing and resolving dead letters.
  [[nodiscard]] virtual base::Result<Opened<std::shared_ptr<deadletter::Store>>> OpenDeadLetters(
      const base::Context& ctx) = 0;
  // Source, destination, transformer and dead-letter store, without the
  // checkpoint store or a metrics endpoint (Metrics is a no-op): re-applying
  // dead letters beside a running run.
  [[nodiscard]] virtual base::Result<Opened<Deps>> OpenRepair(const base::Context& ctx) = 0;
};

}  // namespace ferrolt::migrate
