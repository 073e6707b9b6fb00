/*
 * Pins down how DocID turns the _id element of a BSON document into a byte key and how that key is
 * rendered as text. Small factories return closures that write one _id value. KeyOf runs such a
 * closure on a fresh document, finds the element and hands it to DocID::FromElement. The tests
 * then check the key's exact bytes, its String() form, the empty result for malformed bytes, and
 * equality and hashing.
 */
#include "mongoid/doc_id.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bson/doc.h"
#include "bson/element.h"

namespace ferrolt::mongoid {
namespace {

// _bson_t rather than bson_t: the typedef's alignment attribute would be
// dropped (and warned about) in a template argument.
using AppendFn = std::function<void(_bson_t*)>;

// The DocID of a document {_id: <whatever append writes>, x: 1}.
DocID KeyOf(const AppendFn& append) {
  bson::Doc doc;
  append(doc.get());
  // The extra field puts data after _id, so a key that took in more than the _id element would
  // fail the byte comparisons.
  BSON_APPEND_INT32(doc.get(), "x", 1);
  // The lookup comes after both appends because an append may grow and move the document's buffer,
  // leaving earlier views of its bytes stale.
  auto it = bson::Find(doc.bytes(), "_id");
  EXPECT_TRUE(it.has_value());
  return DocID::FromElement(*it);
}

AppendFn Str(std::string s) {
  // The string is captured by value because the closure runs after Str has returned. Its length is
  // passed explicitly, so zero bytes inside the value survive, as the "string other controls" case
  // needs.
  return [s](bson_t* d) { bson_append_utf8(d, "_id", 3, s.data(), static_cast<int>(s.size())); };
}
AppendFn I32(int32_t v) {
  return [v](bson_t* d) { BSON_APPEND_INT32(d, "_id", v); };
}
AppendFn I64(int64_t v) {
  return [v](bson_t* d) { BSON_APPEND_INT64(d, "_id", v); };
}
AppendFn Dbl(double v) {
  return [v](bson_t* d) { BSON_APPEND_DOUBLE(d, "_id", v); };
}
AppendFn Bin(bson_subtype_t subtype, std::string data) {
  return [subtype, data](bson_t* d) {
    // Key and data lengths are both explicit, so the payload may hold zero bytes or be empty.
    bson_append_binary(d, "_id", 3, subtype, reinterpret_cast<const uint8_t*>(data.data()),
                       static_cast<uint32_t>(data.size()));
  };
}
// Only the pointer is captured, so the text must outlive the closure; string literals do.
AppendFn Dec(const char* text) {
  return [text](bson_t* d) {
    bson_decimal128_t dec;
    ASSERT_TRUE(bson_decimal128_from_string(text, &dec));
    BSON_APPEND_DECIMAL128(d, "_id", &dec);
  };
}
// Covers value types that have no factory here, such as dates, timestamps and regexes. The JSON is
// parsed into a temporary document, and its _id element is then copied with its type into the
// target.
AppendFn Json(std::string json) {
  return [json](bson_t* d) {
    auto doc = bson::Doc::FromJSON(json);
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    // The iterator points into the parsed document, which therefore has to stay alive until
    // bson_append_iter has copied the element.
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc->get(), "_id"));
    ASSERT_TRUE(bson_append_iter(d, "_id", 3, &it));
  };
}

TEST(DocIDTest, SixteenByteExample) {
  const DocID id = KeyOf(Str("a"));
  // The length is 16 = 4 (document length) + 1 (type 0x02) + 4 ("_id" and its zero) + 4 (string
  // length 2, counting the terminator) + 2 ("a" and its zero) + 1 (closing zero). It must be given
  // to std::string, which would otherwise stop at the first zero byte and keep only 0x10.
  const std::string want("\x10\x00\x00\x00\x02\x5F\x69\x64\x00\x02\x00\x00\x00\x61\x00\x00", 16);
  EXPECT_EQ(id.bytes(), want);
  EXPECT_EQ(id.String(), R"({"_id": "a"})");
}

