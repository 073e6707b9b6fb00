// The dev server as libmongoc 1.23 sees it: discovery, direct connections,
// PLAIN authentication, CRUD, catalogue commands, bulkWrite, change streams
// and fault injection, all through the real driver.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <set>
#include <thread>

#include "devserver/bson_view.h"
#include "devserver/mongoc_util.h"
#include "support/devserver/dev_server.h"

namespace ferrolt::devserver {
namespace {

using namespace testutil;

// Runs a dev server under test fixtures and talks to it through libmongoc, so that what the driver
// reports can be compared with what the server did. MongocTest starts the server through its base
// class, connects a client and hands out collections of the database app; derived fixtures change
// the server options before the start. Tests either call the driver's CRUD and watch functions or
// send raw commands, mostly matching replies as JSON text. server() gives the other side: stored
// documents, the log of received commands, and writes or fail points that bypass the driver.
[[maybe_unused]] auto* const kEnv = RegisterMongocEnvironment();

// Base fixture for the tests that need a connected client. The base class's SetUp has to run
// before Connect, because uri() names the server it starts, and TearDown undoes the steps in
// reverse order.
class MongocTest : public support::DevServerTest {
 protected:
  // Tests look commands up in the log after the fact, some of them at its front, so it must be
  // long enough to keep the first getMore after many polls. An override that wants the same
  // capacity has to call this one, as the small-limit and no-op fixtures do.
  void Configure(Options& o) override { o.command_log_capacity = 1000; }

  void SetUp() override {
    support::DevServerTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the code below would go on to connect to a server that may not have started.
    if (HasFatalFailure()) return;
    client_ = Connect(uri());
    ASSERT_NE(client_, nullptr);
  }

  // Returns a borrowed pointer: colls_ owns the handle until TearDown, so tests must not destroy
  // it. A second call with the same name creates another handle on the same collection.
  mongoc_collection_t* Coll(const char* name) {
    colls_.emplace_back(mongoc_client_get_collection(client_.get(), "app", name));
    return colls_.back().get();
  }

  // A failed ASSERT leaves this helper, not the test that called it: the test records the failure
  // and goes on. The temporary from Doc lives until the insert call has returned, so the raw
  // pointer stays valid for long enough.
  void InsertJson(mongoc_collection_t* c, std::string_view json) {
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_insert_one(c, Doc(json).get(), nullptr, nullptr, &err))
        << err.message;
  }

  void TearDown() override {
    // Clients end their sessions on destruction, so they go before the server.
    colls_.clear();
    // Collection handles refer to the client they came from, which is why the list is emptied
    // before the client is destroyed.
    client_.reset();
    support::DevServerTest::TearDown();
  }

  // Connected with uri() in SetUp. It stays null in MongocAuthTest, whose SetUp skips that step.
  ClientPtr client_;
  // Declared after client_, so that member destruction, which runs in reverse order, would also
  // release the handles before the client.
  std::vector<CollectionPtr> colls_;
};

// Sends an explicit hello over both kinds of URI and reads the reply's fields directly, so it
// checks what the server announces and not just that the driver managed to connect.
TEST_F(MongocTest, AnswersTheHandshakeForReplicaSetAndDirectConnections) {
  for (const std::string& u : {uri(), direct_uri()}) {
    SCOPED_TRACE(u);
    ClientPtr c = Connect(u);
    auto hello = RunCommand(c.get(), "admin", R"({"hello": 1})");
    ASSERT_TRUE(hello.ok) << hello.error.message;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, hello.reply.get(), "setName"));
    EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "rs0");
    ASSERT_TRUE(bson_iter_init_find(&it, hello.reply.get(), "maxWireVersion"));
    // The search above matches by key alone, so the BSON type needs a check of its own: an int64
    // or a double with the right value would otherwise pass.
    EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT32);
    // A driver that sees topologyVersion in a hello takes the server to support the streaming form
    // of hello, where the server holds the request until its state changes. Leaving the field out
    // keeps monitors on plain polling.
    EXPECT_FALSE(bson_iter_init_find(&it, hello.reply.get(), "topologyVersion"));
    // With no compression list in the reply, the driver has nothing to negotiate and goes on
    // sending uncompressed messages.
    EXPECT_FALSE(bson_iter_init_find(&it, hello.reply.get(), "compression"));
  }
  // A pooled client (with its background monitor) works as well.
  mongoc_uri_t* u = mongoc_uri_new(uri().c_str());
  mongoc_client_pool_t* pool = mongoc_client_pool_new(u);
  mongoc_client_t* pooled = mongoc_client_pool_pop(pool);
  auto ping = RunCommand(pooled, "admin", R"({"ping": 1})");
  EXPECT_TRUE(ping.ok) << ping.error.message;
  // The client has to go back before the pool is destroyed, because the pool frees the clients it
  // holds at that point. The client must not be used after this line.
  mongoc_client_pool_push(pool, pooled);
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(u);
}

