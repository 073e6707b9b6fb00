/*
 * Carries out bulk writes, reads and collection or index commands against MongoDB over a shared
 * connection pool. A bulk call prepares one result per input, refuses malformed entries at once,
 * and hands the rest to the workers as groups or chunks. Each of these takes its own client and
 * writes its failures back to the input positions it covers. Single commands go through
 * readCommand or definitionCommand, which differ in time budget and in how they treat server
 * errors. The pool is the state that operations share with Close: each operation takes its own
 * reference under the mutex, and after Close it gets kClosed instead.
 */
#include "tolmen/writer.h"

#include <bson/bson.h>
#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/strings.h"
#include "bson/doc.h"
#include "bson/element.h"
#include "bson/validate.h"
#include "mongo/collection_ops.h"
#include "mongo/error.h"
#include "tolmen/bson_append.h"
#include "tolmen/chunks.h"
#include "tolmen/client_bulk_write.h"
#include "tolmen/dial.h"
#include "tolmen/insert.h"

namespace ferrolt::tolmen {
namespace {

using namespace std::chrono_literals;

// The starting value of opTimeout_: the whole budget of a Get or a read command, and the fixed
// part of a bulk one. With it, a chunk of 100 upserts gets 30s + 100 * 200ms = 50s.
constexpr base::Duration kOpTimeout = 30s;
constexpr base::Duration kChunkTimePerDoc = 200ms;
constexpr base::Duration kInsertTimePerDoc = 100ms;
// Bounds everything that goes through definitionCommand, so drops and renames get these ten
// minutes too, not just index builds.
constexpr base::Duration kIndexTimeout = 600s;
constexpr uint32_t kConnectionsPerUnit = 16;
// Every operation is bounded by its own deadline (the connections give up a
// little after it), so the pool-wide socket timeout only has to end what has
// no deadline, and must not end earlier what has a long one: it is the
// longest single budget, an index build's, and then some.
constexpr base::Duration kSocketTimeout = kIndexTimeout + 30s;

// Threads that run the chunks of bulk calls: one per unit of bulk
// concurrency, which is how many chunks one call has at most. A call's
// caller runs chunks too, so concurrent callers still get more than one
// chunk going each. The cap keeps an outsized setting from costing
// thousands of idle threads; more would only queue for the cores and the
// connections.
constexpr int64_t kMaxWorkers = 64;

// A setting of 0 or less still gives one worker, and 200 gives 64.
size_t workersFor(int64_t bulk_concurrency) {
  return static_cast<size_t>(std::clamp<int64_t>(bulk_concurrency, 1, kMaxWorkers));
}

const base::Error kClosed("destination writer is closed");

// The context of one operation: the caller's with a deadline when the
// length is positive, else merely cancellable; released when it goes.
class withTimeout {
 public:
  withTimeout(const base::Context& parent, base::Duration d)
      : scope_(d > base::Duration::zero() ? base::WithTimeout(parent, d)
                                          : base::WithCancel(parent)) {}
  // The destructor cancels the scope, so exactly one object may own it.
  withTimeout(const withTimeout&) = delete;
  withTimeout& operator=(const withTimeout&) = delete;
  ~withTimeout() { scope_.cancel(); }

  // The reference is good only as long as this object lives, so the object must be a named local
  // that outlasts the calls using it.
  const base::Context& ctx() const { return scope_.ctx; }

