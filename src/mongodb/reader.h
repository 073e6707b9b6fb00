// Reader: the program's only reader of the source deployment. It works on
// one database, never writes, and serves the snapshot phase (catalogue,
// range planning, range reads) and the stream phase (change stream).
//
// Thread-safety: every operation may be called concurrently; they share the
// client pool. Queues returned by ReadRange and OpenChangeStream may outlive
// Close: each task keeps what it needs until it ends.
//
// Every command runs under the caller's context: it carries maxTimeMS when
// the context has a deadline, and its connection is given up once the
// context ends (a little after a deadline), which the error then says
// (mongo::CallError). Without a deadline only the URI's socket timeout
// bounds a read that the source never answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_queue.h"
#include "bson/raw.h"
#include "mongodb/change_event.h"
#include "mongodb/document.h"
#include "mongoid/doc_id.h"
#include "mongoid/mongo_id.h"

namespace ferrolt::mongodb {

struct CollectionLease;

// What the reader takes from the source configuration.
struct Options {
  std::string URI{};            // every client setting comes from here
  std::string Database{};       // the one database read
  int64_t CursorBatchSize = 0;  // 0 or less: 1000
};

// Range reads hand over one server batch at a time (up to CursorBatchSize
// documents, and never more bytes than the server puts in one reply), with
// at most one batch waiting in the queue: documents are views into the reply
// that carried them, so a range read holds at most three replies (one being
// read, one waiting, one being received) plus the documents its consumer
// keeps. Handing over fewer documents at once costs a thread wake-up per
// handful of documents, a third of the throughput. Change events cross in
// batches of kStreamHandOffBatch, and whatever has been read crosses before
// the reader waits for the source.
inline constexpr size_t kStreamQueueCapacity = 256;
// Changes the stream reader hands over at once, unless it waits for the
// source first.
inline constexpr size_t kStreamHandOffBatch = 64;

class Reader {
 public:
  // Connects from the URI alone and pings (30 s); on a failed ping the
  // connection is closed again. "mongo connect: %w" / "mongo ping: %w".
  static base::Result<std::unique_ptr<Reader>> New(const base::Context& ctx,
                                                   const Options& options);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Returns once every write the source had acknowledged when it was called
  // is majority-committed, so that a change stream can see it; at once on
  // a server that reports no last write (a standalone, a router).
  // The last write's time (as ChangeEvent::ClusterTime orders it) is
  // returned; 0 when the server reports none.
  base::Result<uint64_t> AwaitMajority(const base::Context& ctx);
  // The replica-set name, "sharded" for a router, else "standalone".
  base::Result<std::string> ClusterID(const base::Context& ctx);
  // Collection names in the server's order, without system collections.
  // Refuses the internal databases admin, local and config.
  base::Result<std::vector<std::string>> ListCollections(const base::Context& ctx);
  // The server's metadata count, not a scan.
  base::Result<int64_t> EstimateCount(const base::Context& ctx, std::string_view collection);
  // The uncompressed size of the collection's documents, in bytes, from the
  // server's statistics.
  base::Result<int64_t> EstimateSize(const base::Context& ctx, std::string_view collection);
  // The document whose _id equals the key's, as the server compares
  // (numbers by value); none when there is no such document.
  base::Result<std::optional<Document>> Get(const base::Context& ctx, std::string_view collection,
                                            const mongoid::DocID& key);
  // A random sample of up to n distinct _id keys (at least 1), of any kind,
  // in no particular order.
  base::Result<std::vector<mongoid::DocID>> SampleKeys(const base::Context& ctx,
                                                       std::string_view collection, int n);
  // Calls each with every document matching filter under the find options
  // (sort, projection, batchSize), until it returns false; one batch in memory.
  [[nodiscard]] base::Status Scan(const base::Context& ctx, std::string_view collection,
                                  const bson::Raw& filter, const bson::Raw& options,
                                  const std::function<bool(std::span<const uint8_t>)>& each);
  // The collection's create options as listCollections gives them; an empty
  // document when it has none or does not exist.
  base::Result<bson::Raw> CollectionOptions(const base::Context& ctx, std::string_view collection);
  // Index definitions ready for createIndexes (v and ns removed).
  base::Result<std::vector<bson::Raw>> ListIndexes(const base::Context& ctx,
                                                   std::string_view collection);
  // Releases the reader's hold on the connection pool; running range reads
  // and streams keep it until they end.
  [[nodiscard]] base::Status Close(const base::Context& ctx);