// Four documents go in against a stored _id 2. Index 1 clashes with the stored document and index
// 3 with index 0 of the same batch, since the double 1.0 and the integer 1 are the same key.
// Unordered mode goes on past both, so two are inserted and three are stored in the end.
TEST_F(MongocTest, InsertManyUnorderedReportsEachDuplicate) {
  mongoc_collection_t* c = Coll("users");
  InsertJson(c, R"({"_id": 2, "name": "old"})");
  std::vector<BsonPtr> docs;
  for (const char* j : {R"({"_id": 1, "z": 1, "a": "x"})", R"({"_id": 2, "name": "new"})",
                        R"({"_id": 3, "nested": {"b": [1, 2]}})", R"({"_id": 1.0})"}) {
    docs.push_back(Doc(j));
  }
  // The driver takes an array of plain pointers. docs keeps ownership and must stay alive, both
  // for the call and for the byte comparisons further down.
  std::vector<const bson_t*> ptrs;
  for (auto& d : docs) ptrs.push_back(d.get());
  bson_t reply;
  bson_error_t err;
  BsonPtr opts = Doc(R"({"ordered": false})");
  // The driver initialises the reply even when the call fails, so it must be destroyed on either
  // outcome. It is turned into text first, as the checks below run after it is gone.
  bool ok = mongoc_collection_insert_many(c, ptrs.data(), ptrs.size(), opts.get(), &reply, &err);
  std::string text = Json(&reply);
  bson_destroy(&reply);
  EXPECT_FALSE(ok);
  // The error struct carries a single code for the batch; which documents failed can be read only
  // from the writeErrors in the reply.
  EXPECT_EQ(err.code, 11000u) << err.message;
  EXPECT_NE(text.find(R"("insertedCount" : 2)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("index" : 1, "code" : 11000)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("index" : 3, "code" : 11000)"), std::string::npos) << text;
  EXPECT_NE(
      text.find("E11000 duplicate key error collection: app.users index: _id_ dup key: { _id: 2 }"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("keyValue" : { "_id" : 2 })"), std::string::npos) << text;

  // Stored byte for byte, in _id order.
  auto stored = server().Documents("app", "users");
  ASSERT_EQ(stored.size(), 3u);
  // Comparing raw bytes also pins the field order: the document was sent with z before a and must
  // not come back sorted or re-encoded.
  EXPECT_EQ(stored[0],
            std::string(reinterpret_cast<const char*>(bson_get_data(docs[0].get())), docs[0]->len));
  // Position 2 holds _id 3, because position 1 is the older _id 2 document that the batch failed
  // to replace.
  EXPECT_EQ(stored[2],
            std::string(reinterpret_cast<const char*>(bson_get_data(docs[2].get())), docs[2]->len));
  // The driver sent the documents as a kind-1 sequence; the log shows them merged.
  auto inserts = server().ReceivedCommands("insert");
  // The log also holds the single insert that prepared the collection, so the batch is the last
  // entry and is read with back().
  ASSERT_FALSE(inserts.empty());
  EXPECT_NE(inserts.back().Json().find(R"("documents" : [ { "_id" : 1, "z" : 1, "a" : "x" })"),
            std::string::npos)
      << inserts.back().Json();
}

// With x = i % 4, the ids 1 to 7 get x = 1, 2, 3, 0, 1, 2, 3. The filter drops _id 4, and the sort
// gives "s" (9), 3, 7, 2, 6, 1, 5. Skipping one removes "s" and the limit of four leaves 3, 7, 2,
// 6, without pad because of the projection.
TEST_F(MongocTest, FindsWithFilterSortSkipProjectionAndGetMore) {
  mongoc_collection_t* c = Coll("items");
  for (int i = 1; i <= 7; ++i) {
    InsertJson(c, "{\"_id\": " + std::to_string(i) + ", \"x\": " + std::to_string(i % 4) +
                      ", \"pad\": \"p\"}");
  }
  InsertJson(c, R"({"_id": "s", "x": 9})");
  BsonPtr filter = Doc(R"({"x": {"$gte": 1}})");
  BsonPtr opts = Doc(R"({"sort": {"x": -1, "_id": 1}, "skip": 1, "limit": 4,
                         "projection": {"pad": 0}})");
  CursorPtr cur(mongoc_collection_find_with_opts(c, filter.get(), opts.get(), nullptr));
  auto got = Drain(cur.get());
  std::vector<std::string> want = {R"({ "_id" : 3, "x" : 3 })", R"({ "_id" : 7, "x" : 3 })",
                                   R"({ "_id" : 2, "x" : 2 })", R"({ "_id" : 6, "x" : 2 })"};
  EXPECT_EQ(got, want);

  // Range reads bracket by type: the string _id is not "greater than 5".
  BsonPtr range = Doc(R"({"_id": {"$gt": 5}})");
  // Two documents match, 6 and 7. At one per batch the second cannot arrive with the find reply,
  // so the driver has to send the getMore that is looked for in the log below.
  BsonPtr batch = Doc(R"({"batchSize": 1})");
  CursorPtr cur2(mongoc_collection_find_with_opts(c, range.get(), batch.get(), nullptr));
  auto ranged = Drain(cur2.get());
  ASSERT_EQ(ranged.size(), 2u);
  EXPECT_EQ(ranged[0], R"({ "_id" : 6, "x" : 2, "pad" : "p" })");
  EXPECT_FALSE(server().ReceivedCommands("getMore").empty());

  BsonPtr unknown_op = Doc(R"({"x": {"$foo": 1}})");
  CursorPtr cur3(mongoc_collection_find_with_opts(c, unknown_op.get(), nullptr, nullptr));
  const bson_t* d;
  // The driver sends the find on the first call to next, not when the cursor is created. The error
  // can therefore be read only after this call.
  EXPECT_FALSE(mongoc_cursor_next(cur3.get(), &d));
  bson_error_t err;
  ASSERT_TRUE(mongoc_cursor_error(cur3.get(), &err));
  EXPECT_EQ(err.code, 2u) << err.message;
}

// A sort on _id alone walks the stored order (as mongod walks its _id
// index) instead of sorting, forwards or backwards, stopping after skip +
// limit: the order across kinds and the filter's bounds must still hold.
TEST_F(MongocTest, FindsSortedOnIdAloneInIdOrderBothWays) {
  // The documents are inserted out of _id order and with int32, int64, double, string and ObjectId
  // keys, so a result in insertion order or grouped by numeric type would not pass. The expected
  // order is 1, 1.5, 2, 3, 4, then "a", "b", then the ObjectId.
  mongoc_collection_t* c = Coll("ordered");
  for (std::string_view doc :
       {R"({"_id": 3, "x": 1})", R"({"_id": "b", "x": 1})", R"({"_id": 1.5, "x": 0})",
        R"({"_id": {"$oid": "650000000000000000000001"}, "x": 1})", R"({"_id": 2, "x": 0})",
        R"({"_id": "a", "x": 0})", R"({"_id": {"$numberLong": "4"}, "x": 1})",
        R"({"_id": 1, "x": 1})"}) {
    InsertJson(c, doc);
  }
  // Each case is one find. ids lists the expected results in order, so a case fails on a wrong
  // order as well as on a missing or extra document.
  struct Case {
    const char* name;
    const char* filter;
    const char* opts;
    std::vector<std::string> ids;  // the _id of each result, as relaxed JSON
  };
  // Take "after a bound, skipping": above 1 lie 1.5, 2, 3 and 4, as strings and the ObjectId are
  // not numbers; skip 1 drops 1.5 and limit 2 leaves 2 and 3. Cases whose options are "{}" ask for
  // no sort and still expect _id order, because that is the order the documents are stored in.
  const std::vector<Case> cases = {
      {"smallest", "{}", R"({"sort": {"_id": 1}, "limit": 1})", {"1"}},
      {"largest",
       "{}",
       R"({"sort": {"_id": -1}, "limit": 1})",
       {R"({ "$oid" : "650000000000000000000001" })"}},
      {"all descending across kinds",
       "{}",
       R"({"sort": {"_id": -1}})",
       {R"({ "$oid" : "650000000000000000000001" })", R"("b")", R"("a")", "4", "3", "2", "1.5",
        "1"}},
      {"after a bound, skipping",
       R"({"_id": {"$gt": 1}})",
       R"({"sort": {"_id": 1}, "skip": 1, "limit": 2})",
       {"2", "3"}},
      {"below an exclusive bound, descending",
       R"({"_id": {"$lt": 3}})",
       R"({"sort": {"_id": -1}})",
       {"2", "1.5", "1"}},
      {"between inclusive bounds, descending, skipping",
       R"({"_id": {"$gte": 1.5, "$lte": 4}})",
       R"({"sort": {"_id": -1}, "skip": 1, "limit": 2})",
       {"3", "2"}},
      {"strings only, descending",
       R"({"_id": {"$gte": ""}})",
       R"({"sort": {"_id": -1}})",
       {R"("b")", R"("a")"}},
      {"another field's filter, descending, limited",
       R"({"x": 1})",
       R"({"sort": {"_id": -1}, "limit": 3})",
       {R"({ "$oid" : "650000000000000000000001" })", R"("b")", "4"}},
      {"nothing in range, descending",
       R"({"_id": {"$gt": 4, "$lt": 5}})",
       R"({"sort": {"_id": -1}})",
       {}},
      // Bounds of one kind cover exactly the documents between them; bounds
      // of two kinds match nothing (each bound brackets by its own kind).
      {"numbers between exclusive bounds",
       R"({"_id": {"$gt": 1, "$lt": 4}})",
       "{}",
       {"1.5", "2", "3"}},
      {"strings between bounds", R"({"_id": {"$gte": "a", "$lt": "b"}})", "{}", {R"("a")"}},
      {"bounds of two kinds", R"({"_id": {"$gte": 1, "$lt": "b"}})", "{}", {}},
      {"bounds and another condition",
       R"({"_id": {"$gte": 1, "$lte": 4}, "x": 0})",
       "{}",
       {"1.5", "2"}},
      // Equal bounds of both kinds: the exclusive one holds, whichever comes first.
      {"exclusive bounds after inclusive ones at the same value",
       R"({"_id": {"$gte": 1, "$gt": 1.0, "$lte": 3, "$lt": 3}})",
       "{}",
       {"1.5", "2"}},
      {"exclusive bounds before inclusive ones at the same value",
       R"({"_id": {"$gt": 1, "$gte": 1, "$lt": {"$numberLong": "3"}, "$lte": 3}})",
       "{}",
       {"1.5", "2"}},
      {"bounds and an exclusion",
       R"({"_id": {"$gte": 1, "$lte": 4, "$ne": 2}})",
       "{}",
       {"1", "1.5", "3", "4"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    BsonPtr filter = Doc(tc.filter);
    BsonPtr opts = Doc(tc.opts);
    CursorPtr cur(mongoc_collection_find_with_opts(c, filter.get(), opts.get(), nullptr));
    std::vector<std::string> ids;
    const bson_t* d;
    while (mongoc_cursor_next(cur.get(), &d)) {
      bson_iter_t it;
      ASSERT_TRUE(bson_iter_init_find(&it, d, "_id"));
      // The _id may be a number, a string or an ObjectId. Putting it under a one-letter key in a
      // document of its own lets libbson print any of these kinds the same way.
      bson_t wrapper = BSON_INITIALIZER;
      bson_append_iter(&wrapper, "v", -1, &it);
      char* json = bson_as_relaxed_extended_json(&wrapper, nullptr);
      // The prefix before the value is 8 characters long and the closing space and brace add 2,
      // hence the 8 and the 10 below. A value of 1.5 gives a text of 13 characters, of which 3 are
      // kept. The copy is made before the C string is freed.
      std::string text(json);
      bson_free(json);
      bson_destroy(&wrapper);
      // {"v" : X } -> X
      ids.push_back(text.substr(8, text.size() - 10));
    }
    bson_error_t err;
    // next returns false both at the end of the results and on failure, so an empty or short list
    // proves nothing until the cursor is asked for an error.
    EXPECT_FALSE(mongoc_cursor_error(cur.get(), &err)) << err.message;
    EXPECT_EQ(ids, tc.ids);
  }
}

// $sample takes distinct documents of the collection at random: over many
// draws of 3 out of 8 every document turns up (a fixed or biased pick would
// leave some out), a size past the collection gives all of it, and stages
// after it (or a $match before it) still apply.
TEST_F(MongocTest, SamplesDistinctDocumentsAtRandom) {
  mongoc_collection_t* c = Coll("sampled");
  // Doubled braces are fmt's escape for literal ones. The ids run from 0 to 7, and odd is 1 for 1,
  // 3, 5 and 7.
  for (int i = 0; i < 8; ++i) InsertJson(c, fmt::format(R"({{"_id": {}, "odd": {}}})", i, i % 2));
  // Runs one aggregation and returns the ids in the order they arrive. The lambda returns a value,
  // so it has to use EXPECT: a failing ASSERT would need a void return type. After a failure it
  // still returns the ids collected so far.
  const auto draw = [&](std::string_view pipeline) {
    BsonPtr p = Doc(pipeline);
    CursorPtr cur(mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, p.get(), nullptr, nullptr));
    std::vector<int> ids;
    const bson_t* d;
    while (mongoc_cursor_next(cur.get(), &d)) {
      bson_iter_t it;
      EXPECT_TRUE(bson_iter_init_find(&it, d, "_id"));
      ids.push_back(bson_iter_int32(&it));
    }
    bson_error_t err;
    EXPECT_FALSE(mongoc_cursor_error(cur.get(), &err)) << err.message;
    return ids;
  };
  std::set<int> seen;
  // One draw of 3 out of 8 misses a given document with chance 5/8, so 200 draws in a row miss it
  // with a chance of about 10 to the power of -41. A failure of the check on seen thus points to
  // the sampling and not to bad luck.
  for (int round = 0; round < 200; ++round) {
    std::vector<int> ids = draw(R"({"pipeline": [{"$sample": {"size": 3}}]})");
    ASSERT_EQ(ids.size(), 3u);
    const std::set<int> distinct(ids.begin(), ids.end());
    // The set folds repeats together, so it has three members only if the draw held no document
    // twice.
    ASSERT_EQ(distinct.size(), 3u);
    for (int id : ids) ASSERT_TRUE(id >= 0 && id < 8) << id;
    seen.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(seen.size(), 8u);

  // Asking for 20 out of 8 must neither fail nor repeat documents to fill up. The $sort after it
  // makes the random order comparable and shows that later stages get the sampled output.
  std::vector<int> all =
      draw(R"({"pipeline": [{"$sample": {"size": 20}}, {"$sort": {"_id": 1}}]})");
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(draw(R"({"pipeline": [{"$sample": {"size": 0}}]})").empty());
  // The $match leaves 1, 3, 5 and 7 to draw from. A sample taken from the whole collection,
  // ignoring the earlier stage, would let even ids through.
  for (int id : draw(R"({"pipeline": [{"$match": {"odd": 1}}, {"$sample": {"size": 2}}]})")) {
    EXPECT_EQ(id % 2, 1) << id;
  }
  // An invalid size is still refused as the stage refuses it.
  BsonPtr bad = Doc(R"({"pipeline": [{"$sample": {"size": -1}}]})");
  CursorPtr cur(mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, bad.get(), nullptr, nullptr));
  const bson_t* d;
  // As with find, the refusal shows up once the cursor is advanced, not when the aggregate call
  // returns.
  EXPECT_FALSE(mongoc_cursor_next(cur.get(), &d));
  bson_error_t err;
  ASSERT_TRUE(mongoc_cursor_error(cur.get(), &err));
  EXPECT_EQ(err.code, 2u) << err.message;
}

// Checks the driver's two ways of counting. The ids are 0 to 4, so the estimate is 5, and the
// filter below 3 leaves 0, 1 and 2.
TEST_F(MongocTest, CountsEstimatedAndExact) {
  mongoc_collection_t* c = Coll("counted");
  for (int i = 0; i < 5; ++i) InsertJson(c, "{\"_id\": " + std::to_string(i) + "}");
  bson_error_t err;
  EXPECT_EQ(mongoc_collection_estimated_document_count(c, nullptr, nullptr, nullptr, &err), 5)
      << err.message;
  BsonPtr filter = Doc(R"({"_id": {"$lt": 3}})");
  EXPECT_EQ(mongoc_collection_count_documents(c, filter.get(), nullptr, nullptr, nullptr, &err), 3)
      << err.message;
  // The driver builds the exact count from an aggregate, so a count command in the log comes from
  // the estimated one. This shows that the server answered that command itself.
  EXPECT_FALSE(server().ReceivedCommands("count").empty());
}

// Goes through update, upsert and delete, reading the counts from the driver's merged reply. The
// reply is reused: each call initialises it afresh, so the previous contents have to be destroyed
// before the next call.
TEST_F(MongocTest, UpdatesAndDeletesReportCounts) {
  mongoc_collection_t* c = Coll("u");
  InsertJson(c, R"({"_id": 1, "n": 1, "tag": "a"})");
  InsertJson(c, R"({"_id": 2, "n": 1, "tag": "a"})");
  bson_t reply;
  bson_error_t err;
  BsonPtr all = Doc(R"({"tag": "a"})");
  BsonPtr inc = Doc(R"({"$inc": {"n": 1}, "$set": {"seen": true}})");
  // Both documents carry the tag, and $inc changes n from 1 to 2 in each, so both count as
  // modified and not just as matched.
  ASSERT_TRUE(mongoc_collection_update_many(c, all.get(), inc.get(), nullptr, &reply, &err))
      << err.message;
  EXPECT_NE(Json(&reply).find(R"("modifiedCount" : 2)"), std::string::npos) << Json(&reply);
  bson_destroy(&reply);

  BsonPtr missing = Doc(R"({"_id": "new"})");
  BsonPtr replacement = Doc(R"({"v": 1})");
  BsonPtr upsert = Doc(R"({"upsert": true})");
  // No document has this _id, so the upsert inserts one. The replacement holds no _id of its own
  // and takes it from the equality in the filter.
  ASSERT_TRUE(mongoc_collection_replace_one(c, missing.get(), replacement.get(), upsert.get(),
                                            &reply, &err))
      << err.message;
  EXPECT_NE(Json(&reply).find(R"("upsertedId" : "new")"), std::string::npos) << Json(&reply);
  bson_destroy(&reply);
  auto stored = server().Documents("app", "u");
  ASSERT_EQ(stored.size(), 3u);
  // Strings sort after numbers, which puts the new document third. Its _id is expected in front of
  // v although it came from the filter.
  EXPECT_EQ(ToJson(stored[2]), R"({ "_id" : "new", "v" : 1 })");

  BsonPtr one = Doc(R"({"_id": 1})");
  ASSERT_TRUE(mongoc_collection_delete_one(c, one.get(), nullptr, &reply, &err)) << err.message;
  EXPECT_NE(Json(&reply).find(R"("deletedCount" : 1)"), std::string::npos);
  bson_destroy(&reply);
  BsonPtr bad = Doc(R"({"$rename": {"n": "m"}})");
  // $rename is an operator this server refuses, which yields code 2. No reply is asked for here,
  // so there is none to destroy.
  EXPECT_FALSE(mongoc_collection_update_one(c, all.get(), bad.get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 2u) << err.message;
}

// Uses raw commands, because the driver's own update and delete helpers build complete statements
// and could not send an empty list, a missing q or an unknown field.
TEST_F(MongocTest, UpdateAndDeleteStatementsAreValidated) {
  struct Case {
    const char* command;
    uint32_t code;  // 0: accepted
    const char* message;
  };
  // The values count, not just the presence of a field. An empty arrayFilters and the simple
  // collation pass while a non-empty list and another locale are refused, and a delete limit of
  // 1.0 is accepted as the number 1 while the string "1" is not.
  const Case cases[] = {
      {R"({"update": "s"})", 40414, "BSON field 'update.updates' is missing but a required field"},
      {R"({"update": "s", "updates": []})", 16,
       "Write batch sizes must be between 1 and 100000. Got 0 operations."},
      {R"({"update": "s", "updates": [{"q": {}, "u": {}}], "ordered": "yes"})", 14,
       "Field 'ordered' must be a boolean"},
      {R"({"update": "s", "updates": [{"u": {}}]})", 40414,
       "BSON field 'update.updates.q' is missing but a required field"},
      {R"({"update": "s", "updates": [{"q": {}}]})", 40414,
       "BSON field 'update.updates.u' is missing but a required field"},
      {R"({"update": "s", "updates": [{"q": 1, "u": {}}]})", 14,
       "BSON field 'update.updates.q' is the wrong type"},
      {R"({"update": "s", "updates": [{"q": {}, "u": {}, "bogus": 1}]})", 40415,
       "BSON field 'update.updates.bogus' is an unknown field."},
      {R"({"update": "s", "updates": [{"q": {}, "u": {}, "sort": {"a": 1}}]})", 2,
       "update option 'sort' is not supported by this server"},
      {R"({"update": "s", "updates": [{"q": {}, "u": {}, "c": {}}]})", 2,
       "update option 'c' is not supported by this server"},
      {R"({"update": "s", "updates": [{"q": {}, "u": {}, "arrayFilters": [{"x": 1}]}]})", 2,
       "arrayFilters are not supported by this server"},
      {R"({"update": "s", "updates": [{"q": {}, "u": {}, "collation": {"locale": "fr"}}]})", 2,
       "collations other than 'simple' are not supported by this server"},
      {R"({"update": "s", "updates": [{"q": {}, "u": {"$set": {"a": 1}}, "hint": {"_id": 1},
          "upsertSupplied": false, "arrayFilters": [], "collation": {"locale": "simple"},
          "multi": true, "upsert": false}]})",
       0, ""},
      {R"({"delete": "s"})", 40414, "BSON field 'delete.deletes' is missing but a required field"},
      {R"({"delete": "s", "deletes": []})", 16,
       "Write batch sizes must be between 1 and 100000. Got 0 operations."},
      {R"({"delete": "s", "deletes": [{"limit": 1}]})", 40414,
       "BSON field 'delete.deletes.q' is missing but a required field"},
      {R"({"delete": "s", "deletes": [{"q": {}}]})", 40414,
       "BSON field 'delete.deletes.limit' is missing but a required field"},
      {R"({"delete": "s", "deletes": [{"q": [], "limit": 1}]})", 14,
       "BSON field 'delete.deletes.q' is the wrong type"},
      {R"({"delete": "s", "deletes": [{"q": {}, "limit": 2}]})", 9,
       "The limit field in delete objects must be 0 or 1. Got 2"},
      {R"({"delete": "s", "deletes": [{"q": {}, "limit": "1"}]})", 9,
       "The limit field in delete objects must be 0 or 1. Got \"1\""},
      {R"({"delete": "s", "deletes": [{"q": {}, "limit": 0, "multi": true}]})", 40415,
       "BSON field 'delete.deletes.multi' is an unknown field."},
      {R"({"delete": "s", "deletes": [{"q": {}, "limit": 0, "collation": {"locale": "de"}}]})", 2,
       "collations other than 'simple' are not supported by this server"},
      {R"({"delete": "s", "deletes": [{"q": {"a": 1}, "limit": 1.0, "hint": "_id_",
          "collation": {"locale": "simple"}}]})",
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = RunCommand(client_.get(), "app", c.command);
    // The accepted statements run against a collection this test never creates. They match
    // nothing, and with upsert false or absent they store nothing, yet the command must succeed.
    if (c.code == 0) {
      EXPECT_TRUE(r.ok) << r.error.message;
      continue;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.code, c.code) << r.error.message;
    // Compares the whole message, so a change of wording or of the quoted value on the server
    // shows up here.
    EXPECT_STREQ(r.error.message, c.message);
  }
}

