/*
 * Checks how an id is stored and read back: MarshalID puts it in a one-field BSON document under
 * the key v, and UnmarshalID takes it out again. The stored form is pinned as canonical Extended
 * JSON or as raw bytes, then the kind and value that return are compared with the input. Other
 * tests hand UnmarshalID documents that hold no usable id and pin the exact error text.
 */
#include "mongoid/marshal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bson/doc.h"
#include "bson/ext_json.h"

namespace ferrolt::mongoid {
namespace {

// Gives each byte its own value, a0 up to ab, so a swapped or dropped byte shows in the hex that
// the objectid case expects.
ObjectID SomeOid() {
  ObjectID o;
  for (size_t i = 0; i < o.bytes.size(); ++i) o.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  return o;
}

TEST(MarshalTest, RoundTripsEveryKind) {
  struct Case {
    std::string name;
    MongoID id;
    std::string json;  // the stored document in canonical Extended JSON
  };
  // The string passes its length, 3, because a plain literal would end at the inner NUL and leave
  // just k. The int64 is 2 to the 40th, 1099511627776, which no int32 can hold, so narrowing would
  // show.
  const std::vector<Case> cases = {
      {"objectid", MongoID{SomeOid()}, R"({ "v" : { "$oid" : "a0a1a2a3a4a5a6a7a8a9aaab" } })"},
      {"string", MongoID{std::string("k\0z", 3)}, R"({ "v" : "k\u0000z" })"},
      {"int32", MongoID{int32_t{-7}}, R"({ "v" : { "$numberInt" : "-7" } })"},
      {"int64", MongoID{int64_t{1} << 40}, R"({ "v" : { "$numberLong" : "1099511627776" } })"},
      {"double", MongoID{2.5}, R"({ "v" : { "$numberDouble" : "2.5" } })"},
      {"double infinity", MongoID{-std::numeric_limits<double>::infinity()},
       R"({ "v" : { "$numberDouble" : "-Infinity" } })"},
      {"binary", MongoID{Binary{4, {1, 2, 3}}},
       R"({ "v" : { "$binary" : { "base64" : "AQID", "subType" : "04" } } })"},
      {"binary empty", MongoID{Binary{0, {}}},
       R"({ "v" : { "$binary" : { "base64" : "", "subType" : "00" } } })"},
      {"minkey", MongoID::Min(), R"({ "v" : { "$minKey" : 1 } })"},
      {"maxkey", MongoID::Max(), R"({ "v" : { "$maxKey" : 1 } })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = MarshalID(c.id);
    // A failure here leaves the whole test, not just this case, because the lines below need the
    // value.
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
    EXPECT_EQ(bson::CanonicalJSON(bytes->bytes()).value(), c.json);
    auto back = UnmarshalID(bytes->bytes());
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    // Compares the kind apart from the value, so an int32 that came back as an int64 is reported
    // as such.
    EXPECT_EQ(back->Value.index(), c.id.Value.index());
    EXPECT_TRUE(back->Equal(c.id));
    EXPECT_EQ(back->IsMin(), c.id.IsMin());
    EXPECT_EQ(back->IsMax(), c.id.IsMax());
  }
}

TEST(MarshalTest, NaNRoundTripsAsNaN) {
  // NaN is Equal to nothing, itself included, so check the value instead.
  auto bytes = MarshalID(MongoID{std::nan("")});
  ASSERT_TRUE(bytes.has_value());
  auto back = UnmarshalID(bytes->bytes());
  ASSERT_TRUE(back.has_value());
  // std::get throws when another kind is held, so the kind is settled first.
  ASSERT_TRUE(std::holds_alternative<double>(back->Value));
  EXPECT_TRUE(std::isnan(std::get<double>(back->Value)));
}

TEST(MarshalTest, MinKeyBytes) {
  auto bytes = MarshalID(MongoID::Min());
  ASSERT_TRUE(bytes.has_value());
  // Length 8 in little-endian order, the type byte ff, the name v with its NUL, and the closing
  // NUL: 4 + 1 + 2 + 1 = 8. The view needs the explicit 8, since it would otherwise stop at the
  // first NUL.
  EXPECT_EQ(bytes->AsStringView(), std::string_view("\x08\x00\x00\x00\xff"
                                                    "v\x00\x00",
                                                    8));
}

// A null v and a missing v share one message, while a v of an unsupported kind is named by its C++
// type.
TEST(UnmarshalTest, Failures) {
  struct Case {
    std::string name;
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"null", R"({"v": null})", "unmarshal _id: bound value missing"},
      {"absent", R"({"w": 1})", "unmarshal _id: bound value missing"},
      {"empty document", R"({})", "unmarshal _id: bound value missing"},
      {"date", R"({"v": {"$date": {"$numberLong": "1"}}})",
       "unmarshal _id: unsupported bound type bson::DateTime"},
      {"document", R"({"v": {"a": 1}})", "unmarshal _id: unsupported bound type bson::Document"},
      {"decimal", R"({"v": {"$numberDecimal": "1.5"}})",
       "unmarshal _id: unsupported bound type bson::Decimal128"},
      {"bool", R"({"v": true})", "unmarshal _id: unsupported bound type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = bson::Doc::FromJSON(c.json);
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    auto got = UnmarshalID(doc->bytes());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(UnmarshalTest, UndecodableBytesWrapTheDecoderError) {
  // The prefix claims 9 bytes and the array has 7, the two numbers the message quotes.
  const std::vector<uint8_t> garbage = {0x09, 0, 0, 0, 0x10, 'v', 0};
  auto got = UnmarshalID(garbage);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "unmarshal _id: invalid BSON: length prefix 9 does not match the 7 bytes given");
  // The decoder's error is kept as a cause as well as being quoted in the text.
  ASSERT_EQ(got.error().Causes().size(), 1u);
  EXPECT_FALSE(UnmarshalID({}).has_value());
}

// Marshalling an empty id succeeds; it is the read that fails, with the same text as for a
// document without v.
TEST(MarshalTest, EmptyIDIsStoredAsNullAndReadsAsMissing) {
  auto bytes = MarshalID(MongoID{});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bson::CanonicalJSON(bytes->bytes()).value(), R"({ "v" : null })");
  auto back = UnmarshalID(bytes->bytes());
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().Text(), "unmarshal _id: bound value missing");
}

}  // namespace
}  // namespace ferrolt::mongoid
