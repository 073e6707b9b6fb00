/*
 * Puts the source reader and the destination writer behind the interfaces the engine calls, with
 * one wrapper class for each. A caller hands over the sole pointer to an adapter and gets a shared
 * interface pointer back; from then on a call goes straight to the adapter on the calling thread,
 * and its result or error returns as it is. The wrappers hold no state but that pointer and add no
 * locking or call order of their own. The one choice made here is how a bulk write is spread, for
 * which the engine has separate methods where the writer takes an argument.
 */
#include "wiring/adapters.h"

#include <string>
#include <utility>
#include <vector>

namespace ferrolt::wiring {
namespace {

// Hidden in the unnamed namespace, so asSource is the only way to get one. A pure virtual method
// added to migrate::Source needs its forwarder here, or the class stays abstract and asSource no
// longer compiles.
class readerSource final : public migrate::Source {
 public:
  // r must not be null: the methods dereference it without a check.
  explicit readerSource(std::unique_ptr<mongodb::Reader> r) : r_(std::move(r)) {}

  base::Result<bson::Raw> CaptureT0(const base::Context& ctx) override {
    return r_->CaptureT0(ctx);
  }
  base::Status Close(const base::Context& ctx) override { return r_->Close(ctx); }
  base::Result<std::string> ClusterID(const base::Context& ctx) override {
    return r_->ClusterID(ctx);
  }
  base::Result<uint64_t> AwaitMajority(const base::Context& ctx) override {
    return r_->AwaitMajority(ctx);
  }
  base::Result<int64_t> EstimateCount(const base::Context& ctx,
                                      std::string_view collection) override {
    return r_->EstimateCount(ctx, collection);
  }
  base::Result<int64_t> EstimateSize(const base::Context& ctx,
                                     std::string_view collection) override {
    return r_->EstimateSize(ctx, collection);
  }
  base::Result<std::vector<std::string>> ListCollections(const base::Context& ctx) override {
    return r_->ListCollections(ctx);
  }
  base::Result<std::vector<bson::Raw>> ListIndexes(const base::Context& ctx,
                                                   std::string_view collection) override {
    return r_->ListIndexes(ctx, collection);
  }
  base::Result<std::vector<mongoid::DocID>> SampleKeys(const base::Context& ctx,
                                                       std::string_view collection,
                                                       int n) override {
    return r_->SampleKeys(ctx, collection, n);
  }
  base::Status Scan(const base::Context& ctx, std::string_view collection, const bson::Raw& filter,
                    const bson::Raw& options,
                    const std::function<bool(std::span<const uint8_t>)>& each) override {
    return r_->Scan(ctx, collection, filter, options, each);
  }
  base::Result<bson::Raw> CollectionOptions(const base::Context& ctx,
                                            std::string_view collection) override {
    return r_->CollectionOptions(ctx, collection);
  }
  base::Result<std::optional<mongodb::Document>> Get(const base::Context& ctx,
                                                     std::string_view collection,
                                                     const mongoid::DocID& key) override {
    return r_->Get(ctx, collection, key);
  }
  // The caller becomes the queue's sole owner. The wrapper keeps no track of the queues it has
  // handed out, so Close does nothing about them at this level.
  std::unique_ptr<base::TaskQueue<mongodb::StreamItem>> OpenChangeStream(
      const base::Context& ctx, const bson::Raw& token) override {
    return r_->OpenChangeStream(ctx, token);
  }
  base::Result<mongodb::PartitionPlan> PlanPartitions(const base::Context& ctx,
                                                      std::string_view collection, int n) override {
    return r_->PlanPartitions(ctx, collection, n);
  }
  std::unique_ptr<base::TaskQueue<mongodb::SourceItem>> ReadRange(
      const base::Context& ctx, std::string_view collection, std::string_view strategy,
      const mongoid::MongoID& lower, const mongoid::MongoID& upper) override {
    return r_->ReadRange(ctx, collection, strategy, lower, upper);
  }
  // Three outcomes have to be told apart: an error, a success without a value, and a success with
  // a vector, which may itself be empty. Testing the outer Result alone does not show that there
  // is a vector to read.
  base::Result<std::optional<std::vector<mongodb::Document>>> ReadWholeRange(
      const base::Context& ctx, std::string_view collection, std::string_view strategy,
      const mongoid::MongoID& lower, const mongoid::MongoID& upper, int64_t max_docs) override {
    return r_->ReadWholeRange(ctx, collection, strategy, lower, upper, max_docs);
  }
  base::Result<std::vector<std::optional<std::vector<mongodb::Document>>>> ReadWholeCollections(
      const base::Context& ctx, std::span<const std::string> collections,
      int64_t max_docs) override {
    return r_->ReadWholeCollections(ctx, collections, max_docs);
  }
  base::Result<std::vector<mongoid::MongoID>> SampleIDBoundaries(const base::Context& ctx,
                                                                 std::string_view collection,
                                                                 int n) override {
    return r_->SampleIDBoundaries(ctx, collection, n);
  }