// The first statement fails on $rename and the second is valid. With ordered true the batch ends
// there: n is 0 and _id 2 keeps its old form. With ordered false the second statement still runs:
// n is 1 and the document gains v.
TEST_F(MongocTest, OrderedWriteBatchesStopAtTheFirstFailingStatement) {
  struct Case {
    std::string ordered;
    const char* counts;  // in the reply
    const char* second;  // the document the second statement updates, afterwards
  };
  const Case cases[] = {
      {"true", R"("n" : 0, "nModified" : 0, "writeErrors" : [ { "index" : 0, "code" : 2)",
       R"({ "_id" : 2 })"},
      {"false", R"("n" : 1, "nModified" : 1, "writeErrors" : [ { "index" : 0, "code" : 2)",
       R"({ "_id" : 2, "v" : 1 })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ordered);
    // A collection per case, ordered_true and ordered_false, so that the second case does not
    // start from documents the first has changed.
    const std::string coll = "ordered_" + c.ordered;
    ASSERT_TRUE(server()
                    .Insert("app", coll, {*FromJson(R"({"_id": 1})"), *FromJson(R"({"_id": 2})")})
                    .has_value());
    auto update = RunCommand(client_.get(), "app",
                             R"({"update": ")" + coll + R"(", "ordered": )" + c.ordered +
                                 R"(, "updates": [{"q": {"_id": 1}, "u": {"$rename": {"a": "b"}}},
                                                  {"q": {"_id": 2}, "u": {"$set": {"v": 1}}}]})");
    // The command itself succeeds although a statement failed. Failures of single statements are
    // listed under writeErrors and do not turn the reply into an error.
    ASSERT_TRUE(update.ok) << update.error.message;
    EXPECT_NE(update.Text().find(c.counts), std::string::npos) << update.Text();
    const auto stored = server().Documents("app", coll);
    ASSERT_EQ(stored.size(), 2u);
    // Position 1 is _id 2, the target of the second statement, and so shows whether that statement
    // ran.
    EXPECT_EQ(ToJson(stored[1]), c.second);
  }
}