 private:
  base::CancelableContext scope_;
};

// The key's own bytes serve as the query filter, which is why they must be one valid document. The
// result is a view of them, not a copy, so key has to outlive every use of the filter.
base::Result<std::span<const uint8_t>> idFilter(const mongoid::DocID& key) {
  if (auto st = bson::Validate(key.Span()); !st) {
    return base::Errorf("invalid document key: {}", st.error());
  }
  return key.Span();
}

// Result i belongs to input i for the whole call. The vector has its full size from the start, so
// tasks running in parallel can write to different elements without it ever being reallocated.
std::vector<WriteResult> resultsFor(size_t n, auto keyOf) {
  std::vector<WriteResult> results(n);
  for (size_t i = 0; i < n; ++i) results[i].Key = keyOf(i);
  return results;
}

// Not retryable, because the same bytes would be refused again.
void refuse(WriteResult& r, base::Error err) {
  r.Err = std::move(err);
  r.Retryable = false;
}

// The first top-level "name" that holds a string.
std::string indexName(std::span<const uint8_t> definition) {
  // Used for error texts, also for definitions that failed validation, so it has to cope with
  // bytes that cannot be read and then falls back to "(unnamed)".
  auto it = bson::Begin(definition);
  while (it && bson_iter_next(&*it)) {
    if (bson::Key(*it) == "name" && BSON_ITER_HOLDS_UTF8(&*it)) {
      return std::string(bson::Utf8(*it));
    }
  }
  return "(unnamed)";
}

// The documents of a cursor reply's first batch (borrowing reply), for
// commands whose whole answer fits it.
base::Result<std::vector<std::span<const uint8_t>>> firstBatch(std::span<const uint8_t> reply,
                                                               std::string_view command) {
  auto cursor = bson::Find(reply, "cursor");
  if (!cursor || !BSON_ITER_HOLDS_DOCUMENT(&*cursor)) {
    return base::Errorf("{} reply has no cursor", command);
  }
  auto batch = bson::Find(bson::Embedded(*cursor), "firstBatch");
  if (!batch || !BSON_ITER_HOLDS_ARRAY(&*batch)) {
    return base::Errorf("{} reply has no first batch", command);
  }
  std::vector<std::span<const uint8_t>> docs;
  auto it = bson::Begin(bson::Embedded(*batch));
  while (it && bson_iter_next(&*it)) {
    // An element that is not a document is passed over without an error.
    if (BSON_ITER_HOLDS_DOCUMENT(&*it)) docs.push_back(bson::Embedded(*it));
  }
  return docs;
}

}  // namespace

uint32_t poolSizeFor(int64_t bulk_concurrency) {
  // The largest unit count whose product still fits in 32 bits: 268435455 * 16 = 4294967280. A
  // concurrency of 4 gives 64 connections, and 0 or a negative one gives 16.
  constexpr int64_t kMaxUnits = std::numeric_limits<uint32_t>::max() / kConnectionsPerUnit;
  return kConnectionsPerUnit *
         static_cast<uint32_t>(std::clamp<int64_t>(bulk_concurrency, 1, kMaxUnits));
}

base::Result<std::unique_ptr<Writer>> Writer::New(const base::Context& ctx,
                                                  const config::DestinationConfig& cfg) {
  auto pool = Dial(ctx, cfg.URI, cfg.Username, cfg.Password, poolSizeFor(cfg.BulkConcurrency),
                   kSocketTimeout);
  // Returning here means that no worker exists yet when the dial has failed, as the constructor is
  // what creates them.
  if (!pool) return pool.error();
  return std::unique_ptr<Writer>(new Writer(std::move(*pool), cfg.BulkConcurrency));
}

// bulkConcurrency_ keeps the setting as given, since planChunks receives it later; only the worker
// count is clamped here.
Writer::Writer(std::unique_ptr<mongo::Pool> pool, int64_t bulk_concurrency)
    : bulkConcurrency_(bulk_concurrency),
      opTimeout_(kOpTimeout),
      pool_(std::move(pool)),
      workers_(workersFor(bulk_concurrency)) {}

Writer::~Writer() = default;

base::Result<std::shared_ptr<mongo::Pool>> Writer::pool() const {
  std::lock_guard lk(mu_);
  if (!pool_) return kClosed;
  // Returns a second reference, so the lock is held just for the copy and the pool stays alive for
  // the operation even if Close runs meanwhile.
  return pool_;
}

base::Status Writer::Close(const base::Context& /*ctx*/) {
  // Declared outside the locked block so that the reference is dropped after mu_ is free. Dropping
  // the last one closes connections, which would otherwise hold up every caller of pool().
  std::shared_ptr<mongo::Pool> released;
  {
    std::lock_guard lk(mu_);
    // Moving leaves pool_ null, which is what pool() reads as closed. A second Close finds it null
    // and releases nothing.
    released = std::move(pool_);
  }
  // The pool, and every connection, closes here unless an operation still
  // holds it; then when the last one ends.
  // Calls from now on run their chunks on their callers, and fail at once.
  workers_.Stop();
  return base::OkStatus();
}

base::Result<std::vector<WriteResult>> Writer::BulkInsert(const base::Context& ctx,
                                                          std::span<const Document> docs) {
  auto results = resultsFor(docs.size(), [&](size_t i) { return docs[i].Key; });
  const std::vector<insertBatch> groups = groupForInsert(docs, results);
  // No groups means that docs was empty or every document was refused; the results already say
  // which.
  if (groups.empty()) return results;
  // An input position is in one group at most, so the tasks touch separate results and need no
  // lock. They borrow ctx, groups and results, which relies on Run returning only after the last
  // task has ended.
  workers_.Run(groups.size(), [&](size_t i) { insertOne(ctx, groups[i], results); });
  return results;
}

// Returns nothing: a failure at any step ends up in the group's results, and success leaves them
// as they were prepared.
void Writer::insertOne(const base::Context& ctx, const insertBatch& group,
                       std::vector<WriteResult>& results) {
  // The budget grows with the group: 500 bodies get 30s + 500 * 100ms = 80s at the default
  // opTimeout_. It also covers getting a client, since Pop takes the same context.
  const withTimeout op(ctx,
                       opTimeout_ + kInsertTimePerDoc * static_cast<int64_t>(group.bodies.size()));
  // The order of these locals matters. They are destroyed in reverse, so the client goes first,
  // then the pool reference, and the context is cancelled last.
  auto pool = this->pool();
  if (!pool) return failChunk(pool.error(), group.resultIdx, results);
  auto client = (*pool)->Pop(op.ctx());
  if (!client) return failChunk(client.error(), group.resultIdx, results);
  if (auto st = insertGroup(op.ctx(), *client, group); !st) {
    resolveInsertError(st.error(), group, results);
  }
}

base::Result<std::vector<WriteResult>> Writer::BulkUpsert(const base::Context& ctx,
                                                          std::span<const Document> docs,
                                                          Spread spread) {
  auto results = resultsFor(docs.size(), [&](size_t i) { return docs[i].Key; });
  std::vector<WriteModel> models;
  // positions[m] is the input index of models[m], and the two grow together. If input 1 of 0, 1, 2
  // is refused, positions is {0, 2}, and a failure of model 1 is reported on input 2.
  std::vector<size_t> positions;
  models.reserve(docs.size());
  positions.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    const Document& doc = docs[i];
    auto filter = idFilter(doc.Key);
    if (!filter) {
      refuse(results[i], filter.error());
      continue;
    }
    // Checked per document, so a malformed body costs only its own result and the others are still
    // sent.
    if (auto st = bson::Validate(doc.BSON.bytes()); !st) {
      refuse(results[i], base::Errorf("invalid document body: {}", st.error()));
      continue;
    }
    models.push_back(WriteModel{WriteModel::Kind::ReplaceOne, doc.Database, doc.Collection, *filter,
                                doc.BSON.bytes()});
    positions.push_back(i);
  }
  runBulkWrite(ctx, models, positions, spread, results);
  return results;
}

