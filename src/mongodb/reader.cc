/*
 * Serves the reads of one MongoDB source database: server facts, catalog entries, single
 * documents, split points and ranges. New connects and pings, then puts the pool, database name
 * and batch size into one Shared. A read takes a reference to Shared under the mutex, leases a
 * client with it, runs a command or a cursor, and gives the client back when its locals go. Close
 * drops the reader's own reference, so reads under way keep the pool open while later ones get
 * kClosed. ReadRange works in the background and reports failures through its queue; the other
 * reads return theirs directly.
 */
#include "mongodb/reader.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "bson/doc.h"
#include "bson/element.h"
#include "log/logger.h"
#include "mongo/batch_cursor.h"
#include "mongo/call_bound.h"
#include "mongo/error.h"
#include "mongo/handles.h"
#include "mongo/pool.h"
#include "mongo/uri.h"
#include "mongodb/catalog.h"
#include "mongodb/decode.h"
#include "mongodb/planning.h"
#include "mongodb/reader_internal.h"

namespace ferrolt::mongodb {
namespace {

using namespace std::chrono_literals;

const base::Error kClosed("source reader is closed");
const base::Error kOptionsTooLarge("command options cannot be encoded");

// The _ids of about n random documents of coll, in _id order when sorted.
// The aggregate is sent with the cursor's first fetch.
base::Result<mongo::Cursor> sampleIDs(const base::Context& ctx, mongoc_collection_t* coll, int n,
                                      bool sorted) {
  // $sample refuses a size that is not positive, so an n of 0 or less asks for one document.
  // Doubled braces are fmt escapes for single ones, and the $numberLong and $numberInt wrappers
  // fix the BSON type of each number. The $sort stage is added after the projection, so the server
  // sorts bare _ids and not whole documents.
  auto pipeline = bson::Doc::FromJSON(fmt::format(
      R"({{"pipeline": [{{"$sample": {{"size": {{"$numberLong": "{}"}}}}}},
                        {{"$project": {{"_id": {{"$numberInt": "1"}}}}}}{}]}})",
      std::max(n, 1), sorted ? R"(, {"$sort": {"_id": {"$numberInt": "1"}}})" : ""));
  if (!pipeline) return pipeline.error();
  bson::Doc opts;
  // Lets the server spill the sort to disk when a large sample passes its memory limit for a
  // stage.
  BSON_APPEND_BOOL(opts.get(), "allowDiskUse", true);
  if (!mongo::AppendMaxTimeMS(opts.get(), ctx)) return kOptionsTooLarge;
  // A bad pipeline or a server failure does not show here: libmongoc keeps it in the cursor, and
  // callers find it through CursorStatus once mongoc_cursor_next returns false.
  return mongo::Cursor(
      mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, pipeline->get(), opts.get(), nullptr));
}

// The server takes the first field of a command document as the command's name, so name has to be
// appended before anything else.
bson::Doc Command(const char* name, int32_t value) {
  bson::Doc cmd;
  BSON_APPEND_INT32(cmd.get(), name, value);
  return cmd;
}

}  // namespace

// Takes a client from the pool and binds it to one collection. The collection handle needs the
// client and the client needs the pool, so the lease carries all three and shared comes in by
// value. A cursor opened on the lease has to be declared after it: locals are destroyed in reverse
// order, and libmongoc wants a cursor gone before its client is given back.
base::Result<CollectionLease> LeaseCollection(const base::Context& ctx,
                                              std::shared_ptr<Reader::Shared> shared,
                                              std::string_view collection) {
  // A context that has already ended fails here, before a client is taken from the pool.
  if (auto st = ctx.Err(); !st) return st.error();
  auto client = shared->pool->Pop(ctx);
  if (!client) return client.error();
  // A string_view need not end in a NUL, and libmongoc expects a C string.
  const std::string name(collection);
  mongo::Collection coll(
      mongoc_client_get_collection(client->get(), shared->database.c_str(), name.c_str()));
  return CollectionLease{std::move(shared), std::move(*client), std::move(coll)};
}

// The counterpart of LeaseCollection for calls on the database itself, such as listing
// collections; the same rules on lifetime and order hold.
base::Result<DatabaseLease> LeaseDatabase(const base::Context& ctx,
                                          std::shared_ptr<Reader::Shared> shared) {
  if (auto st = ctx.Err(); !st) return st.error();
  auto client = shared->pool->Pop(ctx);
  if (!client) return client.error();
  mongo::Database db(mongoc_client_get_database(client->get(), shared->database.c_str()));
  return DatabaseLease{std::move(shared), std::move(*client), std::move(db)};
}

// Fails with kClosed after Close. On success the lease holds its own reference to Shared, so a
// Close that comes later does not pull the pool away from the caller.
base::Result<CollectionLease> Reader::leaseCollection(const base::Context& ctx,
                                                      std::string_view name) const {
  auto s = shared();
  if (!s) return s.error();
  return LeaseCollection(ctx, std::move(*s), name);
}