// The steps build on each other: the collection created first gets the unique index, the index
// then refuses an insert, and the listings at the end expect exactly the two collections created
// here.
TEST_F(MongocTest, ManagesCollectionsAndIndexes) {
  auto r = RunCommand(client_.get(), "app", R"({"create": "c1"})");
  ASSERT_TRUE(r.ok) << r.error.message;
  r = RunCommand(client_.get(), "app", R"({"create": "c1"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.code, 48u);
  EXPECT_STREQ(r.error.message, "Collection already exists. NS: app.c1");
  // This name is accepted like another collection name and later appears in the unfiltered
  // listing, which gives the filtered one something to leave out.
  ASSERT_TRUE(RunCommand(client_.get(), "app", R"({"create": "system.views"})").ok);

  r = RunCommand(
      client_.get(), "app",
      R"({"createIndexes": "c1", "indexes": [{"key": {"email": 1}, "name": "email_1", "unique": true}]})");
  ASSERT_TRUE(r.ok) << r.error.message;
  // The count before is 1 and not 0, because the index on _id exists from the creation of the
  // collection.
  EXPECT_NE(
      r.Text().find(
          R"("numIndexesBefore" : 1, "numIndexesAfter" : 2, "createdCollectionAutomatically" : false)"),
      std::string::npos)
      << r.Text();
  // Repeating the same specification is no error: the reply carries a note instead, so a program
  // may create its indexes on each start.
  r = RunCommand(
      client_.get(), "app",
      R"({"createIndexes": "c1", "indexes": [{"key": {"email": 1}, "name": "email_1", "unique": true}]})");
  EXPECT_NE(r.Text().find("all indexes already exist"), std::string::npos) << r.Text();

  mongoc_collection_t* c = Coll("c1");
  CursorPtr idx(mongoc_collection_find_indexes_with_opts(c, nullptr));
  auto specs = Drain(idx.get());
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0], R"({ "v" : 2, "key" : { "_id" : 1 }, "name" : "_id_" })");
  EXPECT_EQ(specs[1],
            R"({ "v" : 2, "key" : { "email" : 1 }, "name" : "email_1", "unique" : true })");

  InsertJson(c, R"({"_id": 1, "email": "a@x"})");
  bson_error_t err;
  // The _id is new, so the primary index has no objection and the error can come only from the
  // index on email.
  EXPECT_FALSE(mongoc_collection_insert_one(c, Doc(R"({"_id": 2, "email": "a@x"})").get(), nullptr,
                                            nullptr, &err));
  EXPECT_EQ(err.code, 11000u);
  EXPECT_NE(std::string(err.message).find("index: email_1 dup key: { email: \"a@x\" }"),
            std::string::npos)
      << err.message;

  mongoc_database_t* db = mongoc_client_get_database(client_.get(), "app");
  char** names = mongoc_database_get_collection_names_with_opts(db, nullptr, &err);
  ASSERT_NE(names, nullptr) << err.message;
  std::vector<std::string> got;
  // The driver returns an array that ends with a null pointer. The names are copied before
  // bson_strfreev frees both the strings and the array.
  for (char** n = names; *n != nullptr; ++n) got.emplace_back(*n);
  bson_strfreev(names);
  mongoc_database_destroy(db);
  // Compares order as well as content: the driver passes the names on as the server lists them,
  // here in alphabetical order.
  EXPECT_EQ(got, (std::vector<std::string>{"c1", "system.views"}));

  r = RunCommand(client_.get(), "app", R"({"listCollections": 1, "filter": {"name": "c1"}})");
  ASSERT_TRUE(r.ok);
  // A listing filtered by name must still come back as a cursor reply with its own namespace, and
  // the other collection must not appear in it.
  EXPECT_NE(r.Text().find(R"("ns" : "app.$cmd.listCollections")"), std::string::npos) << r.Text();
  EXPECT_EQ(r.Text().find("system.views"), std::string::npos);

  // Two different refusals: an unknown command gives 59, while a known command with an unknown
  // field gives 40415.
  r = RunCommand(client_.get(), "app", R"({"frobnicate": 1})");
  EXPECT_EQ(r.error.code, 59u);
  r = RunCommand(client_.get(), "app", R"({"find": "c1", "bogus": 1})");
  EXPECT_EQ(r.error.code, 40415u);
}

// One command mixes operations on two namespaces; the number after insert, update or delete is an
// index into nsInfo. The command runs against admin, as the namespaces and not the database say
// where the writes go.
TEST_F(MongocTest, BulkWriteReportsPerOperationResults) {
  mongoc_collection_t* c = Coll("bw");
  InsertJson(c, R"({"_id": 1, "v": 0})");
  // Starting from _id 1, operation 0 inserts 2, 1 clashes, 2 upserts 3, 3 changes document 1, 4
  // deletes 2 and 5 writes to the other database. That makes two inserted (0 and 5), one each of
  // upserted, matched, modified and deleted, and one error.
  auto r = RunCommand(client_.get(), "admin", R"({
      "bulkWrite": 1, "ordered": false, "errorsOnly": false,
      "nsInfo": [{"ns": "app.bw"}, {"ns": "other.log"}],
      "ops": [
        {"insert": 0, "document": {"_id": 2, "v": 2}},
        {"insert": 0, "document": {"_id": 1, "v": 9}},
        {"update": 0, "filter": {"_id": 3}, "updateMods": {"_id": 3, "v": 3}, "upsert": true},
        {"update": 0, "filter": {"_id": 1}, "updateMods": {"v": 1}, "upsert": true},
        {"delete": 0, "filter": {"_id": 2}},
        {"insert": 1, "document": {"_id": "x"}}
      ]})");
  ASSERT_TRUE(r.ok) << r.error.message;
  std::string t = r.Text();
  EXPECT_NE(
      t.find(
          R"("nErrors" : 1, "nInserted" : 2, "nUpserted" : 1, "nMatched" : 1, "nModified" : 1, "nDeleted" : 1)"),
      std::string::npos)
      << t;
  // mongod's reply item for a failed operation carries no codeName, and
  // ends with n.
  EXPECT_NE(t.find(R"({ "ok" : 0.0, "idx" : 1, "code" : 11000, "errmsg" : "E11000 duplicate key )"
                   R"(error collection: app.bw index: _id_ dup key: { _id: 1 }", "keyPattern" : )"
                   R"({ "_id" : 1 }, "keyValue" : { "_id" : 1 }, "n" : 0 })"),
            std::string::npos)
      << t;
  // An upsert counts in n but not in nModified, and names the new _id. Operation 3 also allows an
  // upsert but finds its document, so it is counted as matched instead.
  EXPECT_NE(
      t.find(R"({ "ok" : 1.0, "idx" : 2, "n" : 1, "nModified" : 0, "upserted" : { "_id" : 3 } })"),
      std::string::npos)
      << t;
  EXPECT_NE(t.find(R"("ns" : "admin.$cmd.bulkWrite")"), std::string::npos);
  EXPECT_EQ(server().Documents("other", "log").size(), 1u);

  // Ordered stops at the first failure; errorsOnly leaves successes out; a
  // small cursor batch makes the driver fetch the rest with getMore.
  r = RunCommand(client_.get(), "admin", R"({
      "bulkWrite": 1, "ordered": true, "errorsOnly": true, "cursor": {"batchSize": 1},
      "nsInfo": [{"ns": "app.bw"}],
      "ops": [{"insert": 0, "document": {"_id": 10}}, {"insert": 0, "document": {"_id": 10}},
              {"insert": 0, "document": {"_id": 11}}]})");
  ASSERT_TRUE(r.ok) << r.error.message;
  // The first insert of _id 10 succeeds, the second clashes and ends the batch, so 11 is never
  // tried and nInserted stays at 1.
  EXPECT_NE(r.Text().find(R"("nErrors" : 1, "nInserted" : 1)"), std::string::npos) << r.Text();
  // The batch begins with idx 1, since errorsOnly leaves out the result of operation 0. An item
  // keeps the index of its operation and is not renumbered.
  EXPECT_NE(r.Text().find(R"("firstBatch" : [ { "ok" : 0.0, "idx" : 1)"), std::string::npos)
      << r.Text();

  // Deletes the _id 10 left by the previous command, then an _id that does not exist. With a batch
  // size of 1 the second result stays on the server until it is fetched.
  r = RunCommand(client_.get(), "admin", R"({
      "bulkWrite": 1, "cursor": {"batchSize": 1}, "nsInfo": [{"ns": "app.bw"}],
      "ops": [{"delete": 0, "filter": {"_id": 10}}, {"delete": 0, "filter": {"_id": 99}}]})");
  ASSERT_TRUE(r.ok);
  BsonPtr reply(bson_copy(r.reply.get()));
  // The rest of the results sits in a cursor on one server, so the getMore has to be sent to that
  // server. The option names it by the driver's own server id.
  BsonPtr cursor_opts = Doc(R"({"serverId": 1})");
  // The cursor takes over the reply it is given and destroys it, hence the copy: handing over a
  // document that another owner also frees would free it twice.
  mongoc_cursor_t* cur = mongoc_cursor_new_from_command_reply_with_opts(
      client_.get(), bson_copy(reply.get()), cursor_opts.get());
  CursorPtr owned(cur);
  auto results = Drain(cur);
  ASSERT_EQ(results.size(), 2u);
  // A delete that finds nothing is still a success, with n at 0. It arrives second, which shows
  // that the getMore continued after the first batch.
  EXPECT_EQ(results[1], R"({ "ok" : 1.0, "idx" : 1, "n" : 0 })");

  // Malformed commands must fail as a whole, not item by item. The checks after the loop pin the
  // codes of three of them: missing ops, an index 5 into an nsInfo with one entry, and ops of the
  // wrong type.
  for (const char* bad :
       {R"({"bulkWrite": 1, "nsInfo": []})",
        R"({"bulkWrite": 1, "ops": [{"insert": 5, "document": {}}], "nsInfo": [{"ns": "a.b"}]})",
        R"({"bulkWrite": 1, "ops": [], "nsInfo": [], "extra": 1})",
        R"({"bulkWrite": 1, "ops": "x", "nsInfo": []})"}) {
    SCOPED_TRACE(bad);
    auto res = RunCommand(client_.get(), "admin", bad);
    EXPECT_FALSE(res.ok);
  }
  EXPECT_EQ(RunCommand(client_.get(), "admin", R"({"bulkWrite": 1, "nsInfo": []})").error.code,
            40414u);
  EXPECT_EQ(
      RunCommand(
          client_.get(), "admin",
          R"({"bulkWrite": 1, "ops": [{"insert": 5, "document": {}}], "nsInfo": [{"ns": "a.b"}]})")
          .error.code,
      2u);
  EXPECT_EQ(RunCommand(client_.get(), "admin", R"({"bulkWrite": 1, "ops": "x", "nsInfo": []})")
                .error.code,
            14u);
}

