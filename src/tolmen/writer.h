// Writer: the destination writer, a MongoDB client of the morrant-tolmen
// proxy. Bulk inserts for the snapshot, bulk replace-with-upsert and bulk
// delete for the change replay, a read by key for verify, index creation.
//
// Bulk calls never fail as a whole: they give one WriteResult per input
// document, in input order, with the failures and their retry verdicts on
// the documents they concern. Documents refused before anything is sent are
// not retryable.
//
// Thread-safety: every operation may run concurrently with the others; the
// connection pool and the chunk workers are shared. A bulk call's chunks (or
// insert groups) run on the writer's own workers and on the calling thread,
// which takes the chunks no free worker has taken: a call never waits for a
// busy worker, so concurrent callers cannot starve or deadlock one another.
// Close may come while operations run: they end on the connections they
// hold, later calls fail.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/worker_pool.h"
#include "bson/doc.h"
#include "bson/raw.h"
#include "config/config.h"
#include "mongo/pool.h"
#include "mongoid/doc_id.h"
#include "tolmen/document.h"
#include "tolmen/errors.h"

namespace ferrolt::tolmen {

struct WriteModel;
struct insertBatch;

// Connections for a bulk concurrency: 16 per unit, at least 16.
uint32_t poolSizeFor(int64_t bulk_concurrency);

// How a bulk call may be spread over the writer's chunk workers.
enum class Spread {
  // Up to bulk-concurrency chunks in parallel: for a caller that makes one
  // call at a time.
  Parallel,
  // One chunk (still cut to the server's command limits): for a caller that
  // already runs many calls side by side, where more chunks would only add
  // commands for the destination to parse and no parallelism.
  Whole,
};

class Writer {
 public:
  // Dials the destination (URI, username, password) with poolSizeFor(bulk
  // concurrency) connections and a socket timeout above every operation's
  // own budget: each operation is bounded by its deadline.
  static base::Result<std::unique_ptr<Writer>> New(const base::Context& ctx,
                                                   const config::DestinationConfig& cfg);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  // Unordered insert-many per (database, collection), the groups in
  // parallel; a body whose _id exists already is reported Duplicate.
  base::Result<std::vector<WriteResult>> BulkInsert(const base::Context& ctx,
                                                    std::span<const Document> docs);
  // Replaces each document by its key, inserting it when absent, through the
  // client-level bulkWrite command, in chunks as spread says.
  base::Result<std::vector<WriteResult>> BulkUpsert(const base::Context& ctx,
                                                    std::span<const Document> docs,
                                                    Spread spread = Spread::Parallel);
  // Deletes the document of each key in one namespace, as BulkUpsert runs.
  base::Result<std::vector<WriteResult>> BulkDelete(const base::Context& ctx,
                                                    std::string_view database,
                                                    std::string_view collection,
                                                    std::span<const mongoid::DocID> keys,
                                                    Spread spread = Spread::Parallel);
  // The raw bytes of the document with the key; ErrNotFound when none,
  // "tolmen get %s.%s: %w" on failure.
  base::Result<bson::Raw> Get(const base::Context& ctx, std::string_view database,
                              std::string_view collection, const mongoid::DocID& key);
  // Creates each index definition (as listed by the source, v and ns
  // already removed) with its own createIndexes command, going on after a
  // failure; the failures come back joined, each as "index %q: %w".
  [[nodiscard]] base::Status BuildIndexes(const base::Context& ctx, std::string_view database,
                                          std::string_view collection,
                                          std::span<const bson::Raw> definitions);
  // The collection's create options as listCollections gives them; an
  // empty document when it has none or does not exist.
  base::Result<bson::Raw> CollectionOptions(const base::Context& ctx, std::string_view database,
                                            std::string_view collection);
  // The collection's index definitions as the destination lists them; none
  // when the collection does not exist.
  base::Result<std::vector<bson::Raw>> ListIndexes(const base::Context& ctx,
                                                   std::string_view database,
                                                   std::string_view collection);
  // drop of a collection; 26 NamespaceNotFound counts as done.
  [[nodiscard]] base::Status DropCollection(const base::Context& ctx, std::string_view database,
                                            std::string_view collection);
  // renameCollection of database.from to database.to with dropTarget.
  [[nodiscard]] base::Status RenameCollection(const base::Context& ctx, std::string_view database,
                                              std::string_view from, std::string_view to);
  // dropIndexes of one index by name; the server's error (27 IndexNotFound
  // when there is none) is returned as is.
  [[nodiscard]] base::Status DropIndex(const base::Context& ctx, std::string_view database,
                                       std::string_view collection, std::string_view name);
  // Calls each with every document matching filter, with the find options
  // given (sort, projection), until it returns false; one batch in memory.
  [[nodiscard]] base::Status Scan(const base::Context& ctx, std::string_view database,
                                  std::string_view collection, const bson::Raw& filter,
                                  const bson::Raw& options,
                                  const std::function<bool(std::span<const uint8_t>)>& each);
  // Disconnects once the running operations are done with their connections,
  // and lets the chunk workers go once their current chunk ends (the
  // destructor joins them). Does not wait for either.
  [[nodiscard]] base::Status Close(const base::Context& ctx);

 private:
  Writer(std::unique_ptr<mongo::Pool> pool, int64_t bulk_concurrency);
  base::Result<std::shared_ptr<mongo::Pool>> pool() const;
  // Runs a command that only reads (listCollections, listIndexes) under the
  // operation budget; the server's reply.
  base::Result<bson::Raw> readCommand(const base::Context& ctx, std::string_view database,
                                      const bson::Doc& cmd);
  // Runs a command that changes a collection's definition (createIndexes,
  // dropIndexes, drop, renameCollection) under the index budget; the
  // server's error of code comes back wrapped in sentinel.
  base::Status definitionCommand(const base::Context& ctx, std::string_view database,
                                 const bson::Doc& cmd, int32_t code, const base::Error& sentinel);
  void runBulkWrite(const base::Context& ctx, std::span<const WriteModel> models,
                    std::span<const size_t> positions, Spread spread,
                    std::vector<WriteResult>& results);
  void bulkWriteChunk(const base::Context& ctx, std::span<const WriteModel> models,
                      std::span<const size_t> positions, std::vector<WriteResult>& results);
  void insertOne(const base::Context& ctx, const insertBatch& group,
                 std::vector<WriteResult>& results);

  const int64_t bulkConcurrency_;  // as configured; treated as at least 1
  const base::Duration opTimeout_;

  mutable std::mutex mu_;
  std::shared_ptr<mongo::Pool> pool_;  // guarded by mu_; null once closed

  // Last, so that its threads are joined before anything they use goes.
  base::WorkerPool workers_;
};

}  // namespace ferrolt::tolmen