base::Result<std::unique_ptr<Reader>> Reader::New(const base::Context& ctx,
                                                  const Options& options) {
  auto uri = mongo::Uri::Parse(options.URI);
  if (!uri) return base::Errorf("mongo connect: {}", uri.error());
  auto pool = mongo::Pool::New(*uri);
  if (!pool) return base::Errorf("mongo connect: {}", pool.error());

  {
    // The deadline bounds the wait for a client; the ping itself is bounded
    // by the URI's server selection and socket timeouts.
    auto ping_ctx = base::WithTimeout(ctx, 30s);
    auto client = (*pool)->Pop(ping_ctx.ctx);
    // Collects both ways the check can fail, no client within the deadline or a failed command, so
    // that they leave through the one return below with the same prefix.
    base::Status pinged = client ? base::OkStatus() : base::Status(client.error());
    if (client) {
      const bson::Doc ping = Command("ping", 1);
      auto reply = client->RunCommand(ping_ctx.ctx, "admin", ping.get());
      if (!reply) pinged = reply.error();
    }
    // On failure the client goes back and the pool (every connection) closes.
    if (!pinged) return base::Errorf("mongo ping: {}", pinged.error());
  }

  // Shared is filled in after the ping has succeeded and before a Reader exists. Methods read its
  // fields without the mutex, which guards just the pointer shared_, so the fields must stay
  // unchanged from here on.
  auto shared = std::make_shared<Shared>();
  shared->pool = std::move(*pool);
  shared->database = options.Database;
  shared->batch_size = resolveCursorBatchSize(options.CursorBatchSize);
  return std::unique_ptr<Reader>(new Reader(std::move(shared)));
}

Reader::~Reader() = default;

// Copies the pointer while holding the mutex, so a call racing with Close gets either a full
// reference or kClosed. The caller's copy keeps the pool alive after the lock is released.
base::Result<std::shared_ptr<Reader::Shared>> Reader::shared() const {
  std::lock_guard lk(mu_);
  if (!shared_) return kClosed;
  return shared_;
}

base::Status Reader::Close(const base::Context& /*ctx*/) {
  // Declared outside the locked block on purpose: if this is the last reference, the pool is torn
  // down when the function returns, after mu_ is free, and other callers of shared() do not wait
  // for connections to close. A second Close moves out a null pointer and succeeds too.
  std::shared_ptr<Shared> released;
  {
    std::lock_guard lk(mu_);
    released = std::move(shared_);
  }
  // The pool closes here unless a range read or stream still runs; then it
  // closes when the last of them ends.
  return base::OkStatus();
}

// Asks the server for hello and lets clusterIDFromHello derive the identifier from the reply. The
// client stays leased until the function returns, after the reply has been read.
base::Result<std::string> Reader::ClusterID(const base::Context& ctx) {
  auto s = shared();
  if (!s) return s.error();
  auto client = (*s)->pool->Pop(ctx);
  if (!client) return client.error();
  const bson::Doc hello = Command("hello", 1);
  auto reply = client->RunCommand(ctx, "admin", hello.get());
  if (!reply) return reply.error();
  return clusterIDFromHello(reply->bytes());
}

namespace {

// lastWrite.<which>.ts of a hello reply, as one number ordered as the
// timestamps are; none when the reply has none (a standalone, a router).
std::optional<uint64_t> lastWriteTs(std::span<const uint8_t> hello, const char* which) {
  // Each step checks the type before going deeper, so a reply with a missing or oddly typed field
  // gives nullopt and not an error.
  auto last = bson::Find(hello, "lastWrite");
  if (!last || !BSON_ITER_HOLDS_DOCUMENT(&*last)) return std::nullopt;
  auto op = bson::Find(bson::Embedded(*last), which);
  if (!op || !BSON_ITER_HOLDS_DOCUMENT(&*op)) return std::nullopt;
  auto ts = bson::Find(bson::Embedded(*op), "ts");
  if (!ts || !BSON_ITER_HOLDS_TIMESTAMP(&*ts)) return std::nullopt;
  uint32_t t = 0;
  uint32_t i = 0;
  bson_iter_timestamp(&*ts, &t, &i);
  // Seconds go in the high half and the increment in the low half, so a plain comparison orders by
  // time first. For t = 5 and i = 3 the result is 5 * 4294967296 + 3 = 21474836483.
  // decodeChangeEvent packs clusterTime the same way, which makes the two values comparable.
  return (uint64_t{t} << 32) | i;
}

}  // namespace

