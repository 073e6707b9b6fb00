#include "mongodb/decode.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <string>
#include <vector>

#include "bson/doc.h"
#include "bson/ext_json.h"
#include "mongo/error.h"
#include "mongodb/change_stream.h"
#include "mongodb/errors.h"
#include "mongodb/fixtures.h"

namespace ferrolt::mongodb {
namespace {

using testing::CanonicalOf;
using testing::RawFromJSON;

TEST(DecodeIDTest, AcceptedKinds) {
  struct Case {
    std::string json;
    mongoid::MongoID want;
  };
  mongoid::ObjectID oid;
  oid.bytes = {0x65, 0xf1, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7, 0x08, 0x09, 0x1a, 0x2b};
  const std::vector<Case> cases = {
      {R"({"_id": "k", "x": 1})", mongoid::MongoID{std::string("k")}},
      {R"({"_id": {"$oid": "65f1a2b3c4d5e6f708091a2b"}})", mongoid::MongoID{oid}},
      {R"({"a": 1, "_id": {"$numberInt": "7"}})", mongoid::MongoID{int32_t{7}}},
      {R"({"_id": {"$numberLong": "7"}})", mongoid::MongoID{int64_t{7}}},
      {R"({"_id": {"$numberDouble": "2.5"}})", mongoid::MongoID{2.5}},
      {R"({"_id": {"$binary": {"base64": "AQI=", "subType": "04"}}})",
       mongoid::MongoID{mongoid::Binary{4, {1, 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = decodeID(RawFromJSON(c.json).bytes());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_TRUE(got->Equal(c.want));
  }
}

TEST(DecodeIDTest, Refusals) {
  struct Case {
    std::string name;
    bson::Raw raw;
    base::Error sentinel;
    std::string want;
  };
  // Seven bytes that claim to be six.
  const bson::Raw corrupt = bson::Raw::Copy(std::vector<uint8_t>{6, 0, 0, 0, 0, 0, 0});
  const std::vector<Case> cases = {
      {"date", RawFromJSON(R"({"_id": {"$date": {"$numberLong": "0"}}})"), ErrUnsupportedType,
       "bson type unsupported by encoding contract: _id type bson::DateTime"},
      {"decimal", RawFromJSON(R"({"_id": {"$numberDecimal": "1"}})"), ErrUnsupportedType,
       "bson type unsupported by encoding contract: _id type bson::Decimal128"},
      {"document", RawFromJSON(R"({"_id": {"a": 1}})"), ErrUnsupportedType,
       "bson type unsupported by encoding contract: _id type bson::Document"},
      {"minkey", RawFromJSON(R"({"_id": {"$minKey": 1}})"), ErrUnsupportedType,
       "bson type unsupported by encoding contract: _id type mongoid::MinKey"},
      {"null", RawFromJSON(R"({"_id": null})"), ErrUnsupportedType,
       "bson type unsupported by encoding contract: _id type std::nullptr_t"},
      {"missing", RawFromJSON(R"({"id": 1})"), ErrTransformFailed,
       "document transformation failed: _id missing"},
      {"corrupt", corrupt, ErrTransformFailed,
       "document transformation failed: invalid BSON: length prefix 6 does not match the 7 bytes "
       "given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeID(c.raw.bytes());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), c.sentinel));
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(DecodeChangeEventTest, Events) {
  struct Case {
    std::string name;
    std::string json;
    ChangeEventType type;
    std::string collection;
    std::string key;   // canonical JSON, empty for none
    std::string full;  // canonical JSON, empty for none
    int64_t wall_ms;   // 0: unset
  };
  const std::string key = R"({ "_id" : { "$numberInt" : "1" } })";
  const std::string full = R"({ "_id" : { "$numberInt" : "1" }, "a" : "b" })";
  {
    // The place in the source's history orders as the timestamp does.
    auto ev = decodeChangeEvent(RawFromJSON(R"({"operationType": "insert", "ns": {"coll": "c"},
        "clusterTime": {"$timestamp": {"t": 1700000000, "i": 7}}})")
                                    .bytes());
    ASSERT_TRUE(ev.has_value()) << ev.error().Text();
    EXPECT_EQ(ev->ClusterTime, (uint64_t{1700000000} << 32) | 7);
  }
  const std::vector<Case> cases = {
      {"insert",
       R"({"_id": {"_data": "82"}, "operationType": "insert", "ns": {"db": "d", "coll": "c"},
           "documentKey": {"_id": 1}, "fullDocument": {"_id": 1, "a": "b"},
           "wallTime": {"$date": {"$numberLong": "1700000000123"}}})",
       EventInsert, "c", key, full, 1700000000123},
      {"update with the document gone",
       R"({"operationType": "update", "ns": {"db": "d", "coll": "c"}, "documentKey": {"_id": 1},
           "fullDocument": null, "wallTime": {"$date": {"$numberLong": "5"}}})",
       EventUpdate, "c", key, "", 5},
      {"replace", R"({"operationType": "replace", "ns": {"db": "d", "coll": "c"},
           "documentKey": {"_id": 1}, "fullDocument": {"_id": 1, "a": "b"}})",
       EventReplace, "c", key, full, 0},
      {"delete", R"({"operationType": "delete", "ns": {"db": "d", "coll": "c"},
           "documentKey": {"_id": 1}})",
       EventDelete, "c", key, "", 0},
      {"invalidate", R"({"operationType": "invalidate",
           "wallTime": {"$date": {"$numberLong": "-1"}}})",
       EventInvalidate, "", "", "", -1},
      {"drop keeps collection and time only",
       R"({"operationType": "drop", "ns": {"db": "d", "coll": "c"}, "documentKey": {"_id": 1},
           "fullDocument": {"_id": 1}, "wallTime": {"$date": {"$numberLong": "9"}}})",
       EventDrop, "c", "", "", 9},
      {"rename", R"({"operationType": "rename", "ns": {"db": "d", "coll": "old"},
           "to": {"db": "d2", "coll": "new"}})",
       EventRename, "old", "", "", 0},
      {"dropDatabase has no collection", R"({"operationType": "dropDatabase", "ns": {"db": "d"}})",
       EventUnknown, "", "", "", 0},
      {"empty full document is kept",
       R"({"operationType": "insert", "ns": {"coll": "c"}, "documentKey": {"_id": 1},
           "fullDocument": {}})",
       EventInsert, "c", key, "{ }", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = decodeChangeEvent(RawFromJSON(c.json).bytes());
    ASSERT_TRUE(ev.has_value()) << ev.error().Text();
    EXPECT_EQ(ev->ClusterTime, 0U);
    EXPECT_EQ(ev->Type, c.type);
    EXPECT_EQ(ev->ToDatabase, c.type == EventRename ? "d2" : "");
    EXPECT_EQ(ev->ToCollection, c.type == EventRename ? "new" : "");
    EXPECT_EQ(ev->Collection, c.collection);
    EXPECT_EQ(CanonicalOf(ev->DocumentKey), c.key);
    EXPECT_EQ(CanonicalOf(ev->FullDoc), c.full);
    EXPECT_EQ(ev->HasFullDoc(), !c.full.empty());
    EXPECT_TRUE(ev->ResumeToken.empty());
    if (c.wall_ms == 0) {
      EXPECT_TRUE(ev->WallTime.IsZero());
    } else {
      EXPECT_EQ(ev->WallTime, base::Time::UnixMilli(c.wall_ms));
    }
  }
}