// Works like BulkUpsert, except that all keys share one namespace and a model has no body.
// Repeated keys are not merged; each gets its own model and result.
base::Result<std::vector<WriteResult>> Writer::BulkDelete(const base::Context& ctx,
                                                          std::string_view database,
                                                          std::string_view collection,
                                                          std::span<const mongoid::DocID> keys,
                                                          Spread spread) {
  auto results = resultsFor(keys.size(), [&](size_t i) { return keys[i]; });
  std::vector<WriteModel> models;
  std::vector<size_t> positions;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto filter = idFilter(keys[i]);
    if (!filter) {
      refuse(results[i], filter.error());
      continue;
    }
    models.push_back(WriteModel{WriteModel::Kind::DeleteOne, database, collection, *filter, {}});
    positions.push_back(i);
  }
  runBulkWrite(ctx, models, positions, spread, results);
  return results;
}

void Writer::runBulkWrite(const base::Context& ctx, std::span<const WriteModel> models,
                          std::span<const size_t> positions, Spread spread,
                          std::vector<WriteResult>& results) {
  // Every input was refused, or there was none, so there is nothing to plan chunks for.
  if (models.empty()) return;
  // Spread::Whole makes the chunk as large as the input, which keeps all models together in one
  // request instead of spreading them over the workers.
  const size_t chunk =
      spread == Spread::Whole ? models.size() : planChunks(models.size(), bulkConcurrency_);
  const auto ranges = chunkRanges(models.size(), chunk);
  workers_.Run(ranges.size(), [&](size_t i) {
    // The end is exclusive: a range of {100, 200} covers models 100 to 199. Both spans are cut
    // alike, so entry 5 of that chunk is model 105 and its position is still entry 5 beside it.
    const auto [start, end] = ranges[i];
    bulkWriteChunk(ctx, models.subspan(start, end - start), positions.subspan(start, end - start),
                   results);
  });
}