// Waits until the writes the server had applied at the first hello are majority committed, and
// returns that position. It polls hello about ten times a second and has no time limit of its own,
// so the wait lasts until the position is reached, a call fails or ctx ends.
base::Result<uint64_t> Reader::AwaitMajority(const base::Context& ctx) {
  auto s = shared();
  if (!s) return s.error();
  const bson::Doc hello = Command("hello", 1);
  std::optional<uint64_t> target;
  for (;;) {
    auto client = (*s)->pool->Pop(ctx);
    if (!client) return client.error();
    auto reply = client->RunCommand(ctx, "admin", hello.get());
    if (!reply) return reply.error();
    // The target is taken from the first reply and then kept. Reading it anew in each round would
    // let steady writes push it ahead of the majority point for as long as they go on.
    if (!target) {
      target = lastWriteTs(reply->bytes(), "opTime");
      // Zero tells the caller that the server reports no write position, so there was nothing to
      // wait for.
      if (!target) return uint64_t{0};
    }
    const auto majority = lastWriteTs(reply->bytes(), "majorityOpTime");
    // A reply without majorityOpTime ends the wait as well, since further polling would have
    // nothing to compare with the target.
    if (!majority || *majority >= *target) return *target;
    // A true result means ctx ended during the pause, so its error is what the caller gets.
    if (ctx.WaitFor(std::chrono::milliseconds(100))) return ctx.Err().error();
  }
}

// Names the collections that can be copied. Entries of another type are logged and left out, and
// filterCollectionNames has the last word on the rest.
base::Result<std::vector<std::string>> Reader::ListCollections(const base::Context& ctx) {
  auto s = shared();
  if (!s) return s.error();
  // Checked before a client is leased, so a database name that is refused costs no round trip.
  if (auto st = checkSourceDatabase((*s)->database); !st) return st.error();
  auto lease = LeaseDatabase(ctx, std::move(*s));
  if (!lease) return lease.error();
  bson::Doc opts;
  // With nameOnly the server returns just the name and type of each entry, which is all the loop
  // below reads.
  if (!BSON_APPEND_BOOL(opts.get(), "nameOnly", true) || !mongo::AppendMaxTimeMS(opts.get(), ctx)) {
    return kOptionsTooLarge;
  }
  mongo::Cursor cursor(mongoc_database_find_collections_with_opts(lease->db.get(), opts.get()));
  std::vector<std::string> out;
  const bson_t* entry = nullptr;
  while (mongoc_cursor_next(cursor.get(), &entry)) {
    const auto name = bson::Find(bson::BytesOf(entry), "name");
    if (!name || !BSON_ITER_HOLDS_UTF8(&*name)) continue;
    const auto type = bson::Find(bson::BytesOf(entry), "type");
    // An entry whose type is absent or not a string counts as a collection, so it is kept and not
    // silently skipped.
    const std::string_view kind =
        type && BSON_ITER_HOLDS_UTF8(&*type) ? bson::Utf8(*type) : std::string_view("collection");
    // A view holds no documents of its own (reading it runs its pipeline
    // over another collection), and a time-series collection keeps its
    // data in a system bucket collection: neither is copied as a
    // collection.
    if (kind != "collection") {
      log::Info("not a collection: skipped, not copied",
                {{"collection", bson::Utf8(*name)}, {"type", kind}});
      continue;
    }
    // The name is copied because entry points into the cursor's buffer, which libmongoc may reuse
    // at the next mongoc_cursor_next.
    out.emplace_back(bson::Utf8(*name));
  }
  // mongoc_cursor_next returns false both at the end and on failure. Without this check a listing
  // broken off halfway would pass for a complete one. The other cursor loops below end with the
  // same check for the same reason.
  if (auto st = mongo::CursorStatus(cursor.get()); !st) return mongo::CallError(ctx, st.error());
  return filterCollectionNames(std::move(out));
}

// The count comes from the collection's metadata and not from a scan, so it is quick but may be
// off. PlanPartitions uses it just to space its boundaries: a wrong count makes ranges uneven but
// loses no _id.
base::Result<int64_t> Reader::EstimateCount(const base::Context& ctx, std::string_view collection) {
  auto lease = leaseCollection(ctx, collection);
  if (!lease) return lease.error();
  bson::Doc opts;
  if (!mongo::AppendMaxTimeMS(opts.get(), ctx)) return kOptionsTooLarge;
  bson::Out reply;
  bson_error_t err{};
  const int64_t n = mongoc_collection_estimated_document_count(lease->coll.get(), opts.get(),
                                                               nullptr, reply.get(), &err);
  // libmongoc signals failure with -1, so zero is a valid answer for an empty collection. The
  // reply goes into the error along with err.
  if (n < 0) return mongo::CallError(ctx, mongo::ToError(err, reply.get()));
  return n;
}

base::Result<int64_t> Reader::EstimateSize(const base::Context& ctx, std::string_view collection) {
  auto lease = leaseCollection(ctx, collection);
  if (!lease) return lease.error();
  // $collStats rather than the collStats command, which newer servers
  // deprecate; storageStats.size is the documents' uncompressed size.
  auto pipeline = bson::Doc::FromJSON(R"({"pipeline": [{"$collStats": {"storageStats": {}}}]})");
  if (!pipeline) return pipeline.error();
  bson::Doc opts;
  if (!mongo::AppendMaxTimeMS(opts.get(), ctx)) return kOptionsTooLarge;
  mongo::Cursor cursor(mongoc_collection_aggregate(lease->coll.get(), MONGOC_QUERY_NONE,
                                                   pipeline->get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  if (!mongoc_cursor_next(cursor.get(), &doc)) {
    if (auto st = mongo::CursorStatus(cursor.get()); !st) {
      return mongo::CallError(ctx, st.error());
    }
    return base::Error("$collStats returned no statistics");
  }
  bson_iter_t it;
  bson_iter_t size;
  // Follows the dotted path into the nested document. The number check accepts int32, int64 and
  // double, since the type of the size can differ between replies, and bson_iter_as_int64 converts
  // whichever arrived.
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, "storageStats.size", &size) ||
      !BSON_ITER_HOLDS_NUMBER(&size)) {
    return base::Error("$collStats reply has no numeric storageStats.size");
  }
  // A negative size is reported as 0, so callers can add sizes up without checking the sign.
  return std::max<int64_t>(0, bson_iter_as_int64(&size));
}