TEST(DocIDTest, ValueBytesAreCopiedUnchanged) {
  const DocID oid = KeyOf(Json(R"({"_id": {"$oid": "65f1a2b3c4d5e6f708091a2b"}})"));
  // 4 + 1 + 4 + 12 ObjectId bytes + 1 closing zero = 22, which is the 0x16 in the length prefix
  // checked next.
  EXPECT_EQ(oid.bytes().size(), 22u);
  EXPECT_EQ(oid.bytes().substr(0, 9), std::string("\x16\x00\x00\x00\x07_id\x00", 9));

  // Same number, other width: other key.
  const DocID i32 = KeyOf([](bson_t* d) { BSON_APPEND_INT32(d, "_id", 5); });
  const DocID i64 = KeyOf([](bson_t* d) { BSON_APPEND_INT64(d, "_id", 5); });
  EXPECT_EQ(i32.bytes().size(), 14u);
  // The keys differ in type byte and in size, 14 against 18 bytes, although both hold the number
  // 5.
  EXPECT_NE(i32, i64);

  // A NaN with a payload keeps its exact bits.
  const std::string nan_bits("\x01\x00\x00\x00\x00\x00\xf8\x7f", 8);
  bson::Doc src;
  double payload_nan = 0;
  // Copying the bits avoids any numeric conversion that could replace the payload.
  std::memcpy(&payload_nan, nan_bits.data(), 8);
  BSON_APPEND_DOUBLE(src.get(), "_id", payload_nan);
  const DocID nan = DocID::FromElement(*bson::Find(src.bytes(), "_id"));
  // The value starts at offset 9, after the 4-byte length, the type byte and the four bytes of
  // "_id" with its zero.
  EXPECT_EQ(nan.bytes().substr(9, 8), nan_bits);

  // The key is exactly the document libbson would write for {_id: value}.
  bson::Doc doc;
  // The temporary parsed document lives until the end of this statement, by which time its bytes
  // have been copied into doc.
  BSON_APPEND_DOCUMENT(doc.get(), "_id", bson::Doc::FromJSON(R"({"a": [1, "b"]})")->get());
  const DocID embedded = DocID::FromElement(*bson::Find(doc.bytes(), "_id"));
  // Here _id is the only field, so the whole source document must equal the key.
  EXPECT_EQ(embedded.bytes(), std::string(bson::Raw::Copy(doc.bytes()).AsStringView()));
}