// The counterpart of insertOne for upserts and deletes, with twice the time per document. Errors
// are numbered within the chunk, and positions leads from there to the caller's results.
void Writer::bulkWriteChunk(const base::Context& ctx, std::span<const WriteModel> models,
                            std::span<const size_t> positions, std::vector<WriteResult>& results) {
  const withTimeout op(ctx, opTimeout_ + kChunkTimePerDoc * static_cast<int64_t>(models.size()));
  auto pool = this->pool();
  if (!pool) return failChunk(pool.error(), positions, results);
  auto client = (*pool)->Pop(op.ctx());
  if (!client) return failChunk(client.error(), positions, results);
  if (auto st = clientBulkWrite(op.ctx(), *client, models); !st) {
    resolveChunkError(st.error(), positions, results);
  }
}

base::Result<bson::Raw> Writer::Get(const base::Context& ctx, std::string_view database,
                                    std::string_view collection, const mongoid::DocID& key) {
  auto filter = idFilter(key);
  if (!filter) return filter.error();
  // Adds the namespace to failures of the pool, the client and the query. An invalid key and
  // ErrNotFound are returned without it, so the latter reaches the caller unchanged.
  auto failed = [&](const base::Error& err) {
    return base::Errorf("tolmen get {}.{}: {}", database, collection, err);
  };
  const withTimeout op(ctx, opTimeout_);
  auto pool = this->pool();
  if (!pool) return failed(pool.error());
  auto client = (*pool)->Pop(op.ctx());
  if (!client) return failed(client.error());

  const bson::Borrowed query(*filter);
  // A single batch lets the server close the cursor with its first reply, so none is left open
  // after the one document.
  auto found = mongo::Find(op.ctx(), *client, {database, collection}, query.get(),
                           {.limit = 1, .single_batch = true});
  if (!found) return failed(found.error());
  if (found->empty()) return ErrNotFound;
  return std::move(found->front());
}

base::Result<bson::Raw> Writer::CollectionOptions(const base::Context& ctx,
                                                  std::string_view database,
                                                  std::string_view collection) {
  bson::Doc cmd;
  bson_t filter;
  BSON_APPEND_INT32(cmd.get(), "listCollections", 1);
  // filter is a child being written inside cmd; it must be ended before cmd is used or appended to
  // again.
  BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "filter", &filter);
  bson_append_utf8(&filter, "name", -1, collection.data(), static_cast<int>(collection.size()));
  bson_append_document_end(cmd.get(), &filter);
  auto reply = readCommand(ctx, database, cmd);
  if (!reply) return reply.error();
  // One collection's entry fits the first batch.
  auto batch = firstBatch(reply->bytes(), "listCollections");
  if (!batch) return batch.error();
  for (std::span<const uint8_t> entry : *batch) {
    if (auto o = bson::Find(entry, "options"); o && BSON_ITER_HOLDS_DOCUMENT(&*o)) {
      // Copied because the batch only borrows from reply, which is gone once this method returns.
      return bson::Raw::Copy(bson::Embedded(*o));
    }
  }
  // Reached both when no such collection exists and when its entry has no options document; the
  // caller gets an empty document either way and cannot tell them apart.
  return bson::Doc().ToRaw();
}