// Turns each index the server lists into a definition for creating it again. One index that cannot
// be converted fails the whole call, so a caller does not get a list with a silent gap.
base::Result<std::vector<bson::Raw>> Reader::ListIndexes(const base::Context& ctx,
                                                         std::string_view collection) {
  auto lease = leaseCollection(ctx, collection);
  if (!lease) return lease.error();
  bson::Doc opts;
  if (!mongo::AppendMaxTimeMS(opts.get(), ctx)) return kOptionsTooLarge;
  mongo::Cursor cursor(mongoc_collection_find_indexes_with_opts(lease->coll.get(), opts.get()));
  std::vector<bson::Raw> definitions;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    auto definition = toCreateIndexDefinition(bson::BytesOf(doc));
    if (!definition) return definition.error();
    definitions.push_back(std::move(*definition));
    if (auto st = ctx.Err(); !st) return st.error();
  }
  if (auto st = mongo::CursorStatus(cursor.get()); !st) return mongo::CallError(ctx, st.error());
  return definitions;
}

// Returns the first match as an owned copy, or an empty optional when nothing matches; absence is
// not an error. options is extended JSON with the find options, and the caller has to put the
// limit there, since this function adds none. The filter is borrowed and must stay valid during
// the call.
base::Result<std::optional<bson::Raw>> Reader::findOne(const base::Context& ctx,
                                                       std::string_view collection,
                                                       std::span<const uint8_t> filter,
                                                       std::string_view options) {
  auto lease = leaseCollection(ctx, collection);
  if (!lease) return lease.error();
  bson::Borrowed query(filter);
  if (!query.ok()) return base::Error("find one: malformed filter");
  auto opts = bson::Doc::FromJSON(options);
  if (!opts) return opts.error();
  if (!mongo::AppendMaxTimeMS(opts->get(), ctx)) return kOptionsTooLarge;
  mongo::Cursor cursor(
      mongoc_collection_find_with_opts(lease->coll.get(), query.get(), opts->get(), nullptr));
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    // The copy is needed because doc belongs to the cursor, which is destroyed on return.
    return std::optional<bson::Raw>(bson::Raw::Copy(bson::BytesOf(doc)));
  }
  if (auto st = mongo::CursorStatus(cursor.get()); !st) return mongo::CallError(ctx, st.error());
  return std::optional<bson::Raw>();
}

base::Result<std::optional<Document>> Reader::Get(const base::Context& ctx,
                                                  std::string_view collection,
                                                  const mongoid::DocID& key) {
  // The key document {_id: value} is itself the filter.
  auto found = findOne(ctx, collection, key.Span(),
                       R"({"limit": {"$numberLong": "1"}, "singleBatch": true})");
  if (!found) return found.error();
  if (!*found) return std::optional<Document>();
  return std::optional<Document>(Document{std::string(collection), std::move(**found)});
}

// Finds the _id that lies skip places in from one end of the filtered _id order. Direction 1 with
// skip 24 sorts ascending, passes over 24 _ids and returns the 25th; direction -1 with skip 0
// gives the largest.
base::Result<mongoid::MongoID> Reader::edgeID(const base::Context& ctx, std::string_view collection,
                                              const bson::Raw& filter, int direction,
                                              int64_t skip) {
  // skip is sent also when 0; limit and singleBatch make it a find-one.
  auto found = findOne(
      ctx, collection, filter.bytes(),
      fmt::format(
          R"({{"sort": {{"_id": {{"$numberInt": "{}"}}}}, "projection": {{"_id": {{"$numberInt": "1"}}}},
          "skip": {{"$numberLong": "{}"}}, "limit": {{"$numberLong": "1"}}, "singleBatch": true}})",
          direction, skip));
  if (!found) return found.error();
  // An empty MongoID means that no _id is left there. planPartitions reads it as an empty
  // collection on the first lookup and as the end of the walk later, so it must not become an
  // error.
  if (!*found) return mongoid::MongoID();
  return decodeID((*found)->bytes());
}