// A duplicate key names its index, its key pattern and the clashing value,
// in an insert's writeErrors and in a client bulkWrite's reply items alike.
TEST_F(MongocTest, DuplicateKeysNameTheirIndexAsMongodDoes) {
  // Creates the collection along with the index. The document inserted next is the one that the
  // four cases below clash with.
  ASSERT_TRUE(RunCommand(client_.get(), "app",
                         R"({"createIndexes": "dk", "indexes": [{"key": {"email": 1},
                             "name": "email_1", "unique": true}]})")
                  .ok);
  InsertJson(Coll("dk"), R"({"_id": 1, "email": "a"})");
  const std::string id_error =
      R"("code" : 11000, "errmsg" : "E11000 duplicate key error collection: app.dk index: _id_ )"
      R"(dup key: { _id: 1 }", "keyPattern" : { "_id" : 1 }, "keyValue" : { "_id" : 1 })";
  // The errmsg is itself a string inside JSON text, so the quotes around the key value appear
  // escaped there, while keyValue shows them plain.
  const std::string email_error =
      R"("code" : 11000, "errmsg" : "E11000 duplicate key error collection: app.dk index: )"
      R"(email_1 dup key: { email: \"a\" }", "keyPattern" : { "email" : 1 }, )"
      R"("keyValue" : { "email" : "a" })";
  struct Case {
    std::string name;
    std::string db;
    std::string command;
    std::string want;
  };
  // Each case collides on one index only, so the error cannot name the wrong one by chance: a
  // taken _id comes with the free email "z", and the taken email "a" with a free _id, 2 or 3.
  const std::vector<Case> cases = {
      {"insert, _id index", "app", R"({"insert": "dk", "documents": [{"_id": 1, "email": "z"}]})",
       R"("writeErrors" : [ { "index" : 0, )" + id_error + " } ]"},
      {"insert, secondary unique index", "app",
       R"({"insert": "dk", "documents": [{"_id": 2, "email": "a"}]})",
       R"("writeErrors" : [ { "index" : 0, )" + email_error + " } ]"},
      {"bulkWrite, _id index", "admin",
       R"({"bulkWrite": 1, "nsInfo": [{"ns": "app.dk"}],
           "ops": [{"insert": 0, "document": {"_id": 1, "email": "z"}}]})",
       R"({ "ok" : 0.0, "idx" : 0, )" + id_error + R"(, "n" : 0 })"},
      {"bulkWrite, secondary unique index", "admin",
       R"({"bulkWrite": 1, "nsInfo": [{"ns": "app.dk"}],
           "ops": [{"update": 0, "filter": {"_id": 3}, "updateMods": {"_id": 3, "email": "a"},
                    "upsert": true}]})",
       R"({ "ok" : 0.0, "idx" : 0, )" + email_error + R"(, "n" : 0 })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunCommand(client_.get(), c.db.c_str(), c.command);
    // A duplicate is reported inside a successful reply by both commands. Only the wrapping
    // differs: insert puts it into writeErrors with an index, bulkWrite into a cursor item with
    // ok, idx and n.
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_NE(r.Text().find(c.want), std::string::npos) << r.Text();
  }
  // None of the four attempts may leave a trace, not even the upsert, which has to be refused
  // before its document is stored.
  EXPECT_EQ(server().Documents("app", "dk").size(), 1u);
}

// A server that announces a small maxBsonObjectSize refuses what mongod
// would refuse at that size, with mongod's codes and messages.
class MongocSmallLimitTest : public MongocTest {
 protected:
  void Configure(Options& o) override {
    // Called first so that the log capacity of the base fixture is kept; the lines after it add to
    // the options instead of replacing them.
    MongocTest::Configure(o);
    o.max_bson_object_size = 4096;
  }
};

// Tests the limit from both sides, with documents of 4096 and 4097 bytes. The size must hold
// wherever a document can come into being: insert, update, upsert and bulkWrite.
TEST_F(MongocSmallLimitTest, RefusesDocumentsOverTheAnnouncedSize) {
  auto hello = RunCommand(client_.get(), "admin", R"({"hello": 1})");
  ASSERT_TRUE(hello.ok);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, hello.reply.get(), "maxBsonObjectSize"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT32);
  EXPECT_EQ(bson_iter_int32(&it), 4096);

  InsertJson(Coll("lim"), R"({"_id": 1})");
  // {_id: int32, s: string} is 4096 bytes with 4074 characters.
  const std::string fits(4074, 'f');
  // One character more gives 4097 bytes. Besides the characters there are 4 bytes of document
  // length, 9 for _id (type, name with its null, int32), 8 around the string s (type, name,
  // length, null) and 1 at the end: 22 in all, and 22 + 4075 = 4097.
  const std::string over(4075, 'o');
  // 21000 characters exceed 16384, and also the 4096 + 16384 = 20480 that result if the allowance
  // is added to the document limit.
  const std::string beyond(21000, 'b');  // over the 16 KiB allowance for a command
  struct Case {
    std::string name;
    std::string db;
    std::string command;
    bool ok;
    std::string want;
  };
  // In the first five cases ok is true, because an oversized document fails its own statement and
  // not the command. The last one exceeds what a command may measure and fails as a whole, so its
  // error carries a codeName at the top level.
  const std::vector<Case> cases = {
      {"insert at the limit", "app",
       R"({"insert": "lim", "documents": [{"_id": 2, "s": ")" + fits + R"("}]})", true,
       R"({ "n" : 1,)"},
      {"insert over the limit", "app",
       R"({"insert": "lim", "documents": [{"_id": 3, "s": ")" + over + R"("}]})", true,
       R"("code" : 10334, "errmsg" : "object to insert too large. size in bytes: 4097, )"
       R"(max size: 4096" })"},
      {"update growing a document", "app",
       R"({"update": "lim", "updates": [{"q": {"_id": 1}, "u": {"$set": {"s": ")" + over +
           R"("}}}]})",
       true,
       R"("code" : 17419, "errmsg" : "Resulting document after update is larger than 4096" })"},
      {"upsert over the limit", "app",
       R"({"update": "lim", "updates": [{"q": {"_id": 4}, "u": {"_id": 4, "s": ")" + over +
           R"("}, "upsert": true}]})",
       true, R"("code" : 17420, "errmsg" : "Document to upsert is larger than 4096" })"},
      {"bulkWrite insert over the limit", "admin",
       R"({"bulkWrite": 1, "nsInfo": [{"ns": "app.lim"}], "ops": [{"insert": 0, "document": )"
       R"({"_id": 5, "s": ")" +
           over + R"("}}]})",
       true,
       R"({ "ok" : 0.0, "idx" : 0, "code" : 10334, "errmsg" : "object to insert too large. )"
       R"(size in bytes: 4097, max size: 4096", "n" : 0 })"},
      {"command beyond the allowance", "app",
       R"({"insert": "lim", "documents": [{"_id": 6, "s": ")" + beyond + R"("}]})", false,
       R"("code" : 10334, "codeName" : "BSONObjectTooLarge")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunCommand(client_.get(), c.db.c_str(), c.command);
    EXPECT_EQ(r.ok, c.ok) << r.error.message;
    EXPECT_NE(r.Text().find(c.want), std::string::npos) << r.Text();
  }
  const auto stored = server().Documents("app", "lim");
  ASSERT_EQ(stored.size(), 2u);
  // An empty document takes 5 bytes and an int32 _id adds 9. Any remnant of the refused update
  // would make it longer.
  EXPECT_EQ(stored[0].size(), 14u);  // _id 1 unchanged
  EXPECT_EQ(stored[1].size(), 4096u);

  // One value just below 1 KiB and one just above 16 MiB. Start has to return no server for them;
  // it must not round them to the nearest size it supports.
  for (size_t bad : {size_t{1023}, size_t{16 * 1024 * 1024 + 1}}) {
    Options o;
    o.max_bson_object_size = bad;
    EXPECT_FALSE(Server::Start(o).has_value()) << bad;
  }
}

// Fixture for a server that demands credentials. It has no shared client: each client in the test
// is built from a URI with its own credentials, or with none.
class MongocAuthTest : public MongocTest {
 protected:
  void Configure(Options& o) override {
    o.user = "svc";
    // A colon separates user and password in a connection string, so a password that contains one
    // has to be percent-encoded there. Signing in with direct_uri() covers that step too.
    o.password = "s3cr:et";
  }
  // Calls the base class's SetUp directly and skips MongocTest::SetUp, which would connect
  // client_. TearDown copes with this, as resetting an empty pointer does nothing.
  void SetUp() override { support::DevServerTest::SetUp(); }
};

TEST_F(MongocAuthTest, RequiresPlainCredentials) {
  ClientPtr good = Connect(direct_uri());
  auto ping = RunCommand(good.get(), "admin", R"({"ping": 1})");
  EXPECT_TRUE(ping.ok) << ping.error.message;

  ClientPtr wrong = Connect("mongodb://svc:nope@" + server().Address() +
                            "/?directConnection=true&authMechanism=PLAIN");
  // The client connects and authenticates when it first needs the server, so the wrong password
  // shows up in the result of this command and not in Connect.
  auto denied = RunCommand(wrong.get(), "admin", R"({"ping": 1})");
  EXPECT_FALSE(denied.ok);
  // The driver reports a failed sign-in under its own client domain and code. Of the server's
  // reply, only the message text is passed on inside the driver's message.
  EXPECT_EQ(denied.error.domain, static_cast<uint32_t>(MONGOC_ERROR_CLIENT));
  EXPECT_EQ(denied.error.code, static_cast<uint32_t>(MONGOC_ERROR_CLIENT_AUTHENTICATE));
  EXPECT_NE(std::string(denied.error.message).find("Authentication failed."), std::string::npos)
      << denied.error.message;

  ClientPtr anonymous = Connect(server().URIWithoutCredentials(true));
  // A client without credentials gets a connection but no data: a command that needs
  // authentication is refused by name with code 13.
  auto unauth = RunCommand(anonymous.get(), "app", R"({"find": "x"})");
  EXPECT_FALSE(unauth.ok);
  EXPECT_EQ(unauth.error.code, 13u);
  EXPECT_STREQ(unauth.error.message, "command find requires authentication");
  // hello must be answered before authentication, because the driver sends it to open a connection
  // and could not get as far as signing in otherwise.
  auto hello = RunCommand(anonymous.get(), "admin", R"({"hello": 1})");
  EXPECT_TRUE(hello.ok) << hello.error.message;
}

// ---- change streams ----

