/*
 * Exercises bulk insert, upsert and delete against a dev server and checks them from both ends:
 * the results handed back, and the commands and documents the server ended up with. A typical test
 * builds documents from JSON, clears the server's command log, makes one bulk call, then compares
 * results by input position and stored bodies byte for byte. The clearing matters, because command
 * counts are taken over everything logged since. Later tests cover input refused before sending,
 * empty input, and several threads sharing one writer.
 */
#include "tolmen/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bson/ext_json.h"
#include "mongo/error.h"
#include "tolmen/writer_fixture.h"

// libmongoc and libbson are not built with ThreadSanitizer: their atomics are
// invisible to it, so the pool's own hand-offs between threads show up as
// races inside those libraries.
extern "C" const char* __tsan_default_suppressions() {
  // The sanitizer runtime looks this function up by its C name, hence the extern "C". Each line of
  // the string is one suppression, a report type followed by a pattern.
  return "race:libmongoc-1.0.so.0\nrace:libbson-1.0.so.0\n";
}

namespace ferrolt::tolmen {
namespace {

using testing::arrayOf;
using testing::bytesOf;
using testing::copyOf;
using testing::docOf;
using testing::kDatabase;
using testing::keyOf;
using testing::numberedDocs;
using testing::rawOf;

// Results must come back one per document and in input order, whatever chunk or group carried
// them. The size check is fatal because the loop indexes both vectors; it leaves this helper, not
// the calling test.
void expectAllSucceeded(const std::vector<WriteResult>& results,
                        const std::vector<Document>& docs) {
  ASSERT_EQ(results.size(), docs.size());
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].Key, docs[i].Key);
    EXPECT_FALSE(results[i].Err.has_value()) << results[i].Err->Text();
    EXPECT_FALSE(results[i].Duplicate);
  }
}

