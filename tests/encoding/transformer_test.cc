/*
 * Checks how Transformer turns a source document, or a change event, into a write for the
 * destination: its database and collection, its key and its BSON bytes. Small helpers build the
 * inputs from Extended JSON and the expected keys byte by byte. The tests move from names and
 * bytes, through the key, to the choice between upsert and delete, and then to the errors. The
 * last one covers WriteOp by itself, without a Transformer.
 */
#include "encoding/transformer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bson/doc.h"
#include "mongodb/errors.h"

namespace ferrolt::encoding {
namespace {

// A parse failure is recorded without stopping the test, because gtest's ASSERT macros need a
// function that returns void. The caller then goes on with an empty Raw.
bson::Raw rawOf(const std::string& json) {
  auto doc = bson::Doc::FromJSON(json);
  EXPECT_TRUE(doc.has_value()) << json;
  return doc ? doc->ToRaw() : bson::Raw();
}

// Takes integers so that zero bytes can stand in the middle; a plain C string literal would end at
// the first one.
std::string bytesOf(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The key and the full document are built separately, so a test can make their _ids disagree. An
// empty full_json leaves FullDoc at its default, which stands for an event without a document and
// differs from passing "{}".
mongodb::ChangeEvent eventOf(mongodb::ChangeEventType type, const std::string& key_json,
                             const std::string& full_json) {
  mongodb::ChangeEvent ev;
  ev.Type = type;
  ev.Collection = "orders";
  ev.DocumentKey = rawOf(key_json);
  if (!full_json.empty()) ev.FullDoc = rawOf(full_json);
  ev.ResumeToken = rawOf(R"({"_data": "8263"})");
  return ev;
}

const std::string kMissingID = "document transformation failed: document missing _id field";

TEST(TransformerTest, ContractAndLocator) {
  const Transformer t = New("kelvane_scope");
  EXPECT_EQ(t.ContractVersion(), "v1");
  // Dots, a system prefix and even an empty name must come through unchanged.
  for (const char* coll : {"orders", "a.b.c", "system.x", ""}) {
    SCOPED_TRACE(coll);
    EXPECT_EQ(t.DestinationLocator(coll),
              std::make_pair(std::string("kelvane_scope"), std::string(coll)));
  }
}

TEST(TransformerTest, TransformKeepsTheBytes) {
  const Transformer t = New("dest");
  // Field order and number widths a re-encoding could change.
  const bson::Raw body =
      rawOf(R"({"_id": "a", "z": {"$numberLong": "1"}, "a": {"$numberDouble": "-0.0"}})");
  auto got = t.Transform(mongodb::Document{"users", body});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Database, "dest");
  EXPECT_EQ(got->Collection, "users");
  EXPECT_EQ(got->BSON, body);
  // The length 0x10 is 16: 4 for the length itself, 1 for the string type, 4 for "_id" and its
  // zero, 4 for the text length, 2 for "a" and its zero, and 1 for the final zero. The text length
  // is 2 because it counts the zero.
  EXPECT_EQ(got->Key.bytes(),
            bytesOf({0x10, 0, 0, 0, 0x02, '_', 'i', 'd', 0, 0x02, 0, 0, 0, 'a', 0, 0}));
}

TEST(TransformerTest, KeysOfAnyType) {
  struct Case {
    std::string json;
    std::string want_key;  // canonical Extended JSON text of the key
  };
  // The last case has _id twice and not in first place: the first one, the int64 9, becomes the
  // key, not the later 1. Texts are compared exactly, spacing included.
  const std::vector<Case> cases = {
      {R"({"_id": {"k": 1, "j": "x"}, "v": 1})", R"({"_id": {"k": {"$numberInt":"1"},"j": "x"}})"},
      {R"({"_id": {"$date": {"$numberLong": "86400000"}}})",
       R"({"_id": {"$date":{"$numberLong":"86400000"}}})"},
      {R"({"_id": {"$numberDecimal": "1.5"}})", R"({"_id": {"$numberDecimal":"1.5"}})"},
      {R"({"x": 1, "_id": {"$numberLong": "9"}, "_id": 1})", R"({"_id": {"$numberLong":"9"}})"},
  };
  const Transformer t = New("dest");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = t.Transform(mongodb::Document{"c", rawOf(c.json)});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Key.String(), c.want_key);
  }

  // The key holds the embedded document's own bytes.
  const bson::Raw body = rawOf(R"({"_id": {"k": 1}})");
  auto got = t.Transform(mongodb::Document{"c", body});
  ASSERT_TRUE(got.has_value());
  // The body has no field besides _id, so a key document built from it must match it byte for byte
  // after the 4-byte length.
  EXPECT_EQ(got->Key.bytes().substr(4), std::string(body.AsStringView().substr(4)));
}

TEST(TransformerTest, TransformEventUpsertsAndDeletes) {
  struct Case {
    std::string name;
    mongodb::ChangeEventType type;
    std::string full;
    WriteOpType want;
  };
  // The event type decides first: a delete stays a delete even when it carries a document. Other
  // types become an upsert if the full document is there, and an update without one becomes a
  // delete.
  const std::vector<Case> cases = {
      {"insert", mongodb::EventInsert, R"({"_id": 7, "v": 1})", OpUpsert},
      {"update with the looked-up document", mongodb::EventUpdate, R"({"_id": 7, "v": 2})",
       OpUpsert},
      {"replace", mongodb::EventReplace, R"({"_id": 7, "v": 3})", OpUpsert},
      {"update whose document was gone", mongodb::EventUpdate, "", OpDelete},
      {"delete", mongodb::EventDelete, "", OpDelete},
      {"delete carrying a document", mongodb::EventDelete, R"({"_id": 7})", OpDelete},
  };
  const Transformer t = New("dest");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mongodb::ChangeEvent ev = eventOf(c.type, R"({"_id": 7})", c.full);
    auto got = t.TransformEvent(ev);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Type, c.want);
    EXPECT_EQ(got->Database, "dest");
    EXPECT_EQ(got->Collection, "orders");
    // The 14-byte key {_id: int32 7}.
    EXPECT_EQ(got->Key.bytes(), bytesOf({0x0e, 0, 0, 0, 0x10, '_', 'i', 'd', 0, 7, 0, 0, 0, 0}));
    // A delete carries no body, even where the event had one.
    EXPECT_EQ(got->BSON, c.want == OpUpsert ? ev.FullDoc : bson::Raw());
  }
}