// Supplies planPartitions with lookups that run on the server. With _ids 1 to 100 and n = 4 the
// skip is 100 / 4 - 1 = 24: the walk starts at Min 1 and finds 26, 51 and 76, which with the open
// ends makes four ranges. Every lookup leases a client for itself, so the collection may change
// between two of them.
base::Result<PartitionPlan> Reader::PlanPartitions(const base::Context& ctx,
                                                   std::string_view collection, int n) {
  // Both lambdas capture by reference. That holds because planPartitions calls them before it
  // returns and does not keep them.
  const EdgeLookup edge = [&](const mongoid::MongoID& after, int direction,
                              int64_t skip) -> base::Result<mongoid::MongoID> {
    auto filter = edgeFilter(after);
    if (!filter) return filter.error();
    return edgeID(ctx, collection, *filter, direction, skip);
  };
  const CountLookup count = [&] { return EstimateCount(ctx, collection); };
  return planPartitions(n, edge, count);
}

// Returns sampled _ids in ascending order without repeats, so there may be fewer than n. An _id of
// a kind that decodeID does not accept ends the call with an error, since it could not bound a
// range.
base::Result<std::vector<mongoid::MongoID>> Reader::SampleIDBoundaries(const base::Context& ctx,
                                                                       std::string_view collection,
                                                                       int n) {
  auto lease = leaseCollection(ctx, collection);
  if (!lease) return lease.error();
  // The sort is required: keepDistinct compares an _id just with the last one kept, so equal _ids
  // have to arrive next to each other.
  auto sampled = sampleIDs(ctx, lease->coll.get(), n, /*sorted=*/true);
  if (!sampled) return sampled.error();
  mongo::Cursor cursor = std::move(*sampled);
  std::vector<mongoid::MongoID> kept;
  bool any = false;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    any = true;
    auto id = decodeID(bson::BytesOf(doc));
    if (!id) return id.error();
    keepDistinct(kept, std::move(*id));
    if (auto st = ctx.Err(); !st) return st.error();
  }
  if (auto st = mongo::CursorStatus(cursor.get()); !st) {
    const base::Error err = mongo::CallError(ctx, st.error());
    // libmongoc sends the aggregate with the first fetch, so a failure
    // before any result is the aggregation failing to start.
    if (!any) return base::Errorf("aggregate sample: {}", err);
    return err;
  }
  return kept;
}

// Samples keys of documents to look up, not bounds, so order does not matter and the sort is left
// out. The _ids do not pass through decodeID, so its limit on kinds does not apply here.
base::Result<std::vector<mongoid::DocID>> Reader::SampleKeys(const base::Context& ctx,
                                                             std::string_view collection, int n) {
  auto lease = leaseCollection(ctx, collection);
  if (!lease) return lease.error();
  auto sampled = sampleIDs(ctx, lease->coll.get(), n, /*sorted=*/false);
  if (!sampled) return sampled.error();
  mongo::Cursor cursor = std::move(*sampled);
  std::vector<mongoid::DocID> keys;
  std::set<std::string> seen;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    auto id = bson::Find(bson::BytesOf(doc), "_id");
    if (!id) continue;
    mongoid::DocID key = mongoid::DocID::FromElement(*id);
    // $sample may return a document twice, and unsorted repeats need not be neighbours, hence the
    // set. insert copies the bytes and reports whether they were new before key is moved into the
    // result.
    if (seen.insert(key.bytes()).second) keys.push_back(std::move(key));
    if (auto st = ctx.Err(); !st) return st.error();
  }
  if (auto st = mongo::CursorStatus(cursor.get()); !st) {
    return base::Errorf("aggregate sample: {}", mongo::CallError(ctx, st.error()));
  }
  return keys;
}

// Passes matching documents to each, one at a time, in the order the cursor yields them. When each
// returns false the scan stops and still counts as a success. The client stays leased while each
// runs, so a slow callback keeps it from other reads.
base::Status Reader::Scan(const base::Context& ctx, std::string_view collection,
                          const bson::Raw& filter, const bson::Raw& options,
                          const std::function<bool(std::span<const uint8_t>)>& each) {
  auto lease = leaseCollection(ctx, collection);
  if (!lease) return lease.error();
  const bson::Borrowed query(filter);
  // The options are copied because AppendMaxTimeMS adds a field, and the caller's document must
  // stay as it is.
  bson::Doc opts = bson::Doc::Copy(bson::Borrowed(options).get());
  if (!mongo::AppendMaxTimeMS(opts.get(), ctx)) return kOptionsTooLarge;
  mongo::Cursor cursor(
      mongoc_collection_find_with_opts(lease->coll.get(), query.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    // The span points into the cursor's buffer and is valid during this call; a callback that
    // wants to keep the document has to copy it.
    if (!each(bson::BytesOf(doc))) return base::OkStatus();
    if (auto st = ctx.Err(); !st) return st.error();
  }
  if (auto st = mongo::CursorStatus(cursor.get()); !st) return mongo::CallError(ctx, st.error());
  return base::OkStatus();
}

base::Result<bson::Raw> Reader::CollectionOptions(const base::Context& ctx,
                                                  std::string_view collection) {
  auto s = shared();
  if (!s) return s.error();
  auto lease = LeaseDatabase(ctx, std::move(*s));
  if (!lease) return lease.error();
  bson::Doc opts;
  bson_t filter;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "filter", &filter);
  // The key's length of -1 means it ends in a NUL, while the value's length is passed explicitly
  // because collection is a view that may not.
  bson_append_utf8(&filter, "name", -1, collection.data(), static_cast<int>(collection.size()));
  bson_append_document_end(opts.get(), &filter);
  if (!mongo::AppendMaxTimeMS(opts.get(), ctx)) return kOptionsTooLarge;
  mongo::Cursor cursor(mongoc_database_find_collections_with_opts(lease->db.get(), opts.get()));
  const bson_t* entry = nullptr;
  // Starting from {} gives one answer to two cases: a collection without options and a collection
  // that does not exist. A caller that needs to tell them apart has to ask in another way.
  bson::Raw out = bson::Doc().ToRaw();
  while (mongoc_cursor_next(cursor.get(), &entry)) {
    if (auto o = bson::Find(bson::BytesOf(entry), "options"); o && BSON_ITER_HOLDS_DOCUMENT(&*o)) {
      out = bson::Raw::Copy(bson::Embedded(*o));
    }
  }
  if (auto st = mongo::CursorStatus(cursor.get()); !st) return mongo::CallError(ctx, st.error());
  return out;
}

