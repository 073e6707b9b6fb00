#include "mongodb/catalog.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "bson/doc.h"
#include "bson/ext_json.h"
#include "mongodb/fixtures.h"

namespace ferrolt::mongodb {
namespace {

using testing::CanonicalOf;
using testing::RawFromJSON;

TEST(CatalogTest, ResolveCursorBatchSize) {
  EXPECT_EQ(resolveCursorBatchSize(0), 1000);
  EXPECT_EQ(resolveCursorBatchSize(-3), 1000);
  EXPECT_EQ(resolveCursorBatchSize(250), 250);
  EXPECT_EQ(resolveCursorBatchSize(int64_t{1} << 40), std::numeric_limits<int32_t>::max());
}

TEST(CatalogTest, ClusterIDFromHello) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"setName": "rs0", "msg": "isdbgrid", "ok": 1})", "rs0"},
      {R"({"msg": "isdbgrid", "ok": 1})", "sharded"},
      {R"({"setName": "", "msg": "isdbgrid"})", "sharded"},
      {R"({"ok": 1})", "standalone"},
      {R"({"setName": "", "ok": 1})", "standalone"},
      {R"({"setName": 5, "msg": "other"})", "standalone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = clusterIDFromHello(RawFromJSON(c.json).bytes());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(clusterIDFromHello({}).has_value());
}

TEST(CatalogTest, InternalDatabasesRefused) {
  for (const char* db : {"admin", "local", "config"}) {
    SCOPED_TRACE(db);
    auto st = checkSourceDatabase(db);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), std::string("source.database \"") + db +
                                     "\" is an internal MongoDB database; refusing to migrate");
  }
  for (const char* db : {"Admin", "LOCAL", "Config", "shop", "admin2"}) {
    SCOPED_TRACE(db);
    EXPECT_TRUE(checkSourceDatabase(db).has_value());
  }
}

TEST(CatalogTest, FilterCollectionNames) {
  EXPECT_EQ(filterCollectionNames({"users", "system.views", "systemx", "system", "a.system.b",
                                   "system.profile", "orders"}),
            (std::vector<std::string>{"users", "systemx", "system", "a.system.b", "orders"}));
}

TEST(CatalogTest, ToCreateIndexSpecs) {
  auto got = toCreateIndexDefinition(
      RawFromJSON(R"({"v": 2, "key": {"a": 1}, "name": "a_1", "ns": "d.c"})").bytes());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(bson::RelaxedJSON(got->bytes()).value(), R"({ "key" : { "a" : 1 }, "name" : "a_1" })");

  got = toCreateIndexDefinition(RawFromJSON(R"({"v": 2, "key": {"v": 1}, "v": 1, "unique": true,
      "partialFilterExpression": {"ns": {"$gt": 1}}, "expireAfterSeconds": 60})")
                                    .bytes());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(bson::RelaxedJSON(got->bytes()).value(),
            R"({ "key" : { "v" : 1 }, "unique" : true, "partialFilterExpression" : )"
            R"({ "ns" : { "$gt" : 1 } }, "expireAfterSeconds" : 60 })");
}

TEST(CatalogTest, IsDefaultIDIndex) {
  struct Case {
    std::string json;
    bool want;
  };
  const std::vector<Case> cases = {
      {R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})", true},
      {R"({"key": {"_id": 1}, "name": "custom"})", true},
      {R"({"key": {"_id": {"$numberLong": "1"}}})", true},
      {R"({"key": {"_id": 1.0}})", true},
      {R"({"key": {"_id": -1}, "name": "_id_desc"})", false},
      {R"({"key": {"_id": 1, "a": 1}, "name": "compound"})", false},
      {R"({"key": {"_id": "hashed"}, "name": "h"})", false},
      {R"({"key": {"a": 1}, "name": "_id_"})", true},
      {R"({"key": {"_id": 2}})", false},
      {R"({"name": "a_1"})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(IsDefaultIDIndex(RawFromJSON(c.json).bytes()), c.want);
  }
}

}  // namespace
}  // namespace ferrolt::mongodb
