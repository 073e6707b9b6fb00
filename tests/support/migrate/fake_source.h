// FakeSource: the source deployment in memory, for the engine's tests.
//
// Collections hold raw documents in _id order as MongoDB keeps an _id
// index (id_order.h): int32 5, int64 5 and 5.0 are one _id, so a second of
// them is refused as a duplicate. ReadRange filters exactly as the server
// does with {_id: {$gte: lower, $lt: upper}} under type bracketing, so a
// plan whose bounds span several _id groups loses documents here as it
// would there. PlanPartitions runs the reader's own boundary walk over the
// same order and operators; SampleIDBoundaries picks its sample
// deterministically (below). _ids are decoded as the reader decodes them:
// only string, ObjectId, int32, int64, double and binary are accepted,
// anything else fails with mongodb::ErrUnsupportedType ("%w: _id type %T").
//
// Documents come back in _id order (the server promises no order). A
// collection nobody created reads as empty. Every collection lists the
// default _id index first, then the indexes added to it.
//
// A test can fail calls by rule, act from inside a call, hold calls until
// released and read the log of calls (call_gate.h); make chosen range reads
// fail after some documents; and feed the change stream.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "bson/raw.h"
#include "migrate/deps.h"
#include "mongodb/change_event.h"
#include "mongodb/document.h"
#include "mongoid/mongo_id.h"
#include "support/checkpoint/call_gate.h"
#include "support/migrate/id_order.h"

namespace ferrolt::migrate {

enum class SourceOp {
  AwaitMajority,
  CaptureT0,
  Close,
  ClusterID,
  EstimateCount,
  EstimateSize,
  Get,
  ListCollections,
  ListIndexes,
  OpenChangeStream,
  PlanPartitions,
  ReadRange,
  ReadWholeCollections,
  SampleIDBoundaries,
  SampleKeys,
  Scan,
  CollectionOptions,
};

struct SourceCall {
  SourceOp op;
  std::string collection{};
  std::string strategy{};  // ReadRange
  mongoid::DocID key{};    // Get
  mongoid::MongoID lower{};
  mongoid::MongoID upper{};
  int n = 0;           // PlanPartitions, SampleIDBoundaries; ReadRange at once: its most
  bson::Raw token{};   // OpenChangeStream
  bson::Raw filter{};  // Scan
  std::vector<std::string> collections{};  // ReadWholeCollections, whose n is max_docs
  bool ok = false;                         // how the call ended
};

// A range read that fails: the read of collection whose lower bound is
// Equal to lower hands over `after` documents, then the error.
struct ReadFailure {
  std::string collection;
  mongoid::MongoID lower;
  size_t after = 0;
  base::Error err;
  int times = -1;  // reads that fail; -1: every one
};

class FakeSource final : public Source, public checkpoint::CallGate<SourceCall> {
 public:
  using Op = SourceOp;
  using Call = SourceCall;

  // Queue sizes of range reads and of the change stream, as the reader's.
  static constexpr size_t kRangeQueue = 64;
  static constexpr size_t kStreamQueue = 256;

  FakeSource();
  ~FakeSource() override;

  // --- the test's side
  // An empty collection, listed after those already there; nothing when it exists.
  void AddCollection(std::string_view collection);
  // Adds documents, creating the collection when needed. Fails, adding
  // nothing, on a document without _id, an _id outside the order or one
  // already present.
  [[nodiscard]] base::Status Insert(std::string_view collection, std::vector<bson::Raw> docs);
  void AddIndex(std::string_view collection, bson::Raw spec);
  // Removes the document with this key, as a delete on the source would.
  void Remove(std::string_view collection, const mongoid::DocID& key);
  // What EstimateCount (and the boundary walk) sees instead of the true count.
  void SetEstimate(std::string_view collection, int64_t count);
  // What EstimateSize answers instead of the documents' total size.
  void SetEstimatedSize(std::string_view collection, int64_t bytes);
  // What CollectionOptions answers for the collection (an empty document
  // until set).
  void SetOptions(std::string_view collection, bson::Raw options);
  void SetClusterID(std::string id);
  void FailRead(ReadFailure failure);
  // The next change-stream item, read by the streams opened before or after.
  void FeedStream(mongodb::StreamItem item);
  // Ends the change stream: open streams end once they have read what was fed.
  void EndStream();

  // Every document of the collection, in _id order.
  std::vector<bson::Raw> Documents(std::string_view collection) const;
  // Every T0 token handed out, in order.
  std::vector<bson::Raw> T0Tokens() const;