namespace {

using RangeSink = base::TaskQueue<SourceItem>::Sink;

// About how many bytes of documents one getMore of a range read brings. The
// documents of a reply share its buffer, which lives until the last of them
// is written; with large documents a reply of the configured batch size
// would reach the server's 16 MiB cap, and every reply the read-ahead queue
// holds would keep that much alive.
constexpr size_t kReadBatchBytes = size_t{4} << 20;

// The getMore batch size that keeps a reply of documents like these near
// kReadBatchBytes, never above the configured one.
int32_t readBatchSize(std::span<const bson::Raw> docs, int32_t configured) {
  // The next division needs at least one document, and std::clamp needs its upper bound to be no
  // lower than 1, so both cases leave the configured size as it is.
  if (docs.empty() || configured < 1) return configured;
  size_t bytes = 0;
  for (const bson::Raw& doc : docs) bytes += doc.size();
  // Divides the target by the average document size of the last batch. 100 documents of 6,400,000
  // bytes in total average 64,000, and 4,194,304 / 64,000 gives 65. Documents averaging more than
  // the target give 0, which the clamp below raises to 1 so that the read still advances.
  const size_t fit = kReadBatchBytes / std::max<size_t>(1, bytes / docs.size());
  return static_cast<int32_t>(std::clamp<size_t>(fit, 1, static_cast<size_t>(configured)));
}

// The item that ends a read goes after the documents already read and waits
// for the consumer, however long, unless the queue's owner goes away (which
// closes the queue and ends the wait).
void sendFailure(RangeSink& out, base::Error err) {
  // Background is used and not the read's context, because the end of that context may be the very
  // error being reported.
  base::IgnoreError(out.Send(base::Background(), SourceItem::Failure(std::move(err))),
                    "the consumer went away; nobody is left to tell");
  // The sink may still hold the item, so it is flushed here and does not wait for more items to
  // follow.
  base::IgnoreError(out.Flush(base::Background()),
                    "the consumer went away; nobody is left to tell");
}

// Runs one find into the queue, each server batch handed over whole. Every
// exit but a complete read leaves exactly one error item, the last.
void streamFilter(const base::Context& ctx, std::shared_ptr<Reader::Shared> shared,
                  const std::string& collection, const bson::Raw& filter, RangeSink& out) {
  auto lease = LeaseCollection(ctx, std::move(shared), collection);
  if (!lease) return sendFailure(out, lease.error());
  bson::Borrowed query(filter);
  auto cursor = mongo::BatchCursor::Find(ctx, lease->client, lease->shared->database, collection,
                                         query.get(), lease->shared->batch_size);
  if (!cursor) return sendFailure(out, base::Errorf("find: {}", cursor.error()));
  while (!ctx.Done()) {
    // One call yields one server batch. The first batch has the configured size; later ones follow
    // the size set from the documents of the batch before.
    auto batch = (*cursor)->Next(ctx);
    if (!batch) return sendFailure(out, batch.error());
    if (!batch->has_value()) return;  // complete: the task closes the queue
    (*cursor)->SetBatchSize(readBatchSize(**batch, lease->shared->batch_size));
    // The documents are moved into the queue, so this loop has to come after readBatchSize has
    // measured them.
    for (bson::Raw& doc : **batch) {
      if (auto st = out.Send(ctx, SourceItem::Of(Document{collection, std::move(doc)})); !st) {
        // A closed queue has no reader left, so the task stops at once and sends no error item.
        if (base::Is(st.error(), base::ErrChanClosed)) return;
        break;  // cancelled while the queue was full
      }
    }
    // The break above leaves just the inner loop. This check ends the outer one as well and skips
    // the flush, so a cancelled read goes straight to Discard.
    if (ctx.Done()) break;
    // Flushing after each batch lets the consumer start on it while the next is being fetched. A
    // flush cut short by cancellation is not handled here; the loop condition picks it up.
    if (auto st = out.Flush(ctx); !st && base::Is(st.error(), base::ErrChanClosed)) return;
  }
  // The consumer asked to stop: documents not yet handed over are not
  // wanted, the cancellation is.
  out.Discard();
  // This point is reached when ctx is done, so ctx.Err() holds the reason. It goes out after
  // Discard, which would otherwise drop it too.
  sendFailure(out, ctx.Err().error());
}

}  // namespace