TEST(DocIDTest, StringOfEveryValueKind) {
  // The name only labels failures; want is compared character for character, including spacing.
  // Document members have a space after the colon, type wrappers such as $oid have none, and
  // commas are never followed by one.
  struct Case {
    std::string name;
    AppendFn append;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"objectid", Json(R"({"_id": {"$oid": "65F1A2B3C4D5E6F708091A2B"}})"),
       R"({"_id": {"$oid":"65f1a2b3c4d5e6f708091a2b"}})"},
      {"string", Str("abc"), R"({"_id": "abc"})"},
      {"string empty", Str(""), R"({"_id": ""})"},
      {"string quote and backslash", Str("a\"b\\c"), R"({"_id": "a\"b\\c"})"},
      {"string short escapes", Str("\b\t\n\f\r"), R"({"_id": "\b\t\n\f\r"})"},
      {"string other controls", Str(std::string("\x00\x01\x0b\x1f", 4)),
       R"({"_id": "\u0000\u0001\u000b\u001f"})"},
      {"string html", Str("<a>&"), R"({"_id": "\u003ca\u003e\u0026"})"},
      {"string line separators", Str("\u2028x\u2029"), R"({"_id": "\u2028x\u2029"})"},
      {"string unicode kept", Str("h\u00e9\u4e16\U0001F600\x7f"),
       "{\"_id\": \"h\u00e9\u4e16\U0001F600\x7f\"}"},
      {"string invalid utf8",
       Str("a\xff"
           "b\xc3"),
       R"({"_id": "a\ufffdb\ufffd"})"},
      {"string truncated sequence",
       Str("\xe2\x82"
           "x"),
       R"({"_id": "\ufffd\ufffdx"})"},
      {"string surrogate", Str("\xed\xa0\x80"), R"({"_id": "\ufffd\ufffd\ufffd"})"},
      {"int32", I32(5), R"({"_id": {"$numberInt":"5"}})"},
      {"int32 min", I32(INT32_MIN), R"({"_id": {"$numberInt":"-2147483648"}})"},
      {"int64", I64(INT64_MAX), R"({"_id": {"$numberLong":"9223372036854775807"}})"},
      {"int64 negative", I64(-42), R"({"_id": {"$numberLong":"-42"}})"},
      {"double 1.0", Dbl(1.0), R"({"_id": {"$numberDouble":"1.0"}})"},
      {"double 1.5E+06", Dbl(1.5e6), R"({"_id": {"$numberDouble":"1.5E+06"}})"},
      {"double -0.0", Dbl(-0.0), R"({"_id": {"$numberDouble":"-0.0"}})"},
      {"double 0.0", Dbl(0.0), R"({"_id": {"$numberDouble":"0.0"}})"},
      {"double 1E-05", Dbl(1e-5), R"({"_id": {"$numberDouble":"1E-05.0"}})"},
      {"double 0.0001", Dbl(0.0001), R"({"_id": {"$numberDouble":"0.0001"}})"},
      {"double 0.1", Dbl(0.1), R"({"_id": {"$numberDouble":"0.1"}})"},
      {"double -3.14", Dbl(-3.14), R"({"_id": {"$numberDouble":"-3.14"}})"},
      {"double 123456", Dbl(123456.0), R"({"_id": {"$numberDouble":"123456.0"}})"},
      {"double 999999.5", Dbl(999999.5), R"({"_id": {"$numberDouble":"999999.5"}})"},
      {"double 1234567", Dbl(1234567.0), R"({"_id": {"$numberDouble":"1.234567E+06"}})"},
      {"double 1E+06", Dbl(1e6), R"({"_id": {"$numberDouble":"1E+06.0"}})"},
      {"double 1E+100", Dbl(1e100), R"({"_id": {"$numberDouble":"1E+100.0"}})"},
      {"double 1.2345E-07", Dbl(1.2345e-7), R"({"_id": {"$numberDouble":"1.2345E-07"}})"},
      {"double max", Dbl(std::numeric_limits<double>::max()),
       R"({"_id": {"$numberDouble":"1.7976931348623157E+308"}})"},
      {"double smallest", Dbl(5e-324), R"({"_id": {"$numberDouble":"5E-324.0"}})"},
      {"double NaN", Dbl(std::nan("")), R"({"_id": {"$numberDouble":"NaN"}})"},
      {"double Infinity", Dbl(inf), R"({"_id": {"$numberDouble":"Infinity"}})"},
      {"double -Infinity", Dbl(-inf), R"({"_id": {"$numberDouble":"-Infinity"}})"},
      {"binary generic", Bin(BSON_SUBTYPE_BINARY, "hello"),
       R"({"_id": {"$binary":{"base64":"aGVsbG8=","subType":"00"}}})"},
      {"binary uuid", Bin(BSON_SUBTYPE_UUID, std::string(16, '\xab')),
       R"({"_id": {"$binary":{"base64":"q6urq6urq6urq6urq6urqw==","subType":"04"}}})"},
      {"binary old", Bin(BSON_SUBTYPE_BINARY_DEPRECATED, "ab"),
       R"({"_id": {"$binary":{"base64":"YWI=","subType":"02"}}})"},
      {"binary user", Bin(static_cast<bson_subtype_t>(0x8f), ""),
       R"({"_id": {"$binary":{"base64":"","subType":"8f"}}})"},
      {"date", Json(R"({"_id": {"$date": {"$numberLong": "1700000000123"}}})"),
       R"({"_id": {"$date":{"$numberLong":"1700000000123"}}})"},
      {"date before 1970", Json(R"({"_id": {"$date": {"$numberLong": "-86400001"}}})"),
       R"({"_id": {"$date":{"$numberLong":"-86400001"}}})"},
      {"decimal", Dec("1.50"), R"({"_id": {"$numberDecimal":"1.50"}})"},
      {"decimal exponent", Dec("-1.2E+40"), R"({"_id": {"$numberDecimal":"-1.2E+40"}})"},
      {"decimal NaN", Dec("NaN"), R"({"_id": {"$numberDecimal":"NaN"}})"},
      {"timestamp", Json(R"({"_id": {"$timestamp": {"t": 4294967295, "i": 7}}})"),
       R"({"_id": {"$timestamp":{"t":4294967295,"i":7}}})"},
      {"true", Json(R"({"_id": true})"), R"({"_id": true})"},
      {"false", Json(R"({"_id": false})"), R"({"_id": false})"},
      {"null", Json(R"({"_id": null})"), R"({"_id": null})"},
      {"nested document",
       Json(R"({"_id": {"a": {"$numberInt": "1"}, "b": {"c": "x", "d": []}, "e\"<": true}})"),
       R"({"_id": {"a": {"$numberInt":"1"},"b": {"c": "x","d": []},"e\"\u003c": true}})"},
      {"empty document", Json(R"({"_id": {}})"), R"({"_id": {}})"},
      {"array inside document", Json(R"({"_id": {"a": [1, "x", {"k": null}]}})"),
       R"({"_id": {"a": [{"$numberInt":"1"},"x",{"k": null}]}})"},
      {"minkey", Json(R"({"_id": {"$minKey": 1}})"), R"({"_id": {"$minKey":1}})"},
      {"maxkey", Json(R"({"_id": {"$maxKey": 1}})"), R"({"_id": {"$maxKey":1}})"},
      {"regex", Json(R"({"_id": {"$regularExpression": {"pattern": "^a<", "options": "i"}}})"),
       R"({"_id": {"$regularExpression":{"pattern":"^a\u003c","options":"i"}}})"},
      {"code", Json(R"js({"_id": {"$code": "f()"}})js"), R"js({"_id": {"$code":"f()"}})js"},
      {"symbol", Json(R"({"_id": {"$symbol": "s"}})"), R"({"_id": {"$symbol":"s"}})"},
      {"undefined", Json(R"({"_id": {"$undefined": true}})"), R"({"_id": {"$undefined":true}})"},
      {"code with scope", Json(R"js({"_id": {"$code": "g(x)", "$scope": {"x": 1}}})js"),
       R"js({"_id": {"$code":"g(x)","$scope":{"x": {"$numberInt":"1"}}}})js"},
      {"dbpointer", Json(R"({"_id": {"$dbPointer": {"$ref": "db.c",
                "$id": {"$oid": "65f1a2b3c4d5e6f708091a2b"}}}})"),
       R"({"_id": {"$dbPointer":{"$ref":"db.c","$id":{"$oid":"65f1a2b3c4d5e6f708091a2b"}}}})"},
  };
  for (const Case& c : cases) {
    // Without the trace, a failure would point at the same line for every row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyOf(c.append).String(), c.want);
  }
}