TEST(DecodeChangeEventTest, MalformedEvents) {
  struct Case {
    std::string name;
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"operation type not text", R"({"operationType": 5})",
       "decode change event: operationType is int32_t, not a string"},
      {"ns not a document", R"({"operationType": "insert", "ns": "d.c"})",
       "decode change event: ns is std::string, not a document"},
      {"coll not text", R"({"operationType": "insert", "ns": {"coll": 1}})",
       "decode change event: coll is int32_t, not a string"},
      {"full document not a document", R"({"operationType": "insert", "fullDocument": [1]})",
       "decode change event: fullDocument is bson::Array, not a document"},
      {"wall time not a date", R"({"operationType": "insert", "wallTime": 5})",
       "decode change event: wallTime is int32_t, not a date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = decodeChangeEvent(RawFromJSON(c.json).bytes());
    ASSERT_FALSE(ev.has_value());
    EXPECT_EQ(ev.error().Text(), c.want);
  }
  const std::vector<uint8_t> truncated = {0x10, 0, 0, 0, 0x02};
  EXPECT_FALSE(decodeChangeEvent(truncated).has_value());
}

base::Error ServerError(uint32_t code, const std::string& message,
                        const std::string& reply_json = "") {
  bson_error_t err{};
  bson_set_error(&err, MONGOC_ERROR_SERVER, code, "%s", message.c_str());
  if (reply_json.empty()) return mongo::ToError(err);
  auto reply = bson::Doc::FromJSON(reply_json);
  EXPECT_TRUE(reply.has_value()) << reply_json;
  return mongo::ToError(err, reply ? reply->get() : nullptr);
}

