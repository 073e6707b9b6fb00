/*
 * Checks the BSON helpers on documents written as Extended JSON or put together with DocBuilder.
 * FromJson turns the text into bytes, and the tests then compare values, validate damaged copies,
 * print documents or collect values along dotted paths. Value objects are read out of strings held
 * in local variables, so those strings have to outlive them.
 */
#include "devserver/bson_view.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrolt::devserver {
namespace {

// The value of "v" in an Extended JSON document; the document is kept alive
// by the caller's string.
Value V(const std::string& doc) { return *Lookup(doc, "v"); }

// A parse failure is reported with the JSON text, and the test carries on with an empty string
// instead of throwing from an empty optional.
std::string J(std::string_view json) {
  auto doc = FromJson(json);
  EXPECT_TRUE(doc.has_value()) << json;
  return doc.value_or(std::string());
}

TEST(CompareValuesTest, FollowsMongoDBTypeOrderAndNumericEquality) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Besides the type order, the rows pin numeric edge cases. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold: comparing both sides as doubles would round it to 2^53 and call them
  // equal, while 1 is wanted. NaN sorts below even -1e300.
  const Case cases[] = {
      {R"({"v": {"$minKey": 1}})", R"({"v": null})", -1},
      {R"({"v": {"$undefined": true}})", R"({"v": null})", -1},
      {R"({"v": null})", R"({"v": 0})", -1},
      {R"({"v": 1})", R"({"v": {"$numberLong": "1"}})", 0},
      {R"({"v": 1})", R"({"v": 1.0})", 0},
      {R"({"v": {"$numberDecimal": "2.5"}})", R"({"v": 2.4})", 1},
      {R"({"v": {"$numberLong": "9007199254740993"}})", R"({"v": 9007199254740992.0})", 1},
      {R"({"v": {"$numberDouble": "NaN"}})", R"({"v": -1e300})", -1},
      {R"({"v": 100})", R"({"v": "a"})", -1},
      {R"({"v": "b"})", R"({"v": "ab"})", 1},
      {R"({"v": "z"})", R"({"v": {}})", -1},
      {R"({"v": {"a": 1}})", R"({"v": [1]})", -1},
      {R"({"v": [2]})", R"({"v": {"$binary": {"base64": "", "subType": "00"}}})", -1},
      {R"({"v": {"$binary": {"base64": "AA==", "subType": "00"}}})",
       R"({"v": {"$oid": "000000000000000000000000"}})", -1},
      {R"({"v": {"$oid": "ffffffffffffffffffffffff"}})", R"({"v": false})", -1},
      {R"({"v": true})", R"({"v": {"$date": {"$numberLong": "0"}}})", -1},
      {R"({"v": {"$date": {"$numberLong": "5"}}})", R"({"v": {"$timestamp": {"t": 1, "i": 1}}})",
       -1},
      {R"({"v": {"$timestamp": {"t": 2, "i": 1}}})", R"({"v": {"$timestamp": {"t": 1, "i": 9}}})",
       1},
      {R"({"v": {"$maxKey": 1}})", R"({"v": {"$timestamp": {"t": 9, "i": 9}}})", 1},
      {R"({"v": {"a": 1, "b": 2}})", R"({"v": {"a": 1}})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    std::string a = J(c.a), b = J(c.b);
    int got = CompareValues(V(a), V(b));
    // Only the sign of the result counts, so it is reduced to -1, 0 or 1. The swapped call must
    // give the opposite sign, which a sort relying on this order needs.
    EXPECT_EQ((got > 0) - (got < 0), c.want);
    int back = CompareValues(V(b), V(a));
    EXPECT_EQ((back > 0) - (back < 0), -c.want);
  }
}

TEST(ValidateDocumentTest, RejectsMalformedBytes) {
  std::string good = J(R"({"a": "x", "b": {"c": [1, 2]}})");
  EXPECT_TRUE(ValidateDocument(good));
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string too_long = good;
  // Byte 0 is the low byte of the little-endian total length, so the document now claims one byte
  // more than it has.
  too_long[0] = static_cast<char>(too_long[0] + 1);
  std::string no_terminator = good.substr(0, good.size() - 1) + "x";
  std::string bad_string_len = J(R"({"a": "x"})");
  // Offsets in a document whose first key is "a": length in 0 to 3, element type at 4, the key and
  // its null at 5 and 6, value from 7. The string then claims 127 bytes inside a 14-byte document.
  bad_string_len[7] = 0x7f;  // the string's length prefix
  std::string bad_type = J(R"({"a": 1})");
  bad_type[4] = 0x42;
  std::string bad_bool = J(R"({"a": true})");
  bad_bool[7] = 2;
  const Case cases[] = {
      {"empty", ""},
      {"short", std::string("\x04\0\0\0", 4)},
      {"length beyond bytes", too_long},
      {"missing terminator", no_terminator},
      {"string length overruns", bad_string_len},
      {"unknown element type", bad_type},
      {"boolean not 0 or 1", bad_bool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ValidateDocument(c.bytes));
  }
}

TEST(ValidateDocumentTest, RejectsNestingBeyondTheLimit) {
  std::string doc = J(R"({})");
  // Each pass wraps the previous document once more, so kMaxNestingDepth + 2 levels end up around
  // the empty innermost one.
  for (int i = 0; i < kMaxNestingDepth + 2; ++i) {
    DocBuilder b;
    b.AppendDocument("a", doc);
    doc = b.Finish();
  }
  EXPECT_FALSE(ValidateDocument(doc));
}

TEST(DocBuilderTest, BuildsNestedDocumentsAndArrays) {
  DocBuilder b;
  b.AppendInt32("i", 7);
  b.BeginArray("arr");
  // Inside an array the given name is dropped in favour of the position, which is why "arr.1"
  // finds the second element below.
  b.AppendString("ignored", "x");
  // 2^40 is 1099511627776, too large for 32 bits, so the count has to be stored as an int64.
  b.AppendCount("", int64_t{1} << 40);
  b.End();
  b.BeginDocument("d");
  b.AppendBool("t", true);
  b.End();
  std::string doc = b.Finish();
  ASSERT_TRUE(ValidateDocument(doc));
  EXPECT_EQ(ToJson(doc), R"({ "i" : 7, "arr" : [ "x", 1099511627776 ], "d" : { "t" : true } })");
  EXPECT_EQ(LookupPath(doc, "arr.1")->type, bsontype::kInt64);
}

TEST(ShellTextTest, PrintsValuesLikeMongoDBErrorMessages) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The shell form leaves keys unquoted, escapes a quote inside a string, and keeps the ".0" that
  // tells a double from an integer.
  const Case cases[] = {
      {R"({"_id": 1})", "{ _id: 1 }"},
      {R"({"_id": "k\"1"})", R"({ _id: "k\"1" })"},
      {R"({"_id": {"$oid": "0123456789abcdef01234567"}})",
       "{ _id: ObjectId('0123456789abcdef01234567') }"},
      {R"({"a": 1.0, "b": [1, null]})", "{ a: 1.0, b: [ 1, null ] }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ShellDocText(J(c.json)), c.want);
  }
}

TEST(CollectPathTest, TraversesArraysOfDocuments) {
  std::string doc = J(R"({"a": [{"b": 1}, {"b": [2, 3]}, {"c": 4}], "n": {"m": 5}})");
  std::vector<Value> out;
  // {"c": 4} has no "b" and adds nothing, and [2, 3] arrives as one array value rather than two
  // numbers, hence two results.
  CollectPath(Value{bsontype::kDocument, doc}, "a.b", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].AsInt32(), 1);
  EXPECT_TRUE(out[1].IsArray());
  out.clear();
  // Here "1" picks the array element at index 1, so only that element's "b" is collected.
  CollectPath(Value{bsontype::kDocument, doc}, "a.1.b", out);
  ASSERT_EQ(out.size(), 1u);
  out.clear();
  CollectPath(Value{bsontype::kDocument, doc}, "n.m", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].AsInt32(), 5);
}

}  // namespace
}  // namespace ferrolt::devserver