 private:
  // Set once and never reset, not even by Close, so a call made after Close still reaches a live
  // object. The reader is destroyed together with the wrapper.
  const std::unique_ptr<mongodb::Reader> r_;
};

// The source methods name only a collection, as the reader gets its database when it is made. Here
// the database comes with the call or, for inserts and upserts, with the documents.
class writerDestination final : public migrate::Destination {
 public:
  explicit writerDestination(std::unique_ptr<tolmen::Writer> w) : w_(std::move(w)) {}

  base::Status BuildIndexes(const base::Context& ctx, std::string_view database,
                            std::string_view collection,
                            std::span<const bson::Raw> definitions) override {
    return w_->BuildIndexes(ctx, database, collection, definitions);
  }
  // Gives no spread, so the writer's default, Spread::Parallel, applies. A success of the call as
  // a whole says nothing about a single key: the caller has to go through the WriteResults for
  // that.
  base::Result<std::vector<tolmen::WriteResult>> BulkDelete(
      const base::Context& ctx, std::string_view database, std::string_view collection,
      std::span<const mongoid::DocID> keys) override {
    return w_->BulkDelete(ctx, database, collection, keys);
  }
  base::Result<bson::Raw> CollectionOptions(const base::Context& ctx, std::string_view database,
                                            std::string_view collection) override {
    return w_->CollectionOptions(ctx, database, collection);
  }
  base::Result<std::vector<bson::Raw>> ListIndexes(const base::Context& ctx,
                                                   std::string_view database,
                                                   std::string_view collection) override {
    return w_->ListIndexes(ctx, database, collection);
  }
  base::Status DropCollection(const base::Context& ctx, std::string_view database,
                              std::string_view collection) override {
    return w_->DropCollection(ctx, database, collection);
  }
  // from and to have the same type, so the compiler would not notice a swap. As the writer's
  // rename drops an existing target, swapped names would destroy the collection that was meant to
  // be kept.
  base::Status RenameCollection(const base::Context& ctx, std::string_view database,
                                std::string_view from, std::string_view to) override {
    return w_->RenameCollection(ctx, database, from, to);
  }
  base::Status DropIndex(const base::Context& ctx, std::string_view database,
                         std::string_view collection, std::string_view name) override {
    return w_->DropIndex(ctx, database, collection, name);
  }
  base::Status Scan(const base::Context& ctx, std::string_view database,
                    std::string_view collection, const bson::Raw& filter, const bson::Raw& options,
                    const std::function<bool(std::span<const uint8_t>)>& each) override {
    return w_->Scan(ctx, database, collection, filter, options, each);
  }
  base::Result<std::vector<tolmen::WriteResult>> BulkInsert(
      const base::Context& ctx, std::span<const tolmen::Document> docs) override {
    return w_->BulkInsert(ctx, docs);
  }
  // Parallel by default: with a bulk concurrency of 4, one call may have up to 4 chunks in flight.
  base::Result<std::vector<tolmen::WriteResult>> BulkUpsert(
      const base::Context& ctx, std::span<const tolmen::Document> docs) override {
    return w_->BulkUpsert(ctx, docs);
  }
  // Writes the same as BulkUpsert but as one chunk, for callers that are already parallel. Ten
  // such callers ask for ten chunks this way; with BulkUpsert and a bulk concurrency of 4 they
  // could ask for up to forty.
  base::Result<std::vector<tolmen::WriteResult>> BulkUpsertWhole(
      const base::Context& ctx, std::span<const tolmen::Document> docs) override {
    return w_->BulkUpsert(ctx, docs, tolmen::Spread::Whole);
  }
  // The last argument is what sets this apart from BulkDelete. Since that parameter has a default,
  // leaving it out would still compile and silently bring the parallel spread back.
  base::Result<std::vector<tolmen::WriteResult>> BulkDeleteWhole(
      const base::Context& ctx, std::string_view database, std::string_view collection,
      std::span<const mongoid::DocID> keys) override {
    return w_->BulkDelete(ctx, database, collection, keys, tolmen::Spread::Whole);
  }
  base::Status Close(const base::Context& ctx) override { return w_->Close(ctx); }
  // A missing document comes back as an error, so a caller that wants to know whether the key
  // exists must look for ErrNotFound before it treats the error as a failure.
  base::Result<bson::Raw> Get(const base::Context& ctx, std::string_view database,
                              std::string_view collection, const mongoid::DocID& key) override {
    return w_->Get(ctx, database, collection, key);
  }

 private:
  // Its destructor joins the chunk workers, so the thread that drops the last reference to the
  // wrapper may wait there for a chunk still running, even after Close has returned.
  const std::unique_ptr<tolmen::Writer> w_;
};

}  // namespace

// Shared because two holders need the adapter after opening: the dependencies given to the engine
// and the closer kept for the release.
std::shared_ptr<migrate::Source> asSource(std::unique_ptr<mongodb::Reader> reader) {
  return std::make_shared<readerSource>(std::move(reader));
}

std::shared_ptr<migrate::Destination> asDestination(std::unique_ptr<tolmen::Writer> writer) {
  return std::make_shared<writerDestination>(std::move(writer));
}

}  // namespace ferrolt::wiring