// The destination holds exactly these bodies, byte for byte.
void expectStored(const std::vector<std::string>& stored, const std::vector<Document>& docs) {
  // Both sides are sorted because the order of stored documents is not part of the check. Repeats
  // still count, so a document stored twice fails the comparison.
  std::vector<std::string> want;
  for (const Document& d : docs) want.emplace_back(d.BSON.AsStringView());
  std::vector<std::string> got = stored;
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

class WriterTest : public testing::WriterTest {};

// Upserts and deletes share one chunk plan: a Parallel call is spread over
// up to bulk-concurrency commands, a Whole call goes as one.
TEST_F(WriterTest, BulkChunkPlans) {
  struct Case {
    int count;
    int64_t concurrency;
    Spread spread;
    std::vector<size_t> want_chunks;  // ops per bulkWrite command, sorted
  };
  // The parallel sizes fit a chunk of max(50, ceil(count / concurrency)). For 120 at 8 the
  // quotient is 15, so 50 applies and leaves 50, 50 and 20; for 1000 at 8 it is 125, giving eight
  // equal chunks; for 200 at 16 it is 13, so four chunks of 50 go out and not sixteen.
  const std::vector<Case> cases = {
      {120, 8, Spread::Parallel, {20, 50, 50}},
      {120, 1, Spread::Parallel, {120}},
      {1000, 8, Spread::Parallel, std::vector<size_t>(8, 125)},
      {200, 16, Spread::Parallel, {50, 50, 50, 50}},
      {200, 16, Spread::Whole, {200}},
      {1000, 8, Spread::Whole, {1000}},
  };
  // Reads the log since the last clear. Chunks sent in parallel can arrive in any order, so the
  // sizes are sorted before comparing.
  const auto sentChunks = [&] {
    std::vector<size_t> chunks;
    for (const auto& cmd : server().ReceivedCommands("bulkWrite")) {
      chunks.push_back(arrayOf(bytesOf(cmd.body), "ops").size());
    }
    std::sort(chunks.begin(), chunks.end());
    return chunks;
  };
  for (const Case& c : cases) {
    const bool whole = c.spread == Spread::Whole;
    SCOPED_TRACE(::testing::Message() << c.count << " upserts, concurrency " << c.concurrency
                                      << (whole ? ", whole" : ", parallel"));
    auto writer = newWriter(c.concurrency);
    ASSERT_NE(writer, nullptr);
    // The name carries count, concurrency and spread, so no case sees another's documents; 200 at
    // 16 appears twice and differs only by the suffix.
    const std::string coll = "plan" + std::to_string(c.count) + "_" +
                             std::to_string(c.concurrency) + (whole ? "_whole" : "");
    const auto docs = numberedDocs(coll, 0, c.count);
    server().ClearReceivedCommands();
    auto results = writer->BulkUpsert(base::Background(), docs, c.spread);
    ASSERT_TRUE(results.has_value());
    expectAllSucceeded(*results, docs);
    expectStored(stored(coll), docs);
    EXPECT_EQ(sentChunks(), c.want_chunks);

    std::vector<mongoid::DocID> keys;
    for (const Document& d : docs) keys.push_back(d.Key);
    // Cleared again so that the upsert chunks are not counted among the deletes.
    server().ClearReceivedCommands();
    auto deleted = writer->BulkDelete(base::Background(), kDatabase, coll, keys, c.spread);
    ASSERT_TRUE(deleted.has_value());
    for (const WriteResult& r : *deleted) EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
    EXPECT_TRUE(stored(coll).empty());
    EXPECT_EQ(sentChunks(), c.want_chunks) << "deletes";
  }
}

TEST_F(WriterTest, UpsertSendsBodiesAndKeysUnchanged) {
  auto writer = newWriter(4);
  ASSERT_NE(writer, nullptr);
  // Encodings a decode and re-encode would not keep: a 64-bit id, a
  // negative zero, fields out of order, an embedded-document id, a binary
  // of subtype 4.
  const std::vector<Document> docs = {
      docOf("raw", R"({"_id": {"$numberLong": "5"}, "z": 1, "a": {"$numberDouble": "-0.0"}})"),
      docOf("raw", R"({"_id": {"k": 1, "j": "x"}, "b": [3, {"c": null}]})"),
      docOf("other", R"({"_id": {"$binary": {"base64": "AAEC", "subType": "04"}}, "t": true})"),
  };
  auto results = writer->BulkUpsert(base::Background(), docs);
  ASSERT_TRUE(results.has_value());
  expectAllSucceeded(*results, docs);

  const auto commands = server().ReceivedCommands("bulkWrite");
  // Three documents fit in one command even with a concurrency of 4, so the ops can be compared
  // with docs index by index.
  ASSERT_EQ(commands.size(), 1u);
  // The bulkWrite command runs against admin, so the target namespaces travel inside it, in
  // nsInfo.
  EXPECT_EQ(commands[0].db, "admin");
  const std::span<const uint8_t> body = bytesOf(commands[0].body);
  const auto ops = arrayOf(body, "ops");
  ASSERT_EQ(ops.size(), docs.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    auto filter = bson::Find(ops[i], "filter");
    auto mods = bson::Find(ops[i], "updateMods");
    ASSERT_TRUE(filter && mods);
    // Raw bytes are compared, not parsed values, so an id narrowed from 64 to 32 bits or a
    // reordered field would show up here.
    EXPECT_EQ(copyOf(bson::Embedded(*filter)), copyOf(docs[i].Key.Span()));
    EXPECT_EQ(copyOf(bson::Embedded(*mods)), copyOf(docs[i].BSON.bytes()));
    auto upsert = bson::Find(ops[i], "upsert");
    ASSERT_TRUE(upsert.has_value());
    EXPECT_TRUE(bson_iter_as_bool(&*upsert));
  }
  // Unordered, only failures reported back, and nothing else asked for.
  auto ordered = bson::Find(body, "ordered");
  auto errors_only = bson::Find(body, "errorsOnly");
  ASSERT_TRUE(ordered && errors_only);
  EXPECT_FALSE(bson_iter_as_bool(&*ordered));
  EXPECT_TRUE(bson_iter_as_bool(&*errors_only));
  for (const char* absent : {"writeConcern", "bypassDocumentValidation", "let", "comment"}) {
    EXPECT_FALSE(bson::Find(body, absent).has_value()) << absent;
  }
  const auto ns_info = arrayOf(body, "nsInfo");
  // Three ops share two entries: the two documents for "raw" use the same one, and entries follow
  // the order in which namespaces first occur.
  ASSERT_EQ(ns_info.size(), 2u);
  EXPECT_EQ(bson::RelaxedJSON(ns_info[0]).value(), R"({ "ns" : "shop.raw" })");
  EXPECT_EQ(bson::RelaxedJSON(ns_info[1]).value(), R"({ "ns" : "shop.other" })");

  expectStored(stored("raw"), {docs[0], docs[1]});
  expectStored(stored("other"), {docs[2]});

  // A second image of the same key replaces the first.
  const std::vector<Document> again = {
      docOf("raw", R"({"_id": {"$numberLong": "5"}, "replaced": true})")};
  // The new body has neither z nor a, so finding exactly its bytes afterwards shows a full
  // replacement and not a merge. The other document in the collection must stay as it was.
  results = writer->BulkUpsert(base::Background(), again);
  ASSERT_TRUE(results.has_value());
  expectAllSucceeded(*results, again);
  expectStored(stored("raw"), {again[0], docs[1]});
}

TEST_F(WriterTest, InsertReportsDuplicatesAndSendsBodiesUnchanged) {
  auto writer = newWriter(2);
  ASSERT_NE(writer, nullptr);
  const Document existing = docOf("users", R"({"_id": 2, "name": "old"})");
  // Put in place directly through the server, so that the writer later meets an _id it did not
  // write itself.
  ASSERT_TRUE(server().Insert(kDatabase, "users", {std::string(existing.BSON.AsStringView())}));
  const std::vector<Document> docs = {
      docOf("users", R"({"_id": 1, "z": {"$numberLong": "1"}, "a": "x"})"),
      docOf("users", R"({"_id": 2, "name": "new"})"),
      docOf("users", R"({"_id": 3, "nested": {"b": [1, 2]}})"),
  };
  server().ClearReceivedCommands();
  auto results = writer->BulkInsert(base::Background(), docs);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*results)[i].Key, docs[i].Key);
    EXPECT_FALSE((*results)[i].Err.has_value());
    // A duplicate _id is reported by the flag alone, with no error set, so callers have to look at
    // both fields.
    EXPECT_EQ((*results)[i].Duplicate, i == 1);
  }
  // The stored document with _id 2 keeps the name "old": an insert never overwrites.
  expectStored(stored("users"), {docs[0], existing, docs[2]});

  const auto inserts = server().ReceivedCommands("insert");
  ASSERT_EQ(inserts.size(), 1u);
  // Unordered matters here: in an ordered insert the duplicate at index 1 would stop the command,
  // and the document with _id 3 would not be written.
  auto ordered = bson::Find(bytesOf(inserts[0].body), "ordered");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_FALSE(bson_iter_as_bool(&*ordered));
  const auto sent = arrayOf(bytesOf(inserts[0].body), "documents");
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(copyOf(sent[i]), copyOf(docs[i].BSON.bytes()));
}