TEST_F(MongocTest, ChangeStreamDeliversEveryWriteInOrderAndResumes) {
  // The test opens a stream, makes five writes through a second client, reads the five events
  // while collecting a token after each, and finally opens new streams from those tokens to see
  // that each continues at the right place.
  mongoc_database_t* db = mongoc_client_get_database(client_.get(), "app");
  // The _id has to stay in the projection: it is the resume token of the event, and the driver
  // reports an error for an event without one.
  BsonPtr pipeline = Doc(R"({"pipeline": [{"$project": {"_id": 1, "operationType": 1, "ns": 1,
                             "documentKey": 1, "fullDocument": 1, "wallTime": 1}}]})");
  // A batch size of 2 spreads the five events over several replies, so the tokens are also tested
  // across batch borders. The wait of 50 ms is looked for in the log at the end.
  BsonPtr opts = Doc(R"({"fullDocument": "updateLookup", "maxAwaitTimeMS": 50, "batchSize": 2})");
  StreamPtr stream(mongoc_database_watch(db, pipeline.get(), opts.get()));
  // A resume token exists before any event.
  const bson_t* t0 = mongoc_change_stream_get_resume_token(stream.get());
  ASSERT_NE(t0, nullptr);
  // The token returned by the stream belongs to the stream and changes as it advances, so a copy
  // is needed to use it later.
  BsonPtr start(bson_copy(t0));

  ClientPtr writer = Connect(direct_uri());
  mongoc_collection_t* w = mongoc_client_get_collection(writer.get(), "app", "events");
  bson_error_t err;
  ASSERT_TRUE(
      mongoc_collection_insert_one(w, Doc(R"({"_id": 1, "a": 1})").get(), nullptr, nullptr, &err));
  ASSERT_TRUE(mongoc_collection_update_one(
      w, Doc(R"({"_id": 1})").get(), Doc(R"({"$set": {"a": 2}})").get(), nullptr, nullptr, &err));
  ASSERT_TRUE(mongoc_collection_replace_one(w, Doc(R"({"_id": 1})").get(), Doc(R"({"b": 3})").get(),
                                            nullptr, nullptr, &err));
  ASSERT_TRUE(mongoc_collection_insert_one(w, Doc(R"({"_id": 2})").get(), nullptr, nullptr, &err));
  ASSERT_TRUE(mongoc_collection_delete_one(w, Doc(R"({"_id": 1})").get(), nullptr, nullptr, &err));
  mongoc_collection_destroy(w);

  std::vector<std::string> types;
  std::vector<BsonPtr> tokens;
  const bson_t* ev;
  // next also returns false when a wait ends without events, so one false does not mean that the
  // stream is finished. The bound of 100 rounds of about 50 ms keeps a missing event from hanging
  // the test.
  for (int polls = 0; types.size() < 5 && polls < 100; ++polls) {
    while (mongoc_change_stream_next(stream.get(), &ev)) {
      bson_iter_t it;
      ASSERT_TRUE(bson_iter_init_find(&it, ev, "operationType"));
      types.emplace_back(bson_iter_utf8(&it, nullptr));
      if (types.back() == "update") {
        // updateLookup reads the document when the event is read: by then it is deleted.
        EXPECT_NE(Json(ev).find(R"("fullDocument" : null)"), std::string::npos) << Json(ev);
      }
      // Taken inside the loop, right after the event, so that tokens[k] stands for the position
      // after types[k]. The token is copied because the stream replaces it with the next event.
      tokens.emplace_back(bson_copy(mongoc_change_stream_get_resume_token(stream.get())));
    }
    // Separates a quiet stream from a failed one, as next returns false for both.
    ASSERT_FALSE(mongoc_change_stream_error_document(stream.get(), &err, nullptr)) << err.message;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"insert", "update", "replace", "insert", "delete"}));
  ASSERT_EQ(tokens.size(), 5u);

  // Resuming after each delivered token yields exactly the rest.
  for (size_t k = 0; k < tokens.size(); ++k) {
    SCOPED_TRACE(k);
    // Each round builds its own options with a short wait of 20 ms, as the stream with nothing
    // left to deliver ends its loop by running into that wait.
    bson_t resume_opts = BSON_INITIALIZER;
    BSON_APPEND_DOCUMENT(&resume_opts, "resumeAfter", tokens[k].get());
    BSON_APPEND_INT64(&resume_opts, "maxAwaitTimeMS", 20);
    StreamPtr resumed(mongoc_database_watch(db, pipeline.get(), &resume_opts));
    bson_destroy(&resume_opts);
    std::vector<std::string> rest;
    while (mongoc_change_stream_next(resumed.get(), &ev)) {
      bson_iter_t it;
      bson_iter_init_find(&it, ev, "operationType");
      rest.emplace_back(bson_iter_utf8(&it, nullptr));
    }
    // After token 0 the four events from update to delete must follow; after token 4 none. A
    // stream that repeated the event of its token would return one too many.
    EXPECT_EQ(rest, std::vector<std::string>(types.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                                             types.end()));
  }
  // The token taken before the first event replays everything.
  bson_t from_start = BSON_INITIALIZER;
  BSON_APPEND_DOCUMENT(&from_start, "resumeAfter", start.get());
  BSON_APPEND_INT64(&from_start, "maxAwaitTimeMS", 20);
  StreamPtr replay(mongoc_database_watch(db, pipeline.get(), &from_start));
  bson_destroy(&from_start);
  int n = 0;
  while (mongoc_change_stream_next(replay.get(), &ev)) ++n;
  EXPECT_EQ(n, 5);
  stream.reset();
  replay.reset();
  mongoc_database_destroy(db);

  auto gm = server().ReceivedCommands("getMore");
  ASSERT_FALSE(gm.empty());
  // The first getMore in the log comes from the original stream, which was read before the resumed
  // ones were opened. Those ask for 20 ms, so 50 can only be the value set on the first.
  EXPECT_NE(gm.front().Json().find(R"("maxTimeMS" : 50)"), std::string::npos) << gm.front().Json();
}