  // --- Source
  base::Result<bson::Raw> CaptureT0(const base::Context& ctx) override;
  base::Status Close(const base::Context& ctx) override;
  base::Result<std::string> ClusterID(const base::Context& ctx) override;
  // Every write is majority-committed at once here.
  base::Result<uint64_t> AwaitMajority(const base::Context& ctx) override;
  base::Result<int64_t> EstimateCount(const base::Context& ctx,
                                      std::string_view collection) override;
  base::Result<int64_t> EstimateSize(const base::Context& ctx,
                                     std::string_view collection) override;
  base::Result<std::vector<std::string>> ListCollections(const base::Context& ctx) override;
  base::Result<std::optional<mongodb::Document>> Get(const base::Context& ctx,
                                                     std::string_view collection,
                                                     const mongoid::DocID& key) override;
  base::Result<std::vector<bson::Raw>> ListIndexes(const base::Context& ctx,
                                                   std::string_view collection) override;
  std::unique_ptr<base::TaskQueue<mongodb::StreamItem>> OpenChangeStream(
      const base::Context& ctx, const bson::Raw& token) override;
  // The boundary walk of the reader: Min and Max, then at most n - 1
  // boundaries, each the (count / n)-th _id above the previous one under
  // $gt (so it stays in Min's group).
  base::Result<mongodb::PartitionPlan> PlanPartitions(const base::Context& ctx,
                                                      std::string_view collection, int n) override;
  std::unique_ptr<base::TaskQueue<mongodb::SourceItem>> ReadRange(
      const base::Context& ctx, std::string_view collection, std::string_view strategy,
      const mongoid::MongoID& lower, const mongoid::MongoID& upper) override;
  // Logged as a ReadRange whose n is max_docs: a read of the same range,
  // failing as a ReadRange of it would, before any document.
  base::Result<std::optional<std::vector<mongodb::Document>>> ReadWholeRange(
      const base::Context& ctx, std::string_view collection, std::string_view strategy,
      const mongoid::MongoID& lower, const mongoid::MongoID& upper, int64_t max_docs) override;
  // Each collection as ReadWholeRange reads it under "single", in one call;
  // fails, reading nothing, when a read failure is planned for one of them
  // (it strikes on the read on its own that follows) or their documents
  // exceed one 16 MiB reply.
  base::Result<std::vector<std::optional<std::vector<mongodb::Document>>>> ReadWholeCollections(
      const base::Context& ctx, std::span<const std::string> collections,
      int64_t max_docs) override;
  // The sample is max(n, 1) documents spread evenly over the _id order, the
  // middles of k equal parts: the documents at positions
  // (2i + 1) * count / 2k for i < k, k = min(max(n, 1), count). Like a
  // random sample it mostly misses the smallest and largest _id (all are
  // taken when n >= count). Ascending, without repeats.
  base::Result<std::vector<mongoid::MongoID>> SampleIDBoundaries(const base::Context& ctx,
                                                                 std::string_view collection,
                                                                 int n) override;
  // The keys SampleIDBoundaries would draw, of any kind, in _id order.
  base::Result<std::vector<mongoid::DocID>> SampleKeys(const base::Context& ctx,
                                                       std::string_view collection, int n) override;
  // The documents in _id order; a filter {_id: {$gte: lower, $lt: upper}}
  // is honoured, other filters and the options are not looked at.
  base::Status Scan(const base::Context& ctx, std::string_view collection, const bson::Raw& filter,
                    const bson::Raw& options,
                    const std::function<bool(std::span<const uint8_t>)>& each) override;
  // Always an empty document.
  base::Result<bson::Raw> CollectionOptions(const base::Context& ctx,
                                            std::string_view collection) override;

 private:
  struct collectionData {
    std::map<OrderedID, bson::Raw> docs;
    std::vector<bson::Raw> indexes;
    std::optional<int64_t> estimate;
    std::optional<int64_t> size;
    std::optional<bson::Raw> options;
  };

  base::Status Do(const base::Context& ctx, Call call, const std::function<base::Status()>& apply);
  // The collection's _ids in order, copied under the lock.
  std::vector<OrderedID> idsOf(std::string_view collection) const;
  int64_t countOf(std::string_view collection) const;
  // The failure of the next read of (collection, lower), used up by this call.
  std::optional<ReadFailure> takeReadFailure(std::string_view collection,
                                             const mongoid::MongoID& lower);
  base::Result<std::vector<bson::Raw>> selectRange(std::string_view collection,
                                                   std::string_view strategy,
                                                   const mongoid::MongoID& lower,
                                                   const mongoid::MongoID& upper) const;

  mutable std::mutex mu_;
  std::vector<std::string> order_;                            // guarded by mu_
  std::map<std::string, collectionData, std::less<>> colls_;  // guarded by mu_
  std::vector<ReadFailure> read_failures_;                    // guarded by mu_
  std::vector<bson::Raw> t0_tokens_;                          // guarded by mu_
  std::string cluster_id_ = "fake-cluster";                   // guarded by mu_
  const std::shared_ptr<base::Chan<mongodb::StreamItem>> stream_;
};

std::string_view String(SourceOp op);

}  // namespace ferrolt::migrate