TEST(TransformerTest, EventKeyComesFromTheDocumentKeyOnly) {
  const Transformer t = New("dest");
  // A sharded source adds the shard key to the document key.
  auto got = t.TransformEvent(
      eventOf(mongodb::EventInsert, R"({"region": "eu", "_id": 5})", R"({"_id": 6})"));
  ASSERT_TRUE(got.has_value());
  // The key is 5 from the document key, not 6 from the full document, and region is left out of
  // it.
  EXPECT_EQ(got->Key.String(), R"({"_id": {"$numberInt":"5"}})");

  // With no _id in the document key, the 6 in the full document must not be used as a fallback.
  got = t.TransformEvent(eventOf(mongodb::EventInsert, R"({"region": "eu"})", R"({"_id": 6})"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), kMissingID);
}

TEST(TransformerTest, EveryErrorIsATransformFailure) {
  const Transformer t = New("dest");
  // Overwriting the last byte keeps the length equal to the one the document declares, so the
  // missing final zero is what gets reported.
  std::string no_final_zero(rawOf(R"({"_id": 1})").AsStringView());
  no_final_zero.back() = 1;
  const bson::Raw truncated = bson::Raw::FromString(no_final_zero);

  struct Case {
    std::string name;
    // Transform and TransformEvent are reduced to one result type so that both fit in a single
    // table; the 0 on success has no meaning.
    base::Result<int> got;
    std::string want_prefix;
  };
  auto viaDoc = [&](bson::Raw body) -> base::Result<int> {
    auto r = t.Transform(mongodb::Document{"c", std::move(body)});
    if (!r) return r.error();
    return 0;
  };
  auto viaEvent = [&](mongodb::ChangeEvent ev) -> base::Result<int> {
    auto r = t.TransformEvent(std::move(ev));
    if (!r) return r.error();
    return 0;
  };
  // Each event starts out valid and then has one field spoiled, since rawOf can't produce
  // malformed BSON from JSON.
  mongodb::ChangeEvent bad_key = eventOf(mongodb::EventInsert, R"({"_id": 1})", R"({"_id": 1})");
  bad_key.DocumentKey = truncated;
  mongodb::ChangeEvent no_key = eventOf(mongodb::EventDelete, R"({"_id": 1})", "");
  no_key.DocumentKey = bson::Raw();
  mongodb::ChangeEvent bad_full = eventOf(mongodb::EventReplace, R"({"_id": 1})", R"({"_id": 1})");
  bad_full.FullDoc = truncated;

  // The calls run while this table is built, before the loop. Errors in an event's BSON name the
  // field at fault, while a missing _id gives the same text for a body and a document key.
  const std::vector<Case> cases = {
      {"malformed body", viaDoc(truncated),
       "document transformation failed: invalid BSON: document does not end with a zero byte"},
      {"body without _id", viaDoc(rawOf(R"({"x": 1})")), kMissingID},
      {"malformed document key", viaEvent(bad_key),
       "document transformation failed: documentKey: invalid BSON"},
      {"absent document key", viaEvent(no_key),
       "document transformation failed: documentKey: invalid BSON"},
      {"document key without _id",
       viaEvent(eventOf(mongodb::EventInsert, R"({"a": 1})", R"({"_id": 1})")), kMissingID},
      {"malformed full document", viaEvent(bad_full),
       "document transformation failed: fullDocument: invalid BSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_TRUE(base::Is(c.got.error(), mongodb::ErrTransformFailed));
    EXPECT_TRUE(c.got.error().Text().starts_with(c.want_prefix)) << c.got.error().Text();
  }
}

TEST(WriteOpTest, TypeNamesAndDocument) {
  EXPECT_EQ(String(OpUpsert), "upsert");
  EXPECT_EQ(String(OpDelete), "delete");
  // Zero reads as unknown, so a zeroed type can't pass for an upsert or a delete.
  EXPECT_EQ(String(static_cast<WriteOpType>(0)), "unknown");
  EXPECT_EQ(String(static_cast<WriteOpType>(3)), "unknown");

  const WriteOp op{OpUpsert, mongoid::DocID(std::string("k")), "d", "c", rawOf(R"({"_id": 1})")};
  const tolmen::Document doc = op.Document();
  EXPECT_EQ(doc.Key, op.Key);
  EXPECT_EQ(doc.Database, "d");
  EXPECT_EQ(doc.Collection, "c");
  EXPECT_EQ(doc.BSON, op.BSON);
  // The rvalue call gets a copy, which leaves op intact for the comparisons below.
  WriteOp moved = op;
  const tolmen::Document taken = std::move(moved).Document();
  EXPECT_EQ(taken.BSON, op.BSON);
  EXPECT_EQ(taken.Key, op.Key);
}

}  // namespace
}  // namespace ferrolt::encoding