  // A random sample of up to n _ids (at least 1), in _id order, without repeats.
  base::Result<std::vector<mongoid::MongoID>> SampleIDBoundaries(const base::Context& ctx,
                                                                 std::string_view collection,
                                                                 int n);
  // Smallest and largest _id and up to n - 1 evenly spaced boundaries.
  base::Result<PartitionPlan> PlanPartitions(const base::Context& ctx, std::string_view collection,
                                             int n);
  // Streams the documents of [lower, upper) ("sampled", "ranged"), or of the
  // whole collection ("single", ""), one server batch at a time, with at
  // most one batch waiting in the queue (see above). The last item after a
  // failure or cancellation is the error; the queue then closes.
  std::unique_ptr<base::TaskQueue<SourceItem>> ReadRange(const base::Context& ctx,
                                                         std::string_view collection,
                                                         std::string_view strategy,
                                                         const mongoid::MongoID& lower,
                                                         const mongoid::MongoID& upper);
  // The same documents as ReadRange in one reply, when there are at most
  // max_docs of them; nullopt when there are more (their first reply is read
  // and dropped). One round trip, and no thread, for a small collection.
  base::Result<std::optional<std::vector<Document>>> ReadWholeRange(
      const base::Context& ctx, std::string_view collection, std::string_view strategy,
      const mongoid::MongoID& lower, const mongoid::MongoID& upper, int64_t max_docs);
  // Each of the collections whole, as ReadWholeRange reads one under
  // "single", in one aggregate ($unionWith, MongoDB 4.4 and later) and its
  // one reply: one round trip for them all. Per collection, in the order
  // given, its documents, or nullopt when it holds more than max_docs. A
  // reply that cannot hold them all fails the read, as does a server that
  // cannot run the pipeline.
  base::Result<std::vector<std::optional<std::vector<Document>>>> ReadWholeCollections(
      const base::Context& ctx, std::span<const std::string> collections, int64_t max_docs);

  // The database change stream's position right now, taken without waiting
  // for any event.
  base::Result<bson::Raw> CaptureT0(const base::Context& ctx);
  // The database's changes after token (from now when empty), through a
  // queue of 256; also resume-token-only events when the server's position
  // moves on a quiet database.
  std::unique_ptr<base::TaskQueue<StreamItem>> OpenChangeStream(const base::Context& ctx,
                                                                const bson::Raw& token);

  // The (skip + 1)-th _id in the given direction among those matching
  // filter; an empty MongoID when there is none.
  // The first document of a find with these options (Extended JSON),
  // none when nothing matches.
  base::Result<std::optional<bson::Raw>> findOne(const base::Context& ctx,
                                                 std::string_view collection,
                                                 std::span<const uint8_t> filter,
                                                 std::string_view options);
  base::Result<mongoid::MongoID> edgeID(const base::Context& ctx, std::string_view collection,
                                        const bson::Raw& filter, int direction, int64_t skip);

  // What operations and tasks share (reader_internal.h).
  struct Shared;

 private:
  explicit Reader(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  base::Result<std::shared_ptr<Shared>> shared() const;
  base::Result<CollectionLease> leaseCollection(const base::Context& ctx,
                                                std::string_view name) const;

  mutable std::mutex mu_;
  std::shared_ptr<Shared> shared_;  // guarded by mu_; null once closed
};

}  // namespace ferrolt::mongodb
