// The fakes' own rules, where a mistake would mislead the engine's tests:
// the _id order and type bracketing of range reads, and duplicates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "support/migrate/fake_destination.h"
#include "support/migrate/fake_source.h"
#include "support/migrate/json_doc.h"

namespace ferrolt::migrate {
namespace {

using mongoid::MongoID;

struct readOutcome {
  std::vector<std::string> keys;  // the documents' keys, in the order read
  std::vector<std::string> errors;
};

readOutcome readAll(base::TaskQueue<mongodb::SourceItem>& q) {
  readOutcome out;
  for (;;) {
    auto item = q.Recv(base::Background());
    if (!item) {
      out.errors.push_back("receive: " + item.error().Text());
      break;
    }
    if (!item->has_value()) break;
    if ((*item)->Doc) out.keys.push_back(KeyOf((*item)->Doc->BSON).String());
    if ((*item)->Err) out.errors.push_back((*item)->Err->Text());
  }
  return out;
}

std::string key(std::string_view id_json) {
  return KeyOf(JSONDoc(std::string(R"({"_id": )") + std::string(id_json) + "}")).String();
}

TEST(FakeSourceTest, RangeReadsBracketTypesAsTheServerDoes) {
  FakeSource src;
  // Inserted out of order; kept in _id order.
  const std::vector<std::string> ids = {
      R"({"$oid": "5f0000000000000000000001"})",
      R"("b")",
      R"({"$numberDouble": "2.5"})",
      "true",
      R"({"$numberLong": "2"})",
      "null",
      R"({"$binary": {"base64": "AQI=", "subType": "00"}})",
      R"({"$numberDouble": "NaN"})",
      R"("a")",
      R"({"$date": {"$numberLong": "0"}})",
      R"({"$numberInt": "1"})",
  };
  std::vector<bson::Raw> docs;
  for (const std::string& id : ids) docs.push_back(JSONDoc(R"({"_id": )" + id + "}"));
  ASSERT_TRUE(src.Insert("c", docs));

  const std::vector<std::string> in_order = {
      key("null"),
      key(R"({"$numberDouble": "NaN"})"),
      key(R"({"$numberInt": "1"})"),
      key(R"({"$numberLong": "2"})"),
      key(R"({"$numberDouble": "2.5"})"),
      key(R"("a")"),
      key(R"("b")"),
      key(R"({"$binary": {"base64": "AQI=", "subType": "00"}})"),
      key(R"({"$oid": "5f0000000000000000000001"})"),
      key("true"),
      key(R"({"$date": {"$numberLong": "0"}})"),
  };
  const double nan = std::nan("");
  struct Case {
    std::string name;
    std::string strategy;
    MongoID lower;
    MongoID upper;
    std::vector<std::string> keys;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"open at both ends", "ranged", MongoID::Min(), MongoID::Max(), in_order, {}},
      {"single ignores the bounds", "single", int32_t{1}, int32_t{2}, in_order, {}},
      {"no strategy reads everything", "", int32_t{1}, int32_t{2}, in_order, {}},
      {"from a number up: numbers only",
       "sampled",
       int32_t{2},
       MongoID::Max(),
       {key(R"({"$numberLong": "2"})"), key(R"({"$numberDouble": "2.5"})")},
       {}},
      {"up to a number: numbers only, NaN excluded",
       "ranged",
       MongoID::Min(),
       double{2.5},
       {key(R"({"$numberInt": "1"})"), key(R"({"$numberLong": "2"})")},
       {}},
      {"bounds of two groups match nothing", "ranged", int32_t{1}, std::string("b"), {}, {}},
      {"from a string up: strings only",
       "ranged",
       std::string("a"),
       MongoID::Max(),
       {key(R"("a")"), key(R"("b")")},
       {}},
      {"a point read matches across number widths",
       "ranged",
       int32_t{2},
       int32_t{2},
       {key(R"({"$numberLong": "2"})")},
       {}},
      {"from NaN up: NaN only",
       "ranged",
       nan,
       MongoID::Max(),
       {key(R"({"$numberDouble": "NaN"})")},
       {}},
      {"up to NaN: nothing", "ranged", MongoID::Min(), nan, {}, {}},
      {"an unknown strategy",
       "bogus",
       MongoID::Min(),
       MongoID::Max(),
       {},
       {"unknown strategy \"bogus\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = src.ReadRange(base::Background(), "c", c.strategy, c.lower, c.upper);
    const readOutcome got = readAll(*q);
    EXPECT_EQ(got.keys, c.keys);
    EXPECT_EQ(got.errors, c.errors);
  }
}

TEST(FakeSourceTest, OneIDOfEachValueAcrossNumberWidths) {
  FakeSource src;
  ASSERT_TRUE(src.Insert("c", {JSONDoc(R"({"_id": {"$numberInt": "5"}})")}));
  for (const std::string twin :
       {R"({"_id": {"$numberLong": "5"}})", R"({"_id": {"$numberDouble": "5.0"}})"}) {
    SCOPED_TRACE(twin);
    auto st = src.Insert("c", {JSONDoc(twin)});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("duplicate _id"), std::string::npos) << st.error().Text();
  }
  // Within one call too, and nothing of a refused call is kept.
  ASSERT_FALSE(src.Insert("c", {JSONDoc(R"({"_id": 7})"), JSONDoc(R"({"_id": 7.0})")}));
  EXPECT_EQ(src.Documents("c").size(), 1u);
}

TEST(FakeSourceTest, AReadFailsAfterItsDocuments) {
  FakeSource src;
  std::vector<bson::Raw> docs;
  for (int i = 1; i <= 5; ++i) docs.push_back(JSONDoc(R"({"_id": )" + std::to_string(i) + "}"));
  ASSERT_TRUE(src.Insert("c", docs));
  src.FailRead({.collection = "c",
                .lower = int32_t{2},
                .after = 2,
                .err = base::Error("cursor lost"),
                .times = 1});

  auto failing = src.ReadRange(base::Background(), "c", "ranged", int32_t{2}, MongoID::Max());
  const readOutcome first = readAll(*failing);
  EXPECT_EQ(first.keys, (std::vector{key("2"), key("3")}));
  EXPECT_EQ(first.errors, std::vector<std::string>{"cursor lost"});

  auto again = src.ReadRange(base::Background(), "c", "ranged", int32_t{2}, MongoID::Max());
  const readOutcome second = readAll(*again);
  EXPECT_EQ(second.keys.size(), 4u);
  EXPECT_TRUE(second.errors.empty());
}

TEST(FakeDestinationTest, InsertReportsKeysAlreadyThereAsDuplicates) {
  FakeDestination dst;
  const bson::Raw old_b = JSONDoc(R"({"_id": "b", "v": "old"})");
  dst.Put(DestDoc("db", "c", old_b));

  const std::vector<tolmen::Document> batch = {
      DestDoc("db", "c", JSONDoc(R"({"_id": "a", "v": 1})")),
      DestDoc("db", "c", JSONDoc(R"({"_id": "b", "v": "new"})")),
      DestDoc("db", "c", JSONDoc(R"({"_id": "a", "v": 2})")),
      // Another key: the destination addresses documents by their key's bytes.
      DestDoc("db", "c", JSONDoc(R"({"_id": {"$numberInt": "5"}})")),
      DestDoc("db", "c", JSONDoc(R"({"_id": {"$numberLong": "5"}})")),
      // Another namespace.
      DestDoc("db", "other", JSONDoc(R"({"_id": "b"})")),
  };
  auto results = dst.BulkInsert(base::Background(), batch);
  ASSERT_TRUE(results) << results.error().Text();
  ASSERT_EQ(results->size(), batch.size());
  const std::vector<bool> duplicate = {false, true, true, false, false, false};
  for (size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*results)[i].Key, batch[i].Key);
    EXPECT_FALSE((*results)[i].Err);
    EXPECT_EQ((*results)[i].Duplicate, duplicate[i]);
  }
  EXPECT_EQ(dst.Stored("db", "c", KeyOf(old_b)), old_b);
  EXPECT_EQ(dst.Stored("db", "c", batch[0].Key), batch[0].BSON);
  EXPECT_EQ(dst.Count("db", "c"), 4u);
  EXPECT_EQ(dst.Count("db", "other"), 1u);
}

}  // namespace
}  // namespace ferrolt::migrate
