// Verdicts that decide whether a document is ever written: a duplicate key
// counts as "already copied" only in the _id index, and a document too large
// for the destination fails for good, whether the server or the driver
// refuses it.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mongo/error.h"
#include "tolmen/writer.h"
#include "tolmen/writer_fixture.h"

namespace ferrolt::tolmen {
namespace {

using testing::docOf;
using testing::kDatabase;
using testing::keyOf;
using testing::numberedDocs;
using testing::rawOf;

using VerdictTest = testing::WriterTest;

TEST_F(VerdictTest, InsertTellsAnIdDuplicateFromASecondaryUniqueIndex) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  // A destination after a reset: it keeps its data and its unique indexes.
  const std::vector<bson::Raw> definitions = {
      rawOf(R"({"key": {"email": 1}, "name": "email_1", "unique": true})")};
  ASSERT_TRUE(
      writer->BuildIndexes(base::Background(), kDatabase, "users", definitions).has_value());
  const Document copied = docOf("users", R"({"_id": 1, "email": "a"})");
  ASSERT_TRUE(server().Insert(kDatabase, "users", {std::string(copied.BSON.AsStringView())}));

  const std::vector<Document> docs = {
      copied,
      docOf("users", R"({"_id": 2, "email": "a"})"),
      docOf("users", R"({"_id": 3, "email": "c"})"),
  };
  auto results = writer->BulkInsert(base::Background(), docs);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 3u);

  EXPECT_TRUE((*results)[0].Duplicate);
  EXPECT_FALSE((*results)[0].Err.has_value());

  const WriteResult& refused = (*results)[1];
  EXPECT_FALSE(refused.Duplicate);
  ASSERT_TRUE(refused.Err.has_value());
  EXPECT_EQ(
      refused.Err->Text(),
      R"(E11000 duplicate key error collection: shop.users index: email_1 dup key: { email: "a" })");
  EXPECT_EQ(mongo::ServerCode(*refused.Err), 11000);
  EXPECT_FALSE(refused.Retryable);

  EXPECT_FALSE((*results)[2].Duplicate);
  EXPECT_FALSE((*results)[2].Err.has_value());
  EXPECT_EQ(stored("users").size(), 2u);
}

// A destination that accepts documents of at most 4 KiB, so that both
// refusals can be reached: the server's for a body a little over the limit,
// the driver's for one beyond the 16 KiB it allows a command on top.
class SmallDocumentLimitTest : public testing::WriterTest {
 protected:
  static constexpr size_t kLimit = 4096;
  void Configure(devserver::Options& options) override {
    testing::WriterTest::Configure(options);
    options.max_bson_object_size = kLimit;
  }
};

TEST_F(SmallDocumentLimitTest, OversizedDocumentsFailForGood) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  const std::string big(6000, 'b');    // over the limit
  const std::string huge(30000, 'h');  // over the limit and its allowance
  ASSERT_TRUE(server().Insert(kDatabase, "grown",
                              {std::string(docOf("grown", R"({"_id": 1})").BSON.AsStringView())}));

  enum class Op { Insert, Upsert, Delete };
  struct Case {
    std::string name;
    Op op;
    Document doc;
    std::string want_prefix;
    std::optional<int32_t> want_code;  // none: refused before sending
  };
  const std::vector<Case> cases = {
      {"insert over the limit", Op::Insert, docOf("ins", R"({"_id": 1, "b": ")" + big + "\"}"),
       "object to insert too large. size in bytes: ", 10334},
      {"insert beyond the allowance", Op::Insert,
       docOf("ins", R"({"_id": 2, "h": ")" + huge + "\"}"),
       "Document 0 is too large for the cluster. Document is ", std::nullopt},
      {"upsert of a new document over the limit", Op::Upsert,
       docOf("ups", R"({"_id": 1, "b": ")" + big + "\"}"), "Document to upsert is larger than 4096",
       17420},
      {"upsert replacing a document, over the limit", Op::Upsert,
       docOf("grown", R"({"_id": 1, "b": ")" + big + "\"}"),
       "Resulting document after update is larger than 4096", 17419},
      {"upsert beyond the allowance", Op::Upsert,
       docOf("ups", R"({"_id": 3, "h": ")" + huge + "\"}"),
       "bulkWrite command failed: OP_MSG body is ", 10334},
      {"delete of a key beyond the allowance", Op::Delete,
       docOf("del", R"({"_id": ")" + huge + "\"}"), "bulkWrite command failed: OP_MSG body is ",
       10334},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Document> docs = {c.doc};
    const std::vector<mongoid::DocID> keys = {c.doc.Key};
    auto results = c.op == Op::Insert ? writer->BulkInsert(base::Background(), docs)
                   : c.op == Op::Upsert
                       ? writer->BulkUpsert(base::Background(), docs)
                       : writer->BulkDelete(base::Background(), kDatabase, c.doc.Collection, keys);
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 1u);
    const WriteResult& r = (*results)[0];
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_TRUE(r.Err->Text().starts_with(c.want_prefix)) << r.Err->Text();
    EXPECT_EQ(mongo::ServerCode(*r.Err), c.want_code) << r.Err->Text();
    EXPECT_FALSE(r.Retryable);
    EXPECT_FALSE(r.Duplicate);
  }
  EXPECT_TRUE(stored("ins").empty());
  EXPECT_TRUE(stored("ups").empty());
  ASSERT_EQ(stored("grown").size(), 1u);
  EXPECT_EQ(stored("grown")[0], std::string(docOf("grown", R"({"_id": 1})").BSON.AsStringView()));
}

// The driver refuses a whole insert group for one oversized body without
// saying which, so the group comes back retryable; tried alone, as the
// engine retries, the others go through and the oversized one settles.
TEST_F(SmallDocumentLimitTest, GroupRefusedBeforeSendingSettlesWhenRetriedAlone) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  std::vector<Document> docs = numberedDocs("grp", 0, 3);
  docs[1] = docOf("grp", R"({"_id": 1, "h": ")" + std::string(30000, 'h') + "\"}");
  auto results = writer->BulkInsert(base::Background(), docs);
  ASSERT_TRUE(results.has_value());
  for (const WriteResult& r : *results) {
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_TRUE(r.Retryable);
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(i);
    auto alone = writer->BulkInsert(base::Background(), std::span(docs).subspan(i, 1));
    ASSERT_TRUE(alone.has_value());
    const WriteResult& r = (*alone)[0];
    EXPECT_EQ(r.Err.has_value(), i == 1);
    if (r.Err) {
      EXPECT_FALSE(r.Retryable);
    }
  }
  EXPECT_EQ(stored("grp").size(), 2u);
}

}  // namespace
}  // namespace ferrolt::tolmen