// Checks that a getMore is held open and answered as soon as a change arrives. The main thread
// blocks in next while a second thread writes directly on the server, so client_ is never used by
// two threads at once.
TEST_F(MongocTest, ChangeStreamGetMoreWaitsForNewChanges) {
  mongoc_database_t* db = mongoc_client_get_database(client_.get(), "app");
  // The wait is long so that a single call to next can span the write. If the server answered at
  // once with an empty batch, next would return false and the test would fail.
  BsonPtr opts = Doc(R"({"maxAwaitTimeMS": 10000})");
  StreamPtr stream(mongoc_database_watch(db, Doc("{}").get(), opts.get()));
  std::jthread writer([&] {
    // Write only once the getMore has reached the server, so the change
    // arrives while it is parked.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline lets the thread end even if no getMore ever comes. Without it, the jthread
    // would be joined on destruction and the test would hang.
    while (server().ReceivedCommands("getMore").empty() &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(server().Insert("app", "late", {*FromJson(R"({"_id": 7})")}).has_value());
  });
  const bson_t* ev = nullptr;
  bool got = mongoc_change_stream_next(stream.get(), &ev);
  ASSERT_TRUE(got);
  EXPECT_NE(Json(ev).find(R"("documentKey" : { "_id" : 7 })"), std::string::npos);
  // The lambda works on the test's own objects by reference, so the thread must have ended before
  // they are taken down.
  writer.join();
  stream.reset();
  mongoc_database_destroy(db);
}

// The token is taken before a write whose oplog entry is then removed. A stream resumed from it
// would skip that write without notice, so the server has to refuse and not start at the oldest
// entry it still has.
TEST_F(MongocTest, ResumeBeyondTheOplogWindowFailsWithHistoryLost) {
  mongoc_database_t* db = mongoc_client_get_database(client_.get(), "app");
  BsonPtr opts = Doc(R"({"maxAwaitTimeMS": 20})");
  StreamPtr stream(mongoc_database_watch(db, Doc("{}").get(), opts.get()));
  BsonPtr token(bson_copy(mongoc_change_stream_get_resume_token(stream.get())));
  stream.reset();
  ASSERT_TRUE(server().Insert("app", "c", {*FromJson(R"({"_id": 1})")}).has_value());
  auto trunc = RunCommand(client_.get(), "admin", R"({"devserverTruncateOplog": 1})");
  ASSERT_TRUE(trunc.ok) << trunc.error.message;

  bson_t resume = BSON_INITIALIZER;
  BSON_APPEND_DOCUMENT(&resume, "resumeAfter", token.get());
  // The driver returns a stream object even though the aggregate fails. The error is kept in it
  // and is read after next has returned false.
  StreamPtr lost(mongoc_database_watch(db, Doc("{}").get(), &resume));
  bson_destroy(&resume);
  const bson_t* ev;
  EXPECT_FALSE(mongoc_change_stream_next(lost.get(), &ev));
  bson_error_t err;
  const bson_t* reply = nullptr;
  // The reply belongs to the stream, so it has to be read before lost is reset below.
  ASSERT_TRUE(mongoc_change_stream_error_document(lost.get(), &err, &reply));
  EXPECT_EQ(err.code, 286u);
  EXPECT_STREQ(err.message,
               "Resume of change stream was not possible, as the resume point may no longer be in "
               "the oplog.");
  EXPECT_NE(Json(reply).find(R"("codeName" : "ChangeStreamHistoryLost")"), std::string::npos);
  // The label tells the driver that resuming again is pointless, so the error reaches the caller
  // without further attempts.
  EXPECT_NE(Json(reply).find(R"("errorLabels" : [ "NonResumableChangeStreamError" ])"),
            std::string::npos)
      << Json(reply);
  lost.reset();
  mongoc_database_destroy(db);
}

// Both inserts come before the stream is opened and must not show up in it. Then five events
// follow: the rename, the drop of b, the drop of a2 that dropping the database causes, the
// dropDatabase itself and the closing invalidate.
TEST_F(MongocTest, DatabaseStreamSeesDropRenameDropDatabaseAndInvalidate) {
  ASSERT_TRUE(server().Insert("app", "a", {*FromJson(R"({"_id": 1})")}).has_value());
  ASSERT_TRUE(server().Insert("app", "b", {*FromJson(R"({"_id": 1})")}).has_value());
  mongoc_database_t* db = mongoc_client_get_database(client_.get(), "app");
  BsonPtr opts = Doc(R"({"maxAwaitTimeMS": 20})");
  StreamPtr stream(mongoc_database_watch(db, Doc("{}").get(), opts.get()));
  // The rename is sent to admin and gives both names with their database. From here on the
  // collection is called a2, the name that the third event must carry.
  ASSERT_TRUE(
      RunCommand(client_.get(), "admin", R"({"renameCollection": "app.a", "to": "app.a2"})").ok);
  ASSERT_TRUE(RunCommand(client_.get(), "app", R"({"drop": "b"})").ok);
  ASSERT_TRUE(RunCommand(client_.get(), "app", R"({"dropDatabase": 1})").ok);
  std::vector<std::string> events;
  const bson_t* ev;
  // Ends on the invalidate event, on an error, or after 20 rounds, whichever comes first, so that
  // a missing event leads to a failed count and not to an endless loop.
  for (int polls = 0; polls < 20; ++polls) {
    while (mongoc_change_stream_next(stream.get(), &ev)) events.push_back(Json(ev));
    bson_error_t err;
    if (mongoc_change_stream_error_document(stream.get(), &err, nullptr)) break;
    if (!events.empty() && events.back().find("invalidate") != std::string::npos) break;
  }
  // An ASSERT, because the lines below index into the list up to 4.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_NE(events[0].find(R"("operationType" : "rename")"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find(R"("to" : { "db" : "app", "coll" : "a2" })"), std::string::npos);
  EXPECT_NE(events[1].find(R"("operationType" : "drop")"), std::string::npos);
  EXPECT_NE(events[2].find(R"("ns" : { "db" : "app", "coll" : "a2" })"), std::string::npos);
  EXPECT_NE(events[3].find(R"("operationType" : "dropDatabase")"), std::string::npos);
  EXPECT_NE(events[4].find(R"("operationType" : "invalidate")"), std::string::npos);
  stream.reset();
  mongoc_database_destroy(db);
}

// A primary that writes a no-op whenever it has been idle for the interval,
// as replica-set primaries do.
class MongocNoopTest : public MongocTest {
 protected:
  // Long compared with the 20 ms between the writes in the test, so a slow machine does not easily
  // open a gap wide enough for a no-op, and still short enough to wait for several times.
  static constexpr std::chrono::milliseconds kInterval{500};
  void Configure(Options& o) override {
    MongocTest::Configure(o);
    o.noop_interval = kInterval;
  }
  // Oplog entries dropped by a full truncation.
  int64_t Truncate() {
    auto r = RunCommand(client_.get(), "admin", R"({"devserverTruncateOplog": 1})");
    EXPECT_TRUE(r.ok) << r.error.message;
    bson_iter_t it;
    // A failure returns -1, which differs from any number of removed entries, so a caller's
    // comparison fails too. The count is read as int64 whichever integer type the reply uses.
    if (!r.ok || !bson_iter_init_find(&it, r.reply.get(), "removed")) return -1;
    return bson_iter_as_int64(&it);
  }
};

// Covers two sides of the no-op writer: on an idle server it moves the resume token although no
// event is delivered, and under steady writes it stays quiet.
TEST_F(MongocNoopTest, AnIdleServerMovesTheStreamPositionWithoutEvents) {
  mongoc_database_t* db = mongoc_client_get_database(client_.get(), "app");
  BsonPtr opts = Doc(R"({"maxAwaitTimeMS": 100})");
  StreamPtr stream(mongoc_database_watch(db, Doc("{}").get(), opts.get()));
  BsonPtr first(bson_copy(mongoc_change_stream_get_resume_token(stream.get())));
  std::vector<std::string> events;
  const bson_t* ev;
  bool moved = false;
  // Ten intervals, 5 seconds, bound the wait. The loop normally ends much earlier, with the first
  // token that differs from the one taken at the start.
  const auto give_up = std::chrono::steady_clock::now() + 10 * kInterval;
  while (!moved && std::chrono::steady_clock::now() < give_up) {
    while (mongoc_change_stream_next(stream.get(), &ev)) events.push_back(Json(ev));
    bson_error_t err;
    ASSERT_FALSE(mongoc_change_stream_error_document(stream.get(), &err, nullptr)) << err.message;
    // The token advances here without an event, through the position that the server sends along
    // with empty batches. This keeps the token of a quiet stream from falling out of the oplog.
    moved = !bson_equal(first.get(), mongoc_change_stream_get_resume_token(stream.get()));
  }
  EXPECT_TRUE(moved) << "the position of an idle stream stood still";
  // The message reads events.front() only if the check fails, which means that the list is not
  // empty, so the access is valid.
  EXPECT_TRUE(events.empty()) << "a no-op showed as " << events.front();
  stream.reset();
  mongoc_database_destroy(db);

  // Writes closer together than the interval leave no room for a no-op;
  // once they stop, the no-ops come back.
  Truncate();
  mongoc_collection_t* c = Coll("busy");
  constexpr int kWrites = 20;
  for (int i = 0; i < kWrites; ++i) {
    InsertJson(c, "{\"_id\": " + std::to_string(i) + "}");
    // 500 ms divided by 25 is 20 ms, so the pause between two writes stays far below the interval.
    std::this_thread::sleep_for(kInterval / 25);
  }
  // The oplog was emptied just before, so what is removed now was written since. Exactly 20 means
  // one entry per insert, none for creating the collection and no no-op in between.
  EXPECT_EQ(Truncate(), kWrites);
  // Three intervals without a write leave room for at least one no-op. A lower bound is checked,
  // since the exact number depends on timing.
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_GE(Truncate(), 1);
}

// First sends faulty $changeStream stages and checks the codes, then uses raw aggregate and
// getMore commands to look at replies that the driver's stream would hide, such as operationTime
// and the cursor id.
TEST_F(MongocTest, ChangeStreamOptionsAreValidated) {
  struct Case {
    const char* stage;
    uint32_t code;
  };
  // A token that cannot be read and a token of the wrong type share one code, while two starting
  // points at once are refused with codes that depend on which options are combined.
  const Case cases[] = {
      {R"({"$changeStream": {"resumeAfter": {"_data": "zz"}}})", 260},
      {R"({"$changeStream": {"resumeAfter": 5}})", 260},
      {R"({"$changeStream": {"resumeAfter": {"_data": "000000000000000100"},
                             "startAfter": {"_data": "000000000000000100"}}})",
       50865},
      {R"({"$changeStream": {"startAtOperationTime": {"$timestamp": {"t": 1, "i": 1}},
                             "resumeAfter": {"_data": "000000000000000100"}}})",
       40674},
      {R"({"$changeStream": {"fullDocument": "sometimes"}})", 2},
      {R"({"$changeStream": {"bogus": 1}})", 40415},
      {R"({"$changeStream": {"showExpandedEvents": true}})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    auto r =
        RunCommand(client_.get(), "app",
                   std::string(R"({"aggregate": 1, "cursor": {}, "pipeline": [)") + c.stage + "]}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.code, c.code) << r.error.message;
  }
  auto late = RunCommand(
      client_.get(), "app",
      R"({"aggregate": 1, "cursor": {}, "pipeline": [{"$match": {}}, {"$changeStream": {}}]})");
  // $changeStream is accepted as the first stage only, so even an empty $match in front of it is
  // refused.
  EXPECT_EQ(late.error.code, 40602u) << late.error.message;

  // startAtOperationTime is inclusive: the write at that time is delivered.
  ASSERT_TRUE(server().Insert("app", "t", {*FromJson(R"({"_id": 1})")}).has_value());
  auto opened =
      RunCommand(client_.get(), "app",
                 R"({"aggregate": 1, "cursor": {}, "pipeline": [{"$changeStream": {}}]})");
  ASSERT_TRUE(opened.ok);
  bson_iter_t it;
  // The reply to opening a stream carries the time of the latest write, which here is the insert
  // just above. Using it as a starting point therefore aims exactly at that write.
  ASSERT_TRUE(bson_iter_init_find(&it, opened.reply.get(), "operationTime"));
  uint32_t t, i;
  bson_iter_timestamp(&it, &t, &i);
  std::string at =
      R"({"aggregate": 1, "cursor": {}, "pipeline": [{"$changeStream": {"startAtOperationTime": {"$timestamp": {"t": )" +
      std::to_string(t) + R"(, "i": )" + std::to_string(i) + "}}}}]}";
  auto from_op_time = RunCommand(client_.get(), "app", at);
  ASSERT_TRUE(from_op_time.ok) << from_op_time.error.message;
  // The event is expected in the reply to the aggregate itself. If the start were exclusive, the
  // insert would be missing, as nothing was written after it.
  EXPECT_NE(from_op_time.Text().find(R"("documentKey" : { "_id" : 1 })"), std::string::npos)
      << from_op_time.Text();
  // A collection stream is invalidated by the drop of its collection.
  auto coll_stream =
      RunCommand(client_.get(), "app",
                 R"({"aggregate": "t", "cursor": {}, "pipeline": [{"$changeStream": {}}]})");
  // This stream names the collection t where the ones above pass 1 for the whole database. It has
  // to be open before the drop, so that the drop lies ahead of its position.
  ASSERT_TRUE(coll_stream.ok);
  ASSERT_TRUE(RunCommand(client_.get(), "app", R"({"drop": "t"})").ok);
  bson_iter_t cid;
  ASSERT_TRUE(bson_iter_init(&cid, coll_stream.reply.get()) &&
              bson_iter_find_descendant(&cid, "cursor.id", &cid));
  // The id is written as $numberLong text so that it keeps its 64-bit type and its full value; a
  // plain JSON number could become a different type.
  std::string get_more = R"({"getMore": {"$numberLong": ")" +
                         std::to_string(bson_iter_int64(&cid)) +
                         R"("}, "collection": "t", "maxTimeMS": 100})";
  auto next = RunCommand(client_.get(), "app", get_more);
  ASSERT_TRUE(next.ok) << next.error.message;
  EXPECT_NE(next.Text().find(R"("operationType" : "drop")"), std::string::npos) << next.Text();
  // Both events must come in the same reply, as the id of 0 checked below means that the cursor is
  // closed and cannot be asked again.
  EXPECT_NE(next.Text().find(R"("operationType" : "invalidate")"), std::string::npos)
      << next.Text();
  EXPECT_NE(next.Text().find(R"("id" : 0)"), std::string::npos) << next.Text();
}

// ---- fault injection ----

