// Write errors as the server shapes them, and the verdict an insert gets
// for each: only a duplicate in the _id index means "already copied".
#include "tolmen/write_errors.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <vector>

#include "bson/doc.h"
#include "mongo/error.h"
#include "tolmen/insert.h"

namespace ferrolt::tolmen {
namespace {

// A parse failure is recorded with EXPECT and prints the JSON, then an empty Raw is returned, so a
// mistyped case fails by itself and the rest of the table still runs.
bson::Raw rawOf(const std::string& json) {
  auto doc = bson::Doc::FromJSON(json);
  EXPECT_TRUE(doc.has_value()) << json;
  return doc ? doc->ToRaw() : bson::Raw();
}

// Each verdict fixes what a WriteResult must hold: Duplicate means the flag is set and Err is
// empty, Permanent means Err without Retryable, and Retryable means Err with it.
enum class Verdict { Duplicate, Permanent, Retryable };

// Each entry is judged twice: straight after parsing by isIdDuplicate, then by resolveInsertError,
// which has to reach the same answer from the error of a whole insert call.
TEST(IdDuplicateTest, WriteErrorShapes) {
  const std::string id_msg =
      "E11000 duplicate key error collection: shop.c index: _id_ dup key: { _id: 7 }";
  // The raw literal keeps its backslashes on purpose. Once spliced into an errmsg they are JSON
  // escapes, and without them the quotes around a would end the JSON string early.
  const std::string email_msg =
      R"(E11000 duplicate key error collection: shop.c index: email_1 dup key: { email: \"a\" })";
  struct Case {
    std::string name;
    std::string entry;  // Extended JSON of one writeErrors entry
    Verdict want;
  };
  // A keyPattern document, when present, settles the matter alone: it must be the single field _id
  // with the number 1, in whatever numeric type. The message counts only when the pattern is
  // missing, so id_msg gives Duplicate by itself but Permanent beside {"email": 1}. The index name
  // has to match whole, or _id_1 would pass for _id_.
  const std::vector<Case> cases = {
      {"_id index",
       R"({"index": 0, "code": 11000, "errmsg": ")" + id_msg +
           R"(", "keyPattern": {"_id": 1}, "keyValue": {"_id": 7}})",
       Verdict::Duplicate},
      {"_id index, pattern as a double",
       R"({"index": 0, "code": 11000, "errmsg": "x", "keyPattern": {"_id": 1.0}})",
       Verdict::Duplicate},
      {"_id index, pattern as an int64",
       R"({"index": 0, "code": 11000, "errmsg": "x", "keyPattern": {"_id": {"$numberLong": "1"}}})",
       Verdict::Duplicate},
      {"secondary unique index",
       R"({"index": 0, "code": 11000, "errmsg": ")" + email_msg +
           R"(", "keyPattern": {"email": 1}, "keyValue": {"email": "a"}})",
       Verdict::Permanent},
      {"compound index starting with _id",
       R"({"index": 0, "code": 11000, "errmsg": "x", "keyPattern": {"_id": 1, "v": 1}})",
       Verdict::Permanent},
      {"descending unique index on _id",
       R"({"index": 0, "code": 11000, "errmsg": "x", "keyPattern": {"_id": -1}})",
       Verdict::Permanent},
      {"hashed _id index",
       R"({"index": 0, "code": 11000, "errmsg": "x", "keyPattern": {"_id": "hashed"}})",
       Verdict::Permanent},
      {"the pattern outweighs a message naming _id_",
       R"({"index": 0, "code": 11000, "errmsg": ")" + id_msg + R"(", "keyPattern": {"email": 1}})",
       Verdict::Permanent},
      {"no pattern, message names _id_",
       R"({"index": 0, "code": 11000, "errmsg": ")" + id_msg + R"("})", Verdict::Duplicate},
      {"no pattern, older message form",
       R"({"index": 0, "code": 11000, "errmsg": "E11000 duplicate key error collection: shop.c index: _id_ dup key: { : 7 }"})",
       Verdict::Duplicate},
      {"no pattern, message ends with the name",
       R"({"index": 0, "code": 11000, "errmsg": "duplicate in index: _id_"})", Verdict::Duplicate},
      {"no pattern, an index named _id_1",
       R"({"index": 0, "code": 11000, "errmsg": "E11000 duplicate key error collection: shop.c index: _id_1 dup key: { _id: 7 }"})",
       Verdict::Permanent},
      {"no pattern, secondary index",
       R"({"index": 0, "code": 11000, "errmsg": ")" + email_msg + R"("})", Verdict::Permanent},
      {"no pattern, bare message", R"({"index": 0, "code": 11000, "errmsg": "E11000"})",
       Verdict::Permanent},
      {"other code with an _id pattern",
       R"({"index": 0, "code": 11600, "errmsg": "interrupted", "keyPattern": {"_id": 1}})",
       Verdict::Retryable},
      {"permanent code", R"({"index": 0, "code": 10334, "errmsg": "too large"})",
       Verdict::Permanent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bson::Raw entry = rawOf(c.entry);
    const WriteError we = parseWriteError(entry.bytes(), "index");
    EXPECT_EQ(isIdDuplicate(we), c.want == Verdict::Duplicate);

    // One insert group of one document, failed with exactly this entry.
    BulkWriteException ex;
    ex.WriteErrors.push_back(we);
    // The outer error repeats the entry's code in the server domain, so the call's error and its
    // detail agree on what the server said.
    bson_error_t raw{};
    raw.domain = MONGOC_ERROR_SERVER;
    raw.code = static_cast<uint32_t>(we.Code);
    // resolveInsertError receives nothing but this error, so the attached BulkWriteException is
    // the one way the entry's message and key pattern can reach it.
    const base::Error err =
        base::WithDetail(mongo::ToError(raw), std::make_shared<const BulkWriteException>(ex));
    // One empty document and one position, 0. Every entry above has index 0, so its outcome must
    // land in results[0].
    const insertBatch group{"shop", "c", {{}}, {0}};
    std::vector<WriteResult> results(1);
    resolveInsertError(err, group, results);
    const WriteResult& r = results[0];
    EXPECT_EQ(r.Duplicate, c.want == Verdict::Duplicate);
    if (c.want == Verdict::Duplicate) {
      EXPECT_FALSE(r.Err.has_value());
      // A duplicate carries no error, so the checks below, which dereference Err, must not run for
      // it.
      continue;
    }
    ASSERT_TRUE(r.Err.has_value());
    // The server's own message travels with the document to its dead letter.
    EXPECT_EQ(r.Err->Text(), we.Message);
    EXPECT_EQ(mongo::ServerCode(*r.Err), we.Code);
    EXPECT_EQ(r.Retryable, c.want == Verdict::Retryable);
  }
}

