// CompareKeys sorts _ids as MongoDB does: a list in MongoDB's order stays in
// that order, pair by pair, and keys MongoDB holds equal compare equal.
#include "mongoid/order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bson/doc.h"

namespace ferrolt::mongoid {
namespace {

// Wraps the value as the _id of a document and copies the raw BSON into a string, so the key does
// not depend on doc, which ends with this function.
DocID Key(std::string_view value_json) {
  auto doc = bson::Doc::FromJSON(std::string(R"({"_id": )") + std::string(value_json) + "}");
  EXPECT_TRUE(doc.has_value()) << value_json;
  return DocID(std::string(doc->ToRaw().AsStringView()));
}

// Some neighbours pin one rule each. NaN sorts below -Infinity. {"a": 2} precedes {"b": 0} because
// the field name decides before the value. Binary goes by length, then subtype, then bytes: AQ==
// is the single byte 01 and AAA= is 00 00, so the longer one comes later despite its smaller first
// byte. Timestamps compare t before i, so (1, 9) precedes (2, 1).
TEST(CompareKeysTest, MongoDBsOrderAcrossAndWithinTypes) {
  // Ascending, as a find sorted on _id returns them.
  const std::vector<std::string> sorted = {
      R"({"$minKey": 1})",
      R"(null)",
      R"({"$numberDouble": "NaN"})",
      R"({"$numberDouble": "-Infinity"})",
      R"({"$numberLong": "-5"})",
      R"({"$numberDouble": "-0.5"})",
      R"({"$numberInt": "0"})",
      R"({"$numberDecimal": "0.5"})",
      R"({"$numberInt": "2"})",
      R"({"$numberLong": "9007199254740993"})",
      R"("")",
      R"("A")",
      R"("a")",
      R"("ab")",
      R"({})",
      R"({"a": 1})",
      R"({"a": 2})",
      R"({"b": 0})",
      R"([])",
      R"([1, 2])",
      R"({"$binary": {"base64": "AQ==", "subType": "00"}})",
      R"({"$binary": {"base64": "AQ==", "subType": "04"}})",
      R"({"$binary": {"base64": "AAA=", "subType": "00"}})",
      R"({"$oid": "000000000000000000000001"})",
      R"({"$oid": "ff0000000000000000000000"})",
      R"(false)",
      R"(true)",
      R"({"$date": {"$numberLong": "-1"}})",
      R"({"$date": {"$numberLong": "5"}})",
      R"({"$timestamp": {"t": 1, "i": 9}})",
      R"({"$timestamp": {"t": 2, "i": 1}})",
      R"({"$regularExpression": {"pattern": "a", "options": ""}})",
      R"({"$regularExpression": {"pattern": "a", "options": "i"}})",
      R"({"$maxKey": 1})",
  };
  // Runs over the full square, so each pair is seen in both directions and each key against
  // itself.
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      const int got = CompareKeys(Key(sorted[i]), Key(sorted[j]));
      // Reduces the result to its sign, -1, 0 or 1, so the test does not depend on its magnitude.
      EXPECT_EQ((got > 0) - (got < 0), want) << sorted[i] << " vs " << sorted[j];
    }
  }
  // Equal keys need their own list, since two different positions in sorted must never compare
  // equal. The last pair shows that numbers inside a document are also compared by value.
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {R"({"$numberInt": "7"})", R"({"$numberDouble": "7.0"})"},
           {R"({"$numberLong": "7"})", R"({"$numberDecimal": "7"})"},
           {R"("x")", R"({"$symbol": "x"})"},
           {R"({"a": {"$numberInt": "1"}})", R"({"a": {"$numberDouble": "1.0"}})"}}) {
    EXPECT_EQ(CompareKeys(Key(a), Key(b)), 0) << a << " vs " << b;
  }
}

// A class is wider than equality: numbers of all four kinds share one, NaN included, as do null
// with undefined and string with symbol. A date stays apart from an int64, and true from 1,
// however alike their contents look.
TEST(SameClassTest, OnlyKeysARangeBoundCanMatch) {
  struct pair {
    std::string a, b;
    bool same;
  };
  for (const pair& p : std::vector<pair>{
           {R"({"$numberInt": "7"})", R"({"$numberDecimal": "1"})", true},
           {R"({"$numberDouble": "NaN"})", R"({"$numberLong": "1"})", true},
           {R"(null)", R"({"$undefined": true})", true},
           {R"("x")", R"({"$symbol": "y"})", true},
           {R"("7")", R"({"$numberInt": "7"})", false},
           {R"({"$oid": "000000000000000000000001"})", R"({"a": 1})", false},
           {R"({"$date": {"$numberLong": "1"}})", R"({"$numberLong": "1"})", false},
           {R"(true)", R"({"$numberInt": "1"})", false},
       }) {
    // Asked both ways round, as the answer must not depend on which key comes first.
    EXPECT_EQ(SameClass(Key(p.a), Key(p.b)), p.same) << p.a << " vs " << p.b;
    EXPECT_EQ(SameClass(Key(p.b), Key(p.a)), p.same) << p.b << " vs " << p.a;
  }
}

}  // namespace
}  // namespace ferrolt::mongoid