base::Result<std::vector<bson::Raw>> Writer::ListIndexes(const base::Context& ctx,
                                                         std::string_view database,
                                                         std::string_view collection) {
  bson::Doc cmd;
  if (!bson_append_utf8(cmd.get(), "listIndexes", -1, collection.data(),
                        static_cast<int>(collection.size()))) {
    return base::Error("listIndexes command cannot be encoded");
  }
  auto reply = readCommand(ctx, database, cmd);
  if (!reply) {
    constexpr int32_t kNamespaceNotFound = 26;
    // A collection that does not exist simply has no indexes, so this one server error becomes an
    // empty list.
    if (mongo::IsServerError(reply.error(), kNamespaceNotFound)) return std::vector<bson::Raw>{};
    return reply.error();
  }
  // Index lists fit one batch: a collection holds at most 64 indexes.
  auto batch = firstBatch(reply->bytes(), "listIndexes");
  if (!batch) return batch.error();
  std::vector<bson::Raw> out;
  // The definitions point into reply, so each is copied to outlive it.
  for (std::span<const uint8_t> def : *batch) out.push_back(bson::Raw::Copy(def));
  return out;
}

base::Status Writer::DropCollection(const base::Context& ctx, std::string_view database,
                                    std::string_view collection) {
  bson::Doc cmd;
  if (!bson_append_utf8(cmd.get(), "drop", -1, collection.data(),
                        static_cast<int>(collection.size()))) {
    return base::Error("drop command cannot be encoded");
  }
  constexpr int32_t kNamespaceNotFound = 26;
  auto st = definitionCommand(ctx, database, cmd, kNamespaceNotFound, ErrNotFound);
  // Dropping a collection that is already gone counts as success, so the call can be repeated.
  // This depends on definitionCommand putting the sentinel into the error it returns.
  if (!st && base::Is(st.error(), ErrNotFound)) return base::OkStatus();
  return st;
}

// Unlike DropCollection, a source that does not exist is reported, as ErrNotFound. An existing
// target is replaced, because dropTarget is set.
base::Status Writer::RenameCollection(const base::Context& ctx, std::string_view database,
                                      std::string_view from, std::string_view to) {
  const std::string from_ns = fmt::format("{}.{}", database, from);
  const std::string to_ns = fmt::format("{}.{}", database, to);
  bson::Doc cmd;
  if (!bson_append_utf8(cmd.get(), "renameCollection", -1, from_ns.data(),
                        static_cast<int>(from_ns.size())) ||
      !bson_append_utf8(cmd.get(), "to", -1, to_ns.data(), static_cast<int>(to_ns.size())) ||
      !BSON_APPEND_BOOL(cmd.get(), "dropTarget", true)) {
    return base::Error("renameCollection command cannot be encoded");
  }
  constexpr int32_t kNamespaceNotFound = 26;
  // The server accepts renameCollection only on the admin database, which is why both names are
  // given as full namespaces.
  return definitionCommand(ctx, "admin", cmd, kNamespaceNotFound, ErrNotFound);
}

base::Status Writer::DropIndex(const base::Context& ctx, std::string_view database,
                               std::string_view collection, std::string_view name) {
  bson::Doc cmd;
  if (!bson_append_utf8(cmd.get(), "dropIndexes", -1, collection.data(),
                        static_cast<int>(collection.size())) ||
      !bson_append_utf8(cmd.get(), "index", -1, name.data(), static_cast<int>(name.size()))) {
    return base::Error("dropIndexes command cannot be encoded");
  }
  constexpr int32_t kIndexNotFound = 27;
  // Only code 27 turns into ErrIndexNotFound; if the collection itself does not exist, the
  // server's error comes back as it is.
  return definitionCommand(ctx, database, cmd, kIndexNotFound, ErrIndexNotFound);
}