// The caller names the field that holds the position, because an insert reply calls it "index" and
// a client bulkWrite reply "idx". A keyPattern that is not a document, such as the plain 1 in the
// last case, is treated like an absent one and leaves KeyPattern empty.
TEST(ParseWriteErrorTest, KeepsTheKeyPatternOfBothReplyShapes) {
  struct Case {
    std::string name;
    std::string entry;
    std::string index_key;
    int64_t index;
    std::string pattern;  // Extended JSON of the expected keyPattern, "" for none
  };
  const std::vector<Case> cases = {
      {"insert reply", R"({"index": 4, "code": 11000, "errmsg": "m", "keyPattern": {"email": 1},
                           "keyValue": {"email": "a"}})",
       "index", 4, R"({"email": 1})"},
      {"client bulkWrite reply",
       R"({"ok": 0.0, "idx": 9, "code": 11000, "errmsg": "m", "keyPattern": {"_id": 1},
           "keyValue": {"_id": 3}, "n": 0})",
       "idx", 9, R"({"_id": 1})"},
      {"no pattern", R"({"index": 1, "code": 2, "errmsg": "m"})", "index", 1, ""},
      {"pattern not a document", R"({"index": 1, "code": 11000, "errmsg": "m", "keyPattern": 1})",
       "index", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bson::Raw entry = rawOf(c.entry);
    const WriteError we = parseWriteError(entry.bytes(), c.index_key);
    EXPECT_EQ(we.Index, c.index);
    EXPECT_EQ(we.Message, "m");
    EXPECT_EQ(we.KeyPattern, c.pattern.empty() ? bson::Raw() : rawOf(c.pattern));
  }
}

}  // namespace
}  // namespace ferrolt::tolmen