TEST_F(WriterTest, InsertGroupsByNamespaceInFirstSeenOrder) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  // Namespaces alternate on purpose, so grouping has to gather documents that are not adjacent
  // while results still return in input order.
  std::vector<Document> docs = {
      docOf("b", R"({"_id": 1})"), docOf("a", R"({"_id": 1})"), docOf("b", R"({"_id": 2})"),
      docOf("a", R"({"_id": 2})"), docOf("b", R"({"_id": 3})"),
  };
  Document elsewhere = docOf("a", R"({"_id": 9})");
  // Same collection name in another database: grouping by collection alone would send this
  // document to the wrong place.
  elsewhere.Database = "archive";
  docs.push_back(elsewhere);
  server().ClearReceivedCommands();
  auto results = writer->BulkInsert(base::Background(), docs);
  ASSERT_TRUE(results.has_value());
  expectAllSucceeded(*results, docs);
  expectStored(stored("b"), {docs[0], docs[2], docs[4]});
  expectStored(stored("a"), {docs[1], docs[3]});
  expectStored(server().Documents("archive", "a"), {elsewhere});

  // One insert per namespace, each with its documents in input order.
  const auto inserts = server().ReceivedCommands("insert");
  ASSERT_EQ(inserts.size(), 3u);
  for (const auto& cmd : inserts) {
    const auto sent = arrayOf(bytesOf(cmd.body), "documents");
    std::vector<std::vector<uint8_t>> want;
    // Picks the input documents whose database and collection match this command, in input order.
    // The comparison below is not sorted, so order within a group counts.
    for (const Document& d : docs) {
      auto coll = bson::Find(bytesOf(cmd.body), "insert");
      if (d.Database == cmd.db && coll && d.Collection == bson::Utf8(*coll)) {
        want.push_back(copyOf(d.BSON.bytes()));
      }
    }
    std::vector<std::vector<uint8_t>> got;
    for (auto s : sent) got.push_back(copyOf(s));
    EXPECT_EQ(got, want) << cmd.Json();
  }
}

