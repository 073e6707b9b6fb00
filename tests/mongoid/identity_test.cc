// Identity: keys the destination holds for one _id share it, whatever the
// numeric kind of their values; keys of different _ids never do.
#include "mongoid/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bson/doc.h"

namespace ferrolt::mongoid {
namespace {

DocID Key(std::string_view json) {
  auto doc = bson::Doc::FromJSON(json);
  EXPECT_TRUE(doc.has_value()) << json;
  return DocID(std::string(doc->ToRaw().AsStringView()));
}

TEST(IdentityTest, EqualAsMongoDBComparesThemAndApartOtherwise) {
  // Each group holds keys of one _id; every key differs from those of the
  // other groups.
  const std::vector<std::vector<std::string>> groups = {
      {R"({"_id": {"$numberInt": "7"}})", R"({"_id": {"$numberLong": "7"}})",
       R"({"_id": {"$numberDouble": "7.0"}})", R"({"_id": {"$numberDecimal": "7"}})",
       R"({"_id": {"$numberDecimal": "7.00"}})"},
      {R"({"_id": {"$numberDouble": "7.5"}})"},
      {R"({"_id": {"$numberDecimal": "7.5"}})"},
      {R"({"_id": {"$numberInt": "-1"}})", R"({"_id": {"$numberDouble": "-1.0"}})"},
      {R"({"_id": {"$numberDouble": "0.0"}})", R"({"_id": {"$numberDouble": "-0.0"}})",
       R"({"_id": {"$numberInt": "0"}})"},
      {R"({"_id": {"$numberDouble": "NaN"}})"},
      {R"({"_id": "7"})", R"({"_id": {"$symbol": "7"}})"},
      {R"({"_id": {"a": {"$numberInt": "1"}, "b": [1, {"$numberLong": "2"}]}})",
       R"({"_id": {"a": {"$numberDouble": "1.0"}, "b": [{"$numberDouble": "1"}, 2]}})"},
      {R"({"_id": {"b": 1, "a": 1}})"},  // field order matters to MongoDB
      {R"({"_id": [1, 2]})"},
      {R"({"_id": {"$oid": "65f1a2b3c4d5e6f708090a0b"}})"},
      {R"({"_id": {"$numberLong": "9007199254740993"}})"},  // not a double's value
      {R"({"_id": {"$numberDouble": "9007199254740992.0"}})",
       R"({"_id": {"$numberLong": "9007199254740992"}})"},
  };
  for (size_t g = 0; g < groups.size(); ++g) {
    const std::string first = Identity(Key(groups[g][0]));
    for (const std::string& json : groups[g]) {
      SCOPED_TRACE(json);
      EXPECT_EQ(Identity(Key(json)), first);
      for (size_t h = 0; h < groups.size(); ++h) {
        if (h == g) continue;
        EXPECT_NE(Identity(Key(json)), Identity(Key(groups[h][0]))) << groups[h][0];
      }
    }
  }
}

}  // namespace
}  // namespace ferrolt::mongoid