TEST_F(MongocTest, FailCommandInjectsErrorsLabelsAndClosedConnections) {
  // Each fail point is set, observed and used up or switched off before the next step, as one left
  // on would disturb the commands that follow.
  auto fp = RunCommand(client_.get(), "admin",
                       R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
      "data": {"failCommands": ["find"], "errorCode": 91, "errorLabels": ["Custom"]}})");
  ASSERT_TRUE(fp.ok) << fp.error.message;
  // The failure has to reach the caller: had the command been sent again on the way, the single
  // shot would be spent and the error would never be seen. The second find below shows that it was
  // counted down to nothing.
  auto first = RunCommand(client_.get(), "app", R"({"find": "x"})");
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.error.code, 91u);
  EXPECT_NE(first.Text().find(R"("errorLabels" : [ "Custom" ])"), std::string::npos)
      << first.Text();
  EXPECT_TRUE(RunCommand(client_.get(), "app", R"({"find": "x"})").ok);

  ASSERT_TRUE(RunCommand(client_.get(), "admin",
                         R"({"configureFailPoint": "failCommand", "mode": "alwaysOn",
      "data": {"failCommands": ["ping"], "closeConnection": true}})")
                  .ok);
  auto closed = RunCommand(client_.get(), "admin", R"({"ping": 1})");
  EXPECT_FALSE(closed.ok);
  // No reply arrives, so the error comes from the driver's stream layer and has no server code
  // that could be checked.
  EXPECT_EQ(closed.error.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM))
      << closed.error.message;
  // alwaysOn does not wear off, so it must be switched off before the ping below. For this command
  // the client already has to open a new connection, as the previous one was closed.
  ASSERT_TRUE(
      RunCommand(client_.get(), "admin", R"({"configureFailPoint": "failCommand", "mode": "off"})")
          .ok);
  EXPECT_TRUE(RunCommand(client_.get(), "admin", R"({"ping": 1})").ok);

  ASSERT_TRUE(RunCommand(client_.get(), "admin",
                         R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
      "data": {"failCommands": ["insert"], "writeConcernError": {"code": 100, "codeName": "UnsatisfiableWriteConcern", "errmsg": "wc"}}})")
                  .ok);
  mongoc_collection_t* c = Coll("wce");
  bson_error_t err;
  // The insert returns false although the document is stored. The domain is what tells a caller
  // that the write took place and only its acknowledgement failed.
  EXPECT_FALSE(mongoc_collection_insert_one(c, Doc(R"({"_id": 1})").get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.domain, static_cast<uint32_t>(MONGOC_ERROR_WRITE_CONCERN)) << err.message;
  EXPECT_EQ(server().Documents("app", "wce").size(), 1u);  // the write itself happened

  // A blocked command still completes; the change-stream getMore error is labelled resumable.
  ASSERT_TRUE(server()
                  .ConfigureFailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
      "data": {"failCommands": ["ping"], "blockConnection": true, "blockTimeMS": 50}})")
                  .has_value());
  EXPECT_TRUE(RunCommand(client_.get(), "admin", R"({"ping": 1})").ok);
  // An unknown fail point name is refused even when it is only to be switched off, so a misspelt
  // name does not pass unnoticed.
  EXPECT_FALSE(
      server().ConfigureFailPoint(R"({"configureFailPoint": "nope", "mode": "off"})").has_value());
}

// The next getMore fails once with a code that the driver may resume from. The driver must open a
// new stream from its last token and deliver the insert as if nothing had happened.
TEST_F(MongocTest, ChangeStreamResumesAfterLabelledGetMoreErrors) {
  mongoc_database_t* db = mongoc_client_get_database(client_.get(), "app");
  BsonPtr opts = Doc(R"({"maxAwaitTimeMS": 20})");
  StreamPtr stream(mongoc_database_watch(db, Doc("{}").get(), opts.get()));
  ASSERT_TRUE(server().Insert("app", "r", {*FromJson(R"({"_id": 1})")}).has_value());
  // Set after the stream is open and for getMore only, so neither the opening aggregate nor the
  // one that resumes is affected.
  ASSERT_TRUE(server()
                  .ConfigureFailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
      "data": {"failCommands": ["getMore"], "errorCode": 6}})")
                  .has_value());
  const bson_t* ev;
  std::vector<std::string> seen;
  for (int polls = 0; seen.empty() && polls < 20; ++polls) {
    while (mongoc_change_stream_next(stream.get(), &ev)) seen.push_back(Json(ev));
    bson_error_t err;
    // The failed getMore must not surface here: an error at this point would mean that the driver
    // did not take it as resumable.
    ASSERT_FALSE(mongoc_change_stream_error_document(stream.get(), &err, nullptr)) << err.message;
  }
  // Exactly one event, so the resumed stream has neither lost the insert nor delivered it twice.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find(R"("documentKey" : { "_id" : 1 })"), std::string::npos);
  EXPECT_GE(server().ReceivedCommands("aggregate").size(), 2u);  // resumed with a new aggregate
  stream.reset();
  mongoc_database_destroy(db);
}

// The filter is applied to each document, not to the command. Ids 2 and 4 sit at indexes 1 and 3
// of the batch and fail there, while 1, 3 and 5 are stored.
TEST_F(MongocTest, FailDocumentWriteFailsOnlyMatchingIds) {
  ASSERT_TRUE(RunCommand(client_.get(), "admin",
                         R"({"configureFailPoint": "failDocumentWrite", "mode": "alwaysOn",
      "data": {"filter": {"_id": {"$in": [2, 4]}}, "errorCode": 10334, "errmsg": "too big"}})")
                  .ok);
  mongoc_collection_t* c = Coll("fdw");
  std::vector<BsonPtr> docs;
  std::vector<const bson_t*> ptrs;
  // ptrs holds the addresses of the documents themselves, which stay put when docs grows and moves
  // its owning pointers.
  for (int i = 1; i <= 5; ++i) {
    docs.push_back(Doc("{\"_id\": " + std::to_string(i) + "}"));
    ptrs.push_back(docs.back().get());
  }
  bson_t reply;
  bson_error_t err;
  BsonPtr opts = Doc(R"({"ordered": false})");
  EXPECT_FALSE(
      mongoc_collection_insert_many(c, ptrs.data(), ptrs.size(), opts.get(), &reply, &err));
  std::string t = Json(&reply);
  bson_destroy(&reply);
  EXPECT_NE(t.find(R"({ "index" : 1, "code" : 10334, "errmsg" : "too big" })"), std::string::npos)
      << t;
  EXPECT_NE(t.find(R"({ "index" : 3, "code" : 10334, "errmsg" : "too big" })"), std::string::npos)
      << t;
  EXPECT_EQ(server().Documents("app", "fdw").size(), 3u);

  // Documents stored from C++ bypass the fail point.
  ASSERT_TRUE(server().Insert("app", "fdw", {*FromJson(R"({"_id": 4})")}).has_value());
  auto bw =
      RunCommand(client_.get(), "admin", R"({"bulkWrite": 1, "ordered": false, "errorsOnly": true,
      "nsInfo": [{"ns": "app.fdw"}],
      "ops": [{"update": 0, "filter": {"_id": 2}, "updateMods": {"_id": 2, "v": 1}, "upsert": true},
              {"update": 0, "filter": {"_id": 3}, "updateMods": {"_id": 3, "v": 1}, "upsert": true},
              {"delete": 0, "filter": {"_id": 4}}]})");
  ASSERT_TRUE(bw.ok) << bw.error.message;
  // The fail point also applies to updates with upsert and to deletes: operations 0 and 2 touch
  // ids 2 and 4 and fail, and operation 1 on _id 3 goes through. Unordered mode lets all three
  // run.
  EXPECT_NE(bw.Text().find(R"("nErrors" : 2)"), std::string::npos) << bw.Text();
  EXPECT_NE(bw.Text().find(R"("idx" : 0, "code" : 10334)"), std::string::npos) << bw.Text();
  EXPECT_NE(bw.Text().find(R"("idx" : 2, "code" : 10334)"), std::string::npos) << bw.Text();

  // {times: 1}: the next matching write fails once, then writes succeed.
  ASSERT_TRUE(
      server()
          .ConfigureFailPoint(R"({"configureFailPoint": "failDocumentWrite", "mode": {"times": 1},
      "data": {"filter": {"_id": "retry"}, "errorCode": 91, "operations": ["insert"]}})")
          .has_value());
  EXPECT_FALSE(
      mongoc_collection_insert_one(c, Doc(R"({"_id": "retry"})").get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 91u);
  // Sends the same document again. It succeeds only if the failed attempt stored nothing;
  // otherwise the _id would clash.
  EXPECT_TRUE(
      mongoc_collection_insert_one(c, Doc(R"({"_id": "retry"})").get(), nullptr, nullptr, &err))
      << err.message;
}

// Runs its test once per server mode. It derives from the plain server fixture, without the
// ready-made client, because the test picks its own URIs.
class MongocModeTest : public support::DevServerTest, public ::testing::WithParamInterface<Mode> {
 protected:
  // The test parameter is set before the fixture is created, so it can already be read here,
  // before the server starts.
  void Configure(Options& o) override { o.mode = GetParam(); }
};

TEST_P(MongocModeTest, AnnouncesItsTopology) {
  // A direct connection accepts whatever kind of server answers, so the same test body can ask
  // each mode what it announces.
  ClientPtr c = Connect(server().DirectURI());
  auto hello = RunCommand(c.get(), "admin", R"({"hello": 1})");
  ASSERT_TRUE(hello.ok) << hello.error.message;
  std::string t = hello.Text();
  bool replset = GetParam() == Mode::kReplicaSet;
  // Compares two booleans, so the field must be present in replica-set mode and absent in the
  // other two.
  EXPECT_EQ(t.find(R"("setName" : "rs0")") != std::string::npos, replset) << t;
  // This message is how drivers recognise a mongos, so it may appear in sharded mode alone.
  EXPECT_EQ(t.find(R"("msg" : "isdbgrid")") != std::string::npos, GetParam() == Mode::kSharded)
      << t;
  auto cs = RunCommand(c.get(), "app",
                       R"({"aggregate": 1, "pipeline": [{"$changeStream": {}}], "cursor": {}})");
  // Change streams need an oplog, which a standalone server does not have, so that mode has to
  // refuse the stage while the other two accept it.
  EXPECT_EQ(cs.ok, GetParam() != Mode::kStandalone) << cs.error.message;
  if (!cs.ok) {
    EXPECT_EQ(cs.error.code, 40573u);
  }
  // The plain seed-list URI connects in every mode.
  ClientPtr seeded = Connect(server().ReplicaSetURI());
  EXPECT_TRUE(RunCommand(seeded.get(), "admin", R"({"ping": 1})").ok);
}

// Lists the modes by hand, so a mode added to the enum is tested only once it is named here as
// well.
INSTANTIATE_TEST_SUITE_P(Modes, MongocModeTest,
                         ::testing::Values(Mode::kReplicaSet, Mode::kStandalone, Mode::kSharded));

}  // namespace
}  // namespace ferrolt::devserver