TEST_F(WriterTest, DocumentsRefusedBeforeSending) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  Document bad_key = docOf("r", R"({"_id": 1})");
  // Three bytes are fewer than the smallest BSON document takes. The length is passed explicitly
  // because the literal contains zero bytes, at which a plain C string would end. The body stays
  // valid, so only the key can be refused.
  bad_key.Key = mongoid::DocID(std::string("\x05\x00\x00", 3));
  Document bad_body = docOf("r", R"({"_id": 2})");
  bad_body.BSON = bson::Raw::FromString(std::string("\x0c\x00\x00\x00\x10_id\x00\x02\x00", 11));
  Document no_id = docOf("r", R"({"_id": 3})");
  // The body is valid BSON without an _id, while Key still holds 3, so the insert has to look
  // inside the body to notice.
  no_id.BSON = rawOf(R"({"x": 3})");
  const Document good = docOf("r", R"({"_id": 4})");

  // Bad and good documents go in one call: a refusal settles its own position as not retryable and
  // does not keep the good one from being written.
  const std::vector<Document> for_upsert = {bad_key, bad_body, good};
  auto upserted = writer->BulkUpsert(base::Background(), for_upsert);
  ASSERT_TRUE(upserted.has_value());
  ASSERT_EQ(upserted->size(), 3u);
  EXPECT_TRUE((*upserted)[0].Err->Text().starts_with("invalid document key: invalid BSON"));
  EXPECT_TRUE((*upserted)[1].Err->Text().starts_with("invalid document body: invalid BSON"));
  EXPECT_FALSE((*upserted)[0].Retryable);
  EXPECT_FALSE((*upserted)[1].Retryable);
  EXPECT_FALSE((*upserted)[2].Err.has_value());

  // Deleting the good key also removes what the upsert just stored. The insert below depends on
  // that, since it would otherwise report the same document as a duplicate.
  const std::vector<mongoid::DocID> keys = {bad_key.Key, good.Key};
  auto deleted = writer->BulkDelete(base::Background(), kDatabase, "r", keys);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE((*deleted)[0].Err->Text().starts_with("invalid document key: "));
  EXPECT_FALSE((*deleted)[0].Retryable);
  EXPECT_FALSE((*deleted)[1].Err.has_value());
  EXPECT_TRUE(stored("r").empty());

  const std::vector<Document> for_insert = {bad_body, no_id, good};
  auto inserted = writer->BulkInsert(base::Background(), for_insert);
  ASSERT_TRUE(inserted.has_value());
  EXPECT_TRUE((*inserted)[0].Err->Text().starts_with("invalid document body: invalid BSON"));
  EXPECT_EQ((*inserted)[1].Err->Text(), "document body has no _id: element not found");
  EXPECT_FALSE((*inserted)[0].Retryable);
  EXPECT_FALSE((*inserted)[1].Retryable);
  EXPECT_FALSE((*inserted)[2].Err.has_value());
  expectStored(stored("r"), {good});
}

TEST_F(WriterTest, EmptyInputSendsNothing) {
  auto writer = newWriter(8);
  ASSERT_NE(writer, nullptr);
  server().ClearReceivedCommands();
  // Empty input is a success with an empty result list, not an error.
  EXPECT_TRUE(writer->BulkInsert(base::Background(), {}).value().empty());
  EXPECT_TRUE(writer->BulkUpsert(base::Background(), {}).value().empty());
  EXPECT_TRUE(writer->BulkDelete(base::Background(), kDatabase, "c", {}).value().empty());
  EXPECT_TRUE(server().ReceivedCommands("insert").empty());
  EXPECT_TRUE(server().ReceivedCommands("bulkWrite").empty());
}

TEST_F(WriterTest, DeleteByKey) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  const auto docs = numberedDocs("d", 1, 3);
  ASSERT_TRUE(writer->BulkInsert(base::Background(), docs).has_value());
  // The keys are 1, 3 and 99. No document has the last one, and deleting it must still succeed, so
  // repeating a delete does no harm.
  const std::vector<mongoid::DocID> keys = {docs[0].Key, docs[2].Key,
                                            numberedDocs("d", 99, 1)[0].Key};
  server().ClearReceivedCommands();
  auto results = writer->BulkDelete(base::Background(), kDatabase, "d", keys);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*results)[i].Key, keys[i]);
    EXPECT_FALSE((*results)[i].Err.has_value());
  }
  expectStored(stored("d"), {docs[1]});

  const auto commands = server().ReceivedCommands("bulkWrite");
  ASSERT_EQ(commands.size(), 1u);
  const auto ops = arrayOf(bytesOf(commands[0].body), "ops");
  // The absent key is sent like the others; the writer does not look it up first.
  ASSERT_EQ(ops.size(), 3u);
  // The 0 after "delete" is an index into the command's nsInfo, and "multi" : false limits the op
  // to one document.
  EXPECT_EQ(bson::RelaxedJSON(ops[0]).value(),
            R"({ "delete" : 0, "filter" : { "_id" : 1 }, "multi" : false })");
}