// Returns the queue at once and reads in the background. An unknown strategy or a closed reader
// therefore shows up as a single error item and not as a return value, and consumers have to look
// at Err on what they take. The task holds its own reference to Shared, so a Close during the read
// does not stop it.
std::unique_ptr<base::TaskQueue<SourceItem>> Reader::ReadRange(const base::Context& ctx,
                                                               std::string_view collection,
                                                               std::string_view strategy,
                                                               const mongoid::MongoID& lower,
                                                               const mongoid::MongoID& upper) {
  auto filter = rangeFilter(strategy, lower, upper);
  auto s = shared();
  // Computed before s is moved into the task. The size is at least 1, also for a closed reader,
  // which leaves room for the error item.
  const size_t batch = s ? static_cast<size_t>(std::max<int32_t>(1, (*s)->batch_size)) : 1;
  return std::make_unique<base::TaskQueue<SourceItem>>(
      ctx, batch, batch,
      [filter = std::move(filter), s = std::move(s), collection = std::string(collection)](
          const base::Context& task_ctx, RangeSink& out) {
        if (!s) return sendFailure(out, s.error());
        if (!filter) return sendFailure(out, filter.error());
        streamFilter(task_ctx, std::move(*s), collection, *filter, out);
      });
}

// Reads a range in one round trip if it holds at most max_docs documents, and otherwise returns an
// empty optional with no documents, so the caller can read the range another way from its start.
// With max_docs = 100 it asks for 101: a finished reply of 100 is returned, one of 101 is not.
base::Result<std::optional<std::vector<Document>>> Reader::ReadWholeRange(
    const base::Context& ctx, std::string_view collection, std::string_view strategy,
    const mongoid::MongoID& lower, const mongoid::MongoID& upper, int64_t max_docs) {
  auto filter = rangeFilter(strategy, lower, upper);
  if (!filter) return filter.error();
  auto lease = leaseCollection(ctx, collection);
  if (!lease) return lease.error();
  // One more than wanted tells that there are more; the limit ends the
  // cursor there, so only a reply cut at the size cap leaves one to kill.
  const auto batch = static_cast<int32_t>(
      std::clamp<int64_t>(max_docs, 0, std::numeric_limits<int32_t>::max() - 1) + 1);
  bson::Borrowed query(*filter);
  auto cursor = mongo::BatchCursor::Find(ctx, lease->client, lease->shared->database, collection,
                                         query.get(), batch, batch);
  if (!cursor) return base::Errorf("find: {}", cursor.error());
  auto first = (*cursor)->Next(ctx);
  if (!first) return first.error();
  // A cursor still open has more, or a reply cut at the size cap: either
  // way the range is not small.
  if (!first->has_value() || !(*cursor)->Exhausted() ||
      static_cast<int64_t>((*first)->size()) > max_docs) {
    return std::optional<std::vector<Document>>();
  }
  std::vector<Document> docs;
  docs.reserve((*first)->size());
  for (bson::Raw& doc : **first) docs.push_back(Document{std::string(collection), std::move(doc)});
  return std::optional<std::vector<Document>>(std::move(docs));
}

namespace {

// The stages that read one collection of a group: at most limit of its
// documents, each wrapped as {c: collection, d: document} so that the
// union's output tells whose it is. $literal keeps a name from being read
// as a field path.
base::Status appendWholeStages(bson_t* stages, std::string_view collection, int64_t limit) {
  bson_t stage;
  bson_t spec;
  bson_t literal;
  // The limit comes before the wrapping, so the server wraps no more documents than it returns.
  // Documents have to be closed from the inside out, and the chain of && stops at the first append
  // that fails.
  bool ok = BSON_APPEND_DOCUMENT_BEGIN(stages, "0", &stage) &&
            BSON_APPEND_INT64(&stage, "$limit", limit) && bson_append_document_end(stages, &stage);
  ok = ok && BSON_APPEND_DOCUMENT_BEGIN(stages, "1", &stage) &&
       BSON_APPEND_DOCUMENT_BEGIN(&stage, "$replaceWith", &spec) &&
       BSON_APPEND_DOCUMENT_BEGIN(&spec, "c", &literal) &&
       bson_append_utf8(&literal, "$literal", -1, collection.data(),
                        static_cast<int>(collection.size())) &&
       bson_append_document_end(&spec, &literal) && BSON_APPEND_UTF8(&spec, "d", "$$ROOT") &&
       bson_append_document_end(&stage, &spec) && bson_append_document_end(stages, &stage);
  if (!ok)
    return base::Errorf("the read of collection {} cannot be encoded", base::Quote(collection));
  return base::OkStatus();
}

}  // namespace