TEST(OplogWindowTest, IsOplogWindowLost) {
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"code 286", ServerError(286, "anything at all"), true},
      {"code 286 wrapped", base::Errorf("stream: {}", ServerError(286, "x")), true},
      {"history lost name", base::Error("(ChangeStreamHistoryLost) gone"), true},
      {"not possible text", base::Error("the resume of change stream was not possible, sorry"),
       true},
      // What libmongoc hands over from a real server: the message alone as
      // text, the code and its name in the reply.
      {"the server's own message",
       base::Error("Resume of change stream was not possible, as the resume point may no longer "
                   "be in the oplog."),
       true},
      {"code name in the reply, other number",
       ServerError(9999, "gone",
                   R"({"ok": 0, "code": 9999, "codeName": "ChangeStreamHistoryLost"})"),
       true},
      {"fatal error from an older server",
       ServerError(280,
                   "resume of change notification was not possible, as the resume token was "
                   "not found.",
                   R"({"ok": 0, "code": 280, "codeName": "ChangeStreamFatalError",
                                         "errorLabels": ["NonResumableChangeStreamError"]})"),
       true},
      {"fatal error name only",
       ServerError(9998, "x", R"({"ok": 0, "code": 9998, "codeName": "ChangeStreamFatalError"})"),
       true},
      {"getMore behind the oplog",
       ServerError(136,
                   "Executor error during getMore :: caused by :: CollectionScan died due to "
                   "failure to restore tailable cursor position. Last seen record id: "
                   "RecordId(7)",
                   R"({"ok": 0, "code": 136, "codeName": "CappedPositionLost"})"),
       true},
      {"capped position lost name only",
       ServerError(9997, "x", R"({"ok": 0, "code": 9997, "codeName": "CappedPositionLost"})"),
       true},
      {"other code", ServerError(43, "cursor not found"), false},
      {"other code and name",
       ServerError(43, "cursor id 5 not found",
                   R"({"ok": 0, "code": 43, "codeName": "CursorNotFound"})"),
       false},
      {"plain", base::Error("network down"), false},
      // A client-side error with the same number is not the server's.
      {"client 286",
       [] {
         bson_error_t err{};
         bson_set_error(&err, MONGOC_ERROR_CLIENT, 286, "x");
         return mongo::ToError(err);
       }(),
       false},
      {"client 136",
       [] {
         bson_error_t err{};
         bson_set_error(&err, MONGOC_ERROR_STREAM, 136, "x");
         return mongo::ToError(err);
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isOplogWindowLost(c.err), c.want);
    const base::Error mapped = streamError(c.err);
    EXPECT_EQ(base::Is(mapped, ErrResumeTokenLost), c.want);
    EXPECT_TRUE(base::Is(mapped, c.err));
    if (!c.want) {
      EXPECT_TRUE(mapped.SameAs(c.err));
    }
  }
}

TEST(ChangeStreamShapeTest, PipelineAndOptions) {
  EXPECT_EQ(bson::CanonicalJSON(changeStreamPipeline().bytes()).value(),
            R"({ "pipeline" : [ { "$project" : { "_id" : { "$numberInt" : "1" }, )"
            R"("operationType" : { "$numberInt" : "1" }, "ns" : { "$numberInt" : "1" }, )"
            R"("documentKey" : { "$numberInt" : "1" }, "fullDocument" : { "$numberInt" : "1" }, )"
            R"("wallTime" : { "$numberInt" : "1" }, "clusterTime" : { "$numberInt" : "1" }, )"
            R"("to" : { "$numberInt" : "1" } } } ] })");
  EXPECT_EQ(bson::RelaxedJSON(changeStreamOptions(250, bson::Raw()).bytes()).value(),
            R"({ "fullDocument" : "updateLookup", "batchSize" : 250, "maxAwaitTimeMS" : 1000 })");
  const bson::Raw token = RawFromJSON(R"({"_data": "8263"})");
  EXPECT_EQ(bson::RelaxedJSON(changeStreamOptions(1000, token).bytes()).value(),
            R"({ "fullDocument" : "updateLookup", "batchSize" : 1000, "maxAwaitTimeMS" : 1000, )"
            R"("resumeAfter" : { "_data" : "8263" } })");
}

}  // namespace
}  // namespace ferrolt::mongodb