base::Result<bson::Raw> Writer::readCommand(const base::Context& ctx, std::string_view database,
                                            const bson::Doc& cmd) {
  const withTimeout op(ctx, opTimeout_);
  auto pool = this->pool();
  if (!pool) return pool.error();
  auto client = (*pool)->Pop(op.ctx());
  if (!client) return client.error();
  return client->RunCommand(op.ctx(), database, cmd.get());
}

// Runs a command whose reply body is of no interest and gives one expected server code a meaning:
// a failure with that code is wrapped with sentinel, so callers can test for it with base::Is, and
// any other failure is returned unchanged.
base::Status Writer::definitionCommand(const base::Context& ctx, std::string_view database,
                                       const bson::Doc& cmd, int32_t code,
                                       const base::Error& sentinel) {
  const withTimeout op(ctx, kIndexTimeout);
  auto pool = this->pool();
  if (!pool) return pool.error();
  auto client = (*pool)->Pop(op.ctx());
  if (!client) return client.error();
  auto reply = client->RunWriteCommand(op.ctx(), database, cmd.get());
  if (!reply) {
    if (mongo::IsServerError(reply.error(), code)) {
      return base::Errorf("{}: {}", sentinel, reply.error());
    }
    return reply.error();
  }
  return base::OkStatus();
}

// Sets no deadline of its own, as a scan may take any length of time; only the caller's ctx bounds
// it. It keeps one client out of the pool until the last document has been handled.
base::Status Writer::Scan(const base::Context& ctx, std::string_view database,
                          std::string_view collection, const bson::Raw& filter,
                          const bson::Raw& options,
                          const std::function<bool(std::span<const uint8_t>)>& each) {
  auto pool = this->pool();
  if (!pool) return pool.error();
  auto client = (*pool)->Pop(ctx);
  if (!client) return client.error();
  const bson::Borrowed query(filter);
  const bson::Borrowed opts(options);
  return mongo::Each(ctx, *client, {database, collection}, query.get(), opts.get(), each);
}

base::Status Writer::BuildIndexes(const base::Context& ctx, std::string_view database,
                                  std::string_view collection,
                                  std::span<const bson::Raw> definitions) {
  const std::string coll(collection);
  // Sends one command per definition, so a failed build does not take the others with it. Each has
  // its own budget: three definitions may take up to 3 * 600s unless ctx ends first.
  auto createIndex = [&](const bson::Raw& definition) -> base::Status {
    if (auto st = bson::Validate(definition.bytes()); !st) return st;
    bson::Doc cmd;
    bson_t indexes;
    if (!bson_append_utf8(cmd.get(), "createIndexes", -1, coll.data(),
                          static_cast<int>(coll.size())) ||
        !BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &indexes) ||
        !appendDocument(&indexes, "0", definition.bytes()) ||
        !bson_append_array_end(cmd.get(), &indexes)) {
      return base::Error("createIndexes command cannot be encoded");
    }
    constexpr int32_t kDuplicateKey = 11000;
    // Existing documents that break a new unique index make the build fail with this code, which
    // callers see as ErrDuplicateKey.
    return definitionCommand(ctx, database, cmd, kDuplicateKey, ErrDuplicateKey);
  };

  std::vector<base::Error> failures;
  for (const bson::Raw& definition : definitions) {
    if (auto st = createIndex(definition); !st) {
      // The loop goes on after a failure, and the joined error names each index that could not be
      // built; the others remain in place.
      failures.push_back(
          base::Errorf("index {}: {}", base::Quote(indexName(definition.bytes())), st.error()));
    }
  }
  if (failures.empty()) return base::OkStatus();
  return base::Join(std::move(failures));
}

}  // namespace ferrolt::tolmen