// Reads several small collections with one aggregate. The result has one entry per name, in the
// same order: its documents, or an empty optional when it holds more than max_docs. One oversized
// collection does not fail the others, but a reply that cannot hold the whole group is an error
// for the entire call. Names have to be distinct, because the documents are sorted back by name.
base::Result<std::vector<std::optional<std::vector<Document>>>> Reader::ReadWholeCollections(
    const base::Context& ctx, std::span<const std::string> collections, int64_t max_docs) {
  std::vector<std::optional<std::vector<Document>>> out(collections.size());
  if (collections.empty()) return out;
  // One document beyond max_docs is enough to tell that a collection is too large, without reading
  // the rest of it.
  const int64_t limit = std::clamp<int64_t>(max_docs, 0, std::numeric_limits<int32_t>::max()) + 1;
  // Never filled by count: only the end of the documents or the reply's
  // size cap ends the first batch, and the server closes a cursor it has
  // drained.
  const int64_t most = limit * static_cast<int64_t>(collections.size()) + 1;
  // The batch size is sent as an int32, so a larger product has to be refused here and not cut off
  // by the cast.
  if (most > std::numeric_limits<int32_t>::max()) {
    return base::Error("too many documents for one reply");
  }
  bson::Doc pipeline;
  // The first collection is the one the aggregate runs on, so its stages go directly into the
  // pipeline; the others each come in through a $unionWith stage.
  if (auto st = appendWholeStages(pipeline.get(), collections.front(), limit); !st)
    return st.error();
  for (size_t i = 1; i < collections.size(); ++i) {
    bson_t stage;
    bson_t spec;
    bson_t stages;
    // Keys 0 and 1 are taken by the two stages of the first collection, so the collection at i = 1
    // gets key 2, the next one 3, and so on. BSON arrays number their elements this way.
    const std::string key = std::to_string(i + 1);
    const std::string& name = collections[i];
    if (!BSON_APPEND_DOCUMENT_BEGIN(pipeline.get(), key.c_str(), &stage) ||
        !BSON_APPEND_DOCUMENT_BEGIN(&stage, "$unionWith", &spec) ||
        !bson_append_utf8(&spec, "coll", -1, name.data(), static_cast<int>(name.size())) ||
        !BSON_APPEND_ARRAY_BEGIN(&spec, "pipeline", &stages)) {
      return base::Errorf("the read of collection {} cannot be encoded", base::Quote(name));
    }
    if (auto st = appendWholeStages(&stages, name, limit); !st) return st.error();
    if (!bson_append_array_end(&spec, &stages) || !bson_append_document_end(&stage, &spec) ||
        !bson_append_document_end(pipeline.get(), &stage)) {
      return base::Errorf("the read of collection {} cannot be encoded", base::Quote(name));
    }
  }

  // The client is leased once the pipeline is complete, so a name that cannot be encoded does not
  // tie one up.
  auto lease = leaseCollection(ctx, collections.front());
  if (!lease) return lease.error();
  auto cursor = mongo::BatchCursor::Aggregate(ctx, lease->client, lease->shared->database,
                                              collections.front(), pipeline.get(),
                                              static_cast<int32_t>(most));
  if (!cursor) return base::Errorf("aggregate: {}", cursor.error());
  auto first = (*cursor)->Next(ctx);
  if (!first) return first.error();
  // A cursor that is still open means that documents are missing, and it cannot be told whose. The
  // call fails here, as returning what arrived would pass partial collections for whole ones.
  if (!first->has_value() || !(*cursor)->Exhausted()) {
    return base::Error("the collections' documents do not fit in one reply");
  }

  // The keys are views into the caller's strings, which outlive this map.
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < collections.size(); ++i) {
    index.emplace(collections[i], i);
    // Each entry starts as an empty list, so a collection without documents comes back as read and
    // empty, and not as too large.
    out[i].emplace();
  }
  for (const bson::Raw& wrapped : **first) {
    const auto c = bson::Find(wrapped.bytes(), "c");
    const auto d = bson::Find(wrapped.bytes(), "d");
    const auto at = c && BSON_ITER_HOLDS_UTF8(&*c) ? index.find(bson::Utf8(*c)) : index.end();
    if (at == index.end() || !d || !BSON_ITER_HOLDS_DOCUMENT(&*d)) {
      return base::Error("aggregate returned a document the read did not ask for");
    }
    auto& docs = out[at->second];
    // This collection has already been found too large, so its further documents are dropped.
    if (!docs) continue;
    // Tested before the push: with max_docs = 2 the third document clears the entry, and two
    // documents alone stay.
    if (static_cast<int64_t>(docs->size()) >= max_docs) {
      docs.reset();  // more than max_docs
      continue;
    }
    // The inner document is kept without its wrapper, so the caller sees the same shape as from
    // ReadWholeRange.
    docs->push_back(Document{collections[at->second], wrapped.Within(bson::Embedded(*d))});
  }
  return out;
}

}  // namespace ferrolt::mongodb