// The stream's writer tasks call at once, each on its own keys: every call's
// chunks and groups land, whichever threads run them.
TEST_F(WriterTest, ConcurrentCallersShareTheChunkWorkers) {
  constexpr int kCallers = 6;
  constexpr int kRounds = 3;
  auto writer = newWriter(4);
  ASSERT_NE(writer, nullptr);
  // Sized before the threads start, so each caller touches only its own element and no lock is
  // needed; growing the outer vector meanwhile would be a race.
  std::vector<std::vector<Document>> kept(kCallers);
  {
    // A jthread joins when destroyed, so leaving this block waits for every caller, and only then
    // is kept read.
    std::vector<std::jthread> callers;
    for (int k = 0; k < kCallers; ++k) {
      // k is captured by value because the loop changes it while the threads run. A failed ASSERT
      // inside returns from the lambda and ends that caller alone.
      callers.emplace_back([&, k] {
        const std::string coll = "caller" + std::to_string(k);
        for (int round = 0; round < kRounds; ++round) {
          SCOPED_TRACE(::testing::Message() << coll << " round " << round);
          // Rounds lie 1000 apart, so ids never meet: round 2 inserts 2000 to 2059 and upserts
          // 2100 to 2399.
          const int first = round * 1000;
          // Two namespaces, so two insert groups; 300 upserts are 4 chunks of
          // 75, and 150 deletes 3 chunks of 50.
          std::vector<Document> inserts = numberedDocs(coll, first, 60);
          // Callers lie 100000 apart in the shared collection, so caller 5 in round 2 writes
          // 502000 to 502059 and nobody reports a duplicate.
          for (Document& d : numberedDocs("shared", k * 100000 + first, 60)) {
            inserts.push_back(std::move(d));
          }
          auto inserted = writer->BulkInsert(base::Background(), inserts);
          ASSERT_TRUE(inserted.has_value());
          expectAllSucceeded(*inserted, inserts);

          const std::vector<Document> upserts = numberedDocs(coll, first + 100, 300);
          auto upserted = writer->BulkUpsert(base::Background(), upserts);
          ASSERT_TRUE(upserted.has_value());
          expectAllSucceeded(*upserted, upserts);

          std::vector<mongoid::DocID> keys;
          // Takes the even positions, 150 of the 300 keys; the odd ones must survive.
          for (size_t i = 0; i < upserts.size(); i += 2) keys.push_back(upserts[i].Key);
          auto deleted = writer->BulkDelete(base::Background(), kDatabase, coll, keys);
          ASSERT_TRUE(deleted.has_value());
          ASSERT_EQ(deleted->size(), keys.size());
          for (const WriteResult& r : *deleted) EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();

          // Only the first 60 inserts went to this caller's own collection; the rest are in
          // "shared". With the 150 surviving upserts that makes 210 documents a round, 630 per
          // caller.
          kept[k].insert(kept[k].end(), inserts.begin(), inserts.begin() + 60);
          for (size_t i = 1; i < upserts.size(); i += 2) kept[k].push_back(upserts[i]);
        }
      });
    }
  }
  // Rebuilt from the same id formula instead of being collected in the threads, which would have
  // needed a lock. It comes to 6 callers × 3 rounds × 60, or 1080 documents.
  std::vector<Document> shared;
  for (int k = 0; k < kCallers; ++k) {
    SCOPED_TRACE(k);
    expectStored(stored("caller" + std::to_string(k)), kept[k]);
    for (int round = 0; round < kRounds; ++round) {
      for (Document& d : numberedDocs("shared", k * 100000 + round * 1000, 60)) {
        shared.push_back(std::move(d));
      }
    }
  }
  expectStored(stored("shared"), shared);
}

}  // namespace
}  // namespace ferrolt::tolmen
