/*
 * Checks the BSON helpers on small documents whose bytes are known exactly. Much of it turns on
 * kSmall: the tests compare it byte for byte after copying, moving, viewing and JSON parsing, and
 * the validation table changes single bytes of it or wraps it in larger documents. The lookup and
 * JSON tests go the other way, parsing text into a Doc and reading elements back out of its bytes.
 * Tests share nothing but constants and the small builders Bytes, FromHex and Nest, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bson/doc.h"
#include "bson/element.h"
#include "bson/ext_json.h"
#include "bson/raw.h"
#include "bson/validate.h"

namespace ferrolt::bson {
namespace {

// The view's length decides how many bytes are copied, so a std::string such as kSmall keeps its
// inner zeros.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Reads two digits at a time, so "0D00" gives the bytes 13 and 0. A lone last digit is dropped,
// and empty input gives an empty string.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// {"a": "x"} written by hand: 4 length + 1 type + "a\0" + 4 len + "x\0" + 1 end = 14.
const std::string kSmall(
    "\x0e\x00\x00\x00\x02"
    "a\x00"
    "\x02\x00\x00\x00"
    "x\x00"
    "\x00",
    14);

TEST(RawTest, CopiesAndCompares) {
  const std::vector<uint8_t> src = Bytes(kSmall);
  Raw a = Raw::Copy(src);
  EXPECT_EQ(a.size(), 14u);
  EXPECT_EQ(a.AsStringView(), kSmall);
  Raw b = Raw::FromString(kSmall);
  EXPECT_EQ(a, b);
  Raw moved = std::move(b);
  EXPECT_EQ(moved, a);
  EXPECT_EQ(moved.ToVector(), src);
  EXPECT_TRUE(Raw().empty());
  EXPECT_EQ(Raw(), Raw::Copy(std::span<const uint8_t>()));
  EXPECT_NE(a, Raw::FromString("\x05\x00\x00\x00\x00"));
}

// Views share the buffer they were cut from, which lives as long as any
// of them does.
TEST(RawTest, ViewsKeepTheirBufferAlive) {
  // A weak_ptr watches the buffer without owning it, so expired() turns true only when the last
  // view lets go.
  std::weak_ptr<const void> watch;
  Raw second;
  {
    auto buffer = std::make_shared<const std::string>("aaabbbb");
    watch = buffer;
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer->data());
    Raw first = Raw::View(buffer, std::span(bytes, 3));
    second = Raw::View(buffer, std::span(bytes + 3, 4));
    EXPECT_EQ(first.AsStringView(), "aaa");
    EXPECT_EQ(second.data(), first.data() + 3);  // no copy was made
    EXPECT_TRUE(Raw::View(buffer, std::span<const uint8_t>()).empty());
  }
  // Both buffer and first are gone here, so second alone keeps all seven bytes alive although it
  // shows only the last four.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(second.AsStringView(), "bbbb");
  second = Raw();
  EXPECT_TRUE(watch.expired());
}

TEST(DocTest, FromJSONCopyAndMove) {
  auto doc = Doc::FromJSON(R"({"a": "x"})");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_EQ(doc->ToRaw().AsStringView(), kSmall);

  Doc moved = std::move(*doc);
  EXPECT_EQ(moved.ToRaw().AsStringView(), kSmall);
  Doc other;
  // Assigns over a Doc that already holds an empty document, unlike the move construction above.
  other = std::move(moved);
  EXPECT_EQ(other.ToRaw().AsStringView(), kSmall);

  auto copy = Doc::Copy(Bytes(kSmall));
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->ToRaw().AsStringView(), kSmall);
  EXPECT_FALSE(Doc::Copy(Bytes("\x05\x00\x00")).has_value());

  auto bad = Doc::FromJSON("{not json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("parse extended JSON"), std::string::npos);

  Doc built;
  // A default Doc is already a valid empty document, so libbson can append to it at once.
  BSON_APPEND_INT32(built.get(), "n", 5);
  EXPECT_EQ(CanonicalJSON(built.bytes()).value(), R"({ "n" : { "$numberInt" : "5" } })");
}

TEST(BorrowedTest, ViewsWithoutCopying) {
  const std::vector<uint8_t> src = Bytes(kSmall);
  Borrowed b(src);
  ASSERT_TRUE(b.ok());
  // Equal pointers show that libbson reads the caller's vector itself, so src has to outlive b.
  EXPECT_EQ(bson_get_data(b.get()), src.data());
  EXPECT_EQ(b.get()->len, 14u);

  // Thirteen bytes whose length prefix still says 14.
  const std::vector<uint8_t> truncated(src.begin(), src.end() - 1);
  Borrowed bad(truncated);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.get()->len, 5u);  // an empty document, never the bad bytes
}

TEST(OutTest, StartsEmptyAndOwnsWhatIsWritten) {
  Out out;
  // Five bytes is the empty document: a four-byte length and the final zero.
  EXPECT_EQ(out.get()->len, 5u);
  // Libraries initialise out-parameters themselves; simulate one that does.
  auto src = Doc::FromJSON(R"({"a": "x"})");
  ASSERT_TRUE(src.has_value());
  bson_copy_to(src->get(), out.get());
  EXPECT_EQ(out.ToRaw().AsStringView(), kSmall);
}

TEST(ValidateTest, Cases) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want_error;  // empty: valid
  };
  // Offsets in kSmall, which the edits below rely on: 0-3 document length, 4 type, 5-6 key, 7-10
  // string length, 11 the letter x, 12 the string's zero, 13 the document's final zero.
  std::string bad_end = kSmall;
  bad_end.back() = '\x01';
  // The text starts at offset 11, so a length of 9 would end it at 20 in a document of 14 bytes.
  std::string long_string = kSmall;
  long_string[7] = '\x09';  // string length runs past the document
  std::string unknown_type = kSmall;
  unknown_type[4] = '\x42';
  std::string unterminated_string = kSmall;
  unterminated_string[12] = 'y';  // the string's own zero
  // {"d": {"a": "x"}} with the inner document's last byte broken.
  std::string nested(
      "\x18\x00\x00\x00\x03"
      "d\x00",
      7);
  nested += kSmall;
  nested += std::string("\x00", 1);
  // 7 leading bytes, 14 of kSmall and 1 final zero make 22, which replaces the length written in
  // the literal.
  nested[0] = static_cast<char>(nested.size());
  std::string nested_bad = nested;
  // Index 20 is the inner document's final zero. The outer one at 21 stays intact, so the outer
  // framing passes and the message names element "d".
  nested_bad[7 + 13] = '\x07';
  std::string not_utf8 = kSmall;
  not_utf8[11] = '\xff';  // legal on the wire, so not refused
  // {"b": true} with a boolean byte that is neither 0 nor 1.
  const std::string bad_bool(
      "\x09\x00\x00\x00\x08"
      "b\x00\x02\x00",
      9);
  // {"d": [{"a": "x"}]} whose innermost string overruns.
  std::string deep_bad(
      "\x20\x00\x00\x00\x04"
      "d\x00",
      7);
  deep_bad += std::string(
      "\x18\x00\x00\x00\x03"
      "0\x00",
      7);
  deep_bad += long_string;
  deep_bad += std::string("\x00\x00", 2);
  // The total is 7 + 7 + 14 + 2 = 30 bytes.
  deep_bad[0] = static_cast<char>(deep_bad.size());
  // The array begins at offset 7 and stops before the outer final zero, so its own length is 30 -
  // 7 - 1 = 22.
  deep_bad[7] = static_cast<char>(deep_bad.size() - 7 - 1);
  // An offset in a message counts from the start of the document that directly holds the element,
  // so the string two levels down is still at 7. Enclosing element names follow from the inside
  // out.
  const std::vector<Case> cases = {
      {"small", kSmall, ""},
      {"empty document", std::string("\x05\x00\x00\x00\x00", 5), ""},
      {"nested", nested, ""},
      {"too short", std::string("\x04\x00\x00\x00", 4),
       "invalid BSON: 4 bytes is shorter than the smallest document"},
      {"nothing", "", "invalid BSON: 0 bytes is shorter than the smallest document"},
      {"prefix too big", kSmall + std::string("\x00", 1),
       "invalid BSON: length prefix 14 does not match the 15 bytes given"},
      {"no final zero", bad_end, "invalid BSON: document does not end with a zero byte"},
      {"string overruns", long_string, "invalid BSON"},
      {"unknown type byte", unknown_type, "invalid BSON"},
      {"string without zero", unterminated_string, "invalid BSON"},
      {"invalid UTF-8 text", not_utf8, ""},
      {"boolean neither 0 nor 1", bad_bool, "invalid BSON: corrupt element at offset 7"},
      {"corrupt two levels down", deep_bad,
       "invalid BSON: corrupt element at offset 7 (in element \"0\") (in element \"d\")"},
      {"nested corrupt", nested_bad,
       "invalid BSON: document does not end with a zero byte (in element \"d\")"},
      // MongoDB's BSON corpus lists these three as decode errors, yet the
      // server stores and serves them: its insert checks do not read the
      // old subtype's inner length.
      {"old binary, inner length too long", FromHex("13000000057800060000000203000000FFFF00"), ""},
      {"old binary, inner length too short", FromHex("13000000057800060000000201000000FFFF00"), ""},
      {"old binary, inner length -1", FromHex("130000000578000600000002FFFFFFFFFFFF00"), ""},
      {"old binary shorter than its inner length field", FromHex("0F0000000578000200000002FFFF00"),
       ""},
      {"old binary longer than the document", FromHex("0D000000057800FF0000000200"),
       "invalid BSON: corrupt element at offset 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Validate(Bytes(c.bytes));
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      // ASSERT leaves the whole test, so a case wrongly accepted here also keeps the later cases
      // from running.
      ASSERT_FALSE(st.has_value());
      // Only the prefix is compared, so an entry that says just "invalid BSON" accepts whatever
      // detail follows.
      EXPECT_EQ(st.error().Text().substr(0, c.want_error.size()), c.want_error);
    }
  }
}

// {"a": {"a": ... {} ...}} nested `levels` deep.
std::string Nest(int levels) {
  // Builds from the inside out: each turn wraps the document so far and adds 8 bytes (4 length, 1
  // type, 2 key, 1 end). Zero levels give the 5-byte empty document.
  Doc doc;
  for (int i = 0; i < levels; ++i) {
    Doc outer;
    BSON_APPEND_DOCUMENT(outer.get(), "a", doc.get());
    doc = std::move(outer);
  }
  // The string is copied out before the temporary Raw behind the view is destroyed.
  return std::string(Raw::Copy(doc.bytes()).AsStringView());
}

TEST(ValidateTest, NestingDepth) {
  // Nest(200) holds 201 documents, the innermost 200 levels below the outermost, and is still
  // accepted.
  EXPECT_TRUE(Validate(Bytes(Nest(200))).has_value());
  auto st = Validate(Bytes(Nest(202)));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("nested more than 200 deep"), std::string::npos);
}

TEST(ElementTest, FindValueBytesAndEmbedded) {
  auto doc = Doc::FromJSON(
      R"({"s": "a\u0000b", "n": {"$numberInt": "7"}, "d": {"k": 1}, "arr": [1], "s": "second"})");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  // A view into doc, as are the elements found through it, so doc must stay alive and unchanged
  // below.
  const auto bytes = doc->bytes();

  auto s = Find(bytes, "s");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Key(*s), "s");
  EXPECT_EQ(Utf8(*s), std::string_view("a\0b", 3));  // first of two "s" elements

  auto n = Find(bytes, "n");
  ASSERT_TRUE(n.has_value());
  const auto nv = ValueBytes(*n);
  // BSON stores an int32 as four bytes, lowest first.
  EXPECT_EQ(std::vector<uint8_t>(nv.begin(), nv.end()), (std::vector<uint8_t>{7, 0, 0, 0}));

  auto d = Find(bytes, "d");
  ASSERT_TRUE(d.has_value());
  const auto embedded = Embedded(*d);
  EXPECT_EQ(CanonicalJSON(embedded).value(), R"({ "k" : { "$numberInt" : "1" } })");
  // The value of an embedded document is the whole document, with its length prefix and final
  // zero.
  EXPECT_EQ(ValueBytes(*d).size(), embedded.size());
  // 4 length, 1 type, 2 for the key "0", 4 for the int32 and 1 end make 12.
  EXPECT_EQ(Embedded(*Find(bytes, "arr")).size(), 12u);
  // Asking an int32 for a document or for text gives an empty result, not an error.
  EXPECT_TRUE(Embedded(*n).empty());
  EXPECT_TRUE(Utf8(*n).empty());

  EXPECT_FALSE(Find(bytes, "missing").has_value());
  EXPECT_FALSE(Find(bytes, "").has_value());
  EXPECT_FALSE(Find(Bytes("\x05\x00"), "s").has_value());
  EXPECT_FALSE(Begin(Bytes("")).has_value());
}

TEST(ExtJSONTest, CanonicalAndRelaxed) {
  auto doc = Doc::FromJSON(R"({"n": {"$numberInt": "1"}, "l": {"$numberLong": "2"}})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(CanonicalJSON(doc->bytes()).value(),
            R"({ "n" : { "$numberInt" : "1" }, "l" : { "$numberLong" : "2" } })");
  // Relaxed output writes both numbers plainly, so the difference between int32 and int64 that the
  // canonical form keeps is lost.
  EXPECT_EQ(RelaxedJSON(doc->bytes()).value(), R"({ "n" : 1, "l" : 2 })");
  EXPECT_FALSE(CanonicalJSON(Bytes("\x05\x00\x00")).has_value());
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The inputs cover each remainder modulo 3: one byte left over gives two padding signs, two give
  // one. The bytes fb ff bf split into the six-bit values 62, 63, 62, 63 and so reach the last two
  // letters of the alphabet, + and /.
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\x00\x00", 2), "AAA="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64(Bytes(c.in)), c.want);
  }
}

}  // namespace
}  // namespace ferrolt::bson