TEST(DocIDTest, InvalidBytesRenderEmpty) {
  EXPECT_EQ(DocID().String(), "");
  // Read as a little-endian length, "garb" is far larger than the seven bytes present.
  EXPECT_EQ(DocID("garbage").String(), "");
  std::string key = KeyOf(Str("a")).bytes();
  // Overwrites the closing zero while the length prefix still says 16, so only the terminator is
  // wrong.
  key.back() = '\x01';
  EXPECT_EQ(DocID(key).String(), "");
  // Broken framing inside an embedded _id document.
  std::string nested = KeyOf(Json(R"({"_id": {"a": "b"}})")).bytes();
  // The last byte closes the outer document and the one before it closes the embedded one, so the
  // outer framing stays intact and rendering has to check the nested level as well.
  nested[nested.size() - 2] = '\x05';
  EXPECT_EQ(DocID(nested).String(), "");
}

TEST(DocIDTest, ComparesAndHashesByBytes) {
  // Both keys come from separate documents, so equality has to rest on content rather than on a
  // shared buffer.
  const DocID a = KeyOf(Str("a"));
  const DocID b = KeyOf(Str("a"));
  EXPECT_EQ(a, b);
  // Equal keys must hash alike for unordered containers to work. Unequal keys may collide, so no
  // hash inequality is asserted.
  EXPECT_EQ(std::hash<DocID>{}(a), std::hash<DocID>{}(b));
  EXPECT_NE(a, KeyOf(Str("b")));
}

}  // namespace
}  // namespace ferrolt::mongoid
