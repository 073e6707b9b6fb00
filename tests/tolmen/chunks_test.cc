// The pure parts of the writer: chunk plans, command cutting, verdicts, and
// how a failure is spread over the documents it concerns.
#include "tolmen/chunks.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "mongo/error.h"
#include "tolmen/classify.h"
#include "tolmen/client_bulk_write.h"
#include "tolmen/insert.h"
#include "tolmen/write_errors.h"
#include "tolmen/writer.h"

namespace ferrolt::tolmen {
namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;

base::Error serverError(int32_t code, std::string text = "server said no") {
  bson_error_t raw{};
  raw.domain = MONGOC_ERROR_SERVER;
  raw.code = static_cast<uint32_t>(code);
  bson_strncpy(raw.message, text.c_str(), sizeof raw.message);
  return mongo::ToError(raw);
}

base::Error clientError(uint32_t domain, uint32_t code, const char* text) {
  bson_error_t raw{};
  raw.domain = domain;
  raw.code = code;
  bson_strncpy(raw.message, text, sizeof raw.message);
  return mongo::ToError(raw);
}

// What libmongoc 1.23 answers, before sending anything, for a body over the
// server's maxBsonObjectSize plus the command allowance.
base::Error refusedTooLarge() {
  return clientError(MONGOC_ERROR_BSON, MONGOC_ERROR_BSON_INVALID,
                     "Document 0 is too large for the cluster. Document is 30021 bytes, max is "
                     "4096.");
}

base::Error networkError() {
  bson_error_t raw{};
  raw.domain = MONGOC_ERROR_STREAM;
  raw.code = MONGOC_ERROR_STREAM_SOCKET;
  bson_strncpy(raw.message, "Failed to read 4 bytes: socket error or timeout", sizeof raw.message);
  return mongo::ToError(raw);
}

std::vector<size_t> positionsOf(size_t n) {
  std::vector<size_t> p(n);
  std::iota(p.begin(), p.end(), 0);
  return p;
}

std::vector<WriteResult> blankResults(size_t n) { return std::vector<WriteResult>(n); }

TEST(ChunkPlanTest, SizesAndRanges) {
  struct Case {
    size_t n;
    int64_t concurrency;
    Ranges want;
  };
  const std::vector<Case> cases = {
      {120, 8, {{0, 50}, {50, 100}, {100, 120}}},
      {120, 1, {{0, 120}}},
      {120, 0, {{0, 120}}},
      {120, -4, {{0, 120}}},
      {50, 8, {{0, 50}}},
      {51, 8, {{0, 50}, {50, 51}}},
      {1, 16, {{0, 1}}},
      {0, 8, {}},
      {1001,
       8,
       {{0, 126},
        {126, 252},
        {252, 378},
        {378, 504},
        {504, 630},
        {630, 756},
        {756, 882},
        {882, 1001}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " models, concurrency " << c.concurrency);
    EXPECT_EQ(chunkRanges(c.n, planChunks(c.n, c.concurrency)), c.want);
  }

  const Ranges thousand = chunkRanges(1000, planChunks(1000, 8));
  ASSERT_EQ(thousand.size(), 8u);
  for (size_t i = 0; i < thousand.size(); ++i) {
    EXPECT_EQ(thousand[i], std::make_pair(i * 125, (i + 1) * 125));
  }
}

TEST(PoolSizeTest, SixteenConnectionsPerUnitOfConcurrency) {
  EXPECT_EQ(poolSizeFor(-2), 16u);
  EXPECT_EQ(poolSizeFor(0), 16u);
  EXPECT_EQ(poolSizeFor(1), 16u);
  EXPECT_EQ(poolSizeFor(8), 128u);
  EXPECT_EQ(poolSizeFor(int64_t{1} << 40), 16u * (std::numeric_limits<uint32_t>::max() / 16));
}

TEST(ClassifyTest, Codes) {
  for (int32_t code : {2, 52, 53, 66, 10334, 17419, 17420}) {
    EXPECT_FALSE(classifyCode(code)) << code;
  }
  for (int32_t code : {0, 1, 6, 11000, 11600, 112, 91, 50, 64})
    EXPECT_TRUE(classifyCode(code)) << code;
  // On an insert, a duplicate that is not the _id's is a secondary unique
  // index refusing the document for good.
  for (int32_t code : {2, 11000, 10334}) EXPECT_FALSE(classifyInsertCode(code)) << code;
  for (int32_t code : {0, 6, 11600, 112}) EXPECT_TRUE(classifyInsertCode(code)) << code;
}

TEST(ClassifyTest, Errors) {
  BulkWriteException permanent_write;
  permanent_write.WriteErrors.push_back(WriteError{0, 11000, "", "dup"});
  permanent_write.WriteErrors.push_back(WriteError{1, 66, "", "immutable"});
  BulkWriteException retryable_write;
  retryable_write.WriteErrors.push_back(WriteError{0, 11600, "", "shutdown"});
  ClientBulkWriteException top_level;
  top_level.TopLevel = serverError(10334);

  struct Case {
    std::string name;
    std::optional<base::Error> err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no error", std::nullopt, false},
      {"network", networkError(), true},
      {"cancelled", base::ErrCanceled, true},
      {"deadline, wrapped", base::Errorf("chunk: {}", base::ErrDeadlineExceeded), true},
      {"client side", base::Error("invalid document body"), true},
      {"refused client-side as too large", refusedTooLarge(), false},
      {"refused client-side, wrapped", base::Errorf("insert: {}", refusedTooLarge()), false},
      {"other client-side failure",
       clientError(MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG, "bad option"), true},
      {"server, code 18 of another domain", serverError(MONGOC_ERROR_BSON_INVALID), true},
      {"server, retryable code", serverError(11600), true},
      {"server, permanent code", serverError(2), false},
      {"server, permanent code, wrapped", base::Errorf("x: {}", serverError(53)), false},
      {"insert exception with a permanent write error",
       base::WithDetail(serverError(11000),
                        std::make_shared<const BulkWriteException>(permanent_write)),
       false},
      {"insert exception with retryable write errors",
       base::WithDetail(serverError(11600),
                        std::make_shared<const BulkWriteException>(retryable_write)),
       true},
      {"client bulk exception with a permanent top-level code",
       newClientBulkWriteException(top_level), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyError(c.err), c.want);
  }
}

TEST(FailChunkTest, RetryableUnlessOneDocumentWithAPermanentError) {
  struct Case {
    std::string name;
    size_t n;
    base::Error err;
    bool want_retryable;
  };
  const std::vector<Case> cases = {
      {"one document, permanent", 1, serverError(2), false},
      {"one document, retryable", 1, serverError(11600), true},
      {"one document, network", 1, networkError(), true},
      {"one document, refused client-side", 1, refusedTooLarge(), false},
      {"three documents, permanent", 3, serverError(2), true},
      {"three documents, refused client-side", 3, refusedTooLarge(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto results = blankResults(c.n);
    const auto positions = positionsOf(c.n);
    failChunk(c.err, positions, results);
    for (const WriteResult& r : results) {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_TRUE(r.Err->SameAs(c.err));
      EXPECT_EQ(r.Retryable, c.want_retryable);
      EXPECT_TRUE(r.CommandFailed);
    }
  }
}

TEST(ResolveChunkErrorTest, TopLevelErrorInOneAndThreeDocumentChunks) {
  ClientBulkWriteException ex;
  ex.TopLevel = serverError(2, "BadValue: nope");
  const base::Error err = newClientBulkWriteException(ex);
  for (size_t n : {1u, 3u}) {
    SCOPED_TRACE(n);
    auto results = blankResults(n);
    const auto positions = positionsOf(n);
    resolveChunkError(err, positions, results);
    for (const WriteResult& r : results) {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_EQ(r.Err->Text(), "bulkWrite command failed: BadValue: nope");
      EXPECT_TRUE(base::Is(*r.Err, *ex.TopLevel));
      EXPECT_EQ(r.Retryable, n != 1);
      EXPECT_TRUE(r.CommandFailed);
    }
  }
}

TEST(ResolveChunkErrorTest, WriteConcernErrorBesideAWriteErrorAtPosition4) {
  ClientBulkWriteException ex;
  ex.WriteConcernErrors.push_back(WriteConcernError{64, "WriteConcernFailed", "waited too long"});
  ex.WriteConcernErrors.push_back(WriteConcernError{79, "", "second one"});
  ex.WriteErrors[4] = WriteError{4, 10334, "BSONObjectTooLarge", "too large"};
  // The chunk's documents sit at other places of the caller's input.
  const std::vector<size_t> positions = {10, 11, 12, 13, 14, 15};
  auto results = blankResults(16);
  resolveChunkError(newClientBulkWriteException(ex), positions, results);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    const WriteResult& r = results[i];
    if (i < 10) {
      EXPECT_FALSE(r.Err.has_value());
    } else if (i == 14) {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_EQ(r.Err->Text(), "too large");
      EXPECT_EQ(mongo::ServerCode(*r.Err), 10334);
      EXPECT_FALSE(r.Retryable);
    } else {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_EQ(r.Err->Text(), "write concern: waited too long");
      EXPECT_TRUE(r.Retryable);
    }
    // The command was answered, document by document.
    EXPECT_FALSE(r.CommandFailed);
  }
}

TEST(ResolveChunkErrorTest, WriteErrorsAloneLeaveTheOthersSucceeded) {
  ClientBulkWriteException ex;
  ex.WriteErrors[0] = WriteError{0, 11600, "", "interrupted"};
  ex.WriteErrors[2] = WriteError{2, 53, "", "bad _id"};
  auto results = blankResults(4);
  resolveChunkError(newClientBulkWriteException(ex), positionsOf(4), results);
  ASSERT_TRUE(results[0].Err.has_value());
  EXPECT_TRUE(results[0].Retryable);
  EXPECT_FALSE(results[1].Err.has_value());
  ASSERT_TRUE(results[2].Err.has_value());
  EXPECT_FALSE(results[2].Retryable);
  EXPECT_FALSE(results[3].Err.has_value());
}

TEST(ResolveChunkErrorTest, AnythingElseFailsTheWholeChunk) {
  const std::vector<base::Error> errs = {networkError(), serverError(2),
                                         newClientBulkWriteException({})};
  for (const base::Error& err : errs) {
    SCOPED_TRACE(err.Text());
    auto results = blankResults(3);
    resolveChunkError(err, positionsOf(3), results);
    for (const WriteResult& r : results) {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_TRUE(r.Err->SameAs(err));
      EXPECT_TRUE(r.Retryable);
    }
  }
}

insertBatch groupOf(size_t n) {
  insertBatch g{"d", "c", {}, {}};
  for (size_t i = 0; i < n; ++i) g.resultIdx.push_back(2 * i);  // every other input document
  g.bodies.resize(n);
  return g;
}

base::Error insertException(BulkWriteException ex) {
  return base::WithDetail(serverError(11000),
                          std::make_shared<const BulkWriteException>(std::move(ex)));
}

TEST(ResolveInsertErrorTest, DuplicatesWriteErrorsAndWriteConcern) {
  BulkWriteException ex;
  ex.WriteErrors.push_back(WriteError{
      1, 11000, "", "E11000 duplicate key error collection: d.c index: _id_ dup key: { _id: 1 }"});
  ex.WriteErrors.push_back(WriteError{2, 2, "BadValue", "bad"});
  ex.WriteErrors.push_back(WriteError{3, 91, "ShutdownInProgress", "going away"});
  ex.WriteConcern = WriteConcernError{64, "", "no majority"};
  const insertBatch group = groupOf(5);
  auto results = blankResults(10);
  resolveInsertError(insertException(ex), group, results);

  struct Want {
    size_t input;
    bool duplicate;
    std::string err;
    bool retryable;
  };
  const std::vector<Want> wants = {
      {0, false, "write concern: no majority", true},
      {2, true, "", false},
      {4, false, "bad", false},
      {6, false, "going away", true},
      {8, false, "write concern: no majority", true},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.input);
    const WriteResult& r = results[w.input];
    EXPECT_EQ(r.Duplicate, w.duplicate);
    EXPECT_EQ(r.Err ? r.Err->Text() : "", w.err);
    if (r.Err) {
      EXPECT_EQ(r.Retryable, w.retryable);
    }
  }
  for (size_t odd = 1; odd < 10; odd += 2) EXPECT_FALSE(results[odd].Err.has_value());
}

TEST(ResolveInsertErrorTest, WriteErrorOutsideTheGroupFailsTheGroup) {
  BulkWriteException ex;
  ex.WriteErrors.push_back(WriteError{0, 11000, "", "dup"});
  ex.WriteErrors.push_back(WriteError{3, 11000, "", "dup beyond the group"});
  const base::Error err = insertException(ex);
  const insertBatch group = groupOf(3);
  auto results = blankResults(6);
  resolveInsertError(err, group, results);
  for (size_t pos : group.resultIdx) {
    SCOPED_TRACE(pos);
    ASSERT_TRUE(results[pos].Err.has_value());
    EXPECT_TRUE(results[pos].Err->SameAs(err));
    EXPECT_FALSE(results[pos].Duplicate);
    EXPECT_TRUE(results[pos].Retryable);
  }
}

TEST(ResolveInsertErrorTest, PlainErrorsFailTheGroup) {
  for (size_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    const insertBatch group = groupOf(n);
    auto results = blankResults(2 * n);
    resolveInsertError(serverError(2), group, results);
    for (size_t pos : group.resultIdx) {
      ASSERT_TRUE(results[pos].Err.has_value());
      EXPECT_EQ(results[pos].Retryable, n > 1);
    }
  }
}

TEST(CommandBatchesTest, CutsBySizeAndCount) {
  const std::vector<uint8_t> small(100, 0);
  const std::vector<uint8_t> big(1000, 0);
  auto replace = [](std::string_view coll, const std::vector<uint8_t>& body) {
    return WriteModel{WriteModel::Kind::ReplaceOne, "db", coll, std::span(body).first(20), body};
  };
  // Sizes: a replace-one of a 100-byte body with a 20-byte filter is 182
  // bytes; a namespace entry adds 26 for "db.c".
  std::vector<WriteModel> models(10, replace("c", small));
  EXPECT_EQ(commandBatches(models, 1 << 20, 100000), (Ranges{{0, 10}}));
  EXPECT_EQ(commandBatches(models, 1 << 20, 4), (Ranges{{0, 4}, {4, 8}, {8, 10}}));
  EXPECT_EQ(commandBatches(models, 182 * 3 + 26, 100), (Ranges{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
  EXPECT_EQ(commandBatches(models, 182 * 3 + 25, 100),
            (Ranges{{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}}));
  // A model larger than the limit still goes, alone.
  models = {replace("c", small), replace("c", big), replace("c", small)};
  EXPECT_EQ(commandBatches(models, 500, 100), (Ranges{{0, 1}, {1, 2}, {2, 3}}));
  // Every namespace a command names costs its nsInfo entry.
  models = {replace("c", small), replace("d", small)};
  EXPECT_EQ(commandBatches(models, 182 * 2 + 26 * 2, 100), (Ranges{{0, 2}}));
  EXPECT_EQ(commandBatches(models, 182 * 2 + 26 * 2 - 1, 100), (Ranges{{0, 1}, {1, 2}}));
  EXPECT_TRUE(commandBatches({}, 100, 100).empty());
}

}  // namespace
}  // namespace ferrolt::tolmen
