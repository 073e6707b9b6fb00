// How the writer reports failures: per-document codes, top-level,
// write-concern and network failures, long result cursors, split commands;
// and Get, BuildIndexes and Close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bson/element.h"
#include "bson/ext_json.h"
#include "mongo/error.h"
#include "support/devserver/stall.h"
#include "tolmen/writer.h"
#include "tolmen/writer_fixture.h"

namespace ferrolt::tolmen {
namespace {

using testing::bytesOf;
using testing::docOf;
using testing::kDatabase;
using testing::numberedDocs;
using testing::rawOf;

// The helpers arm fail points on the dev server, and the two kinds last differently. A document
// failure stays on until the test sends mode "off", so it also hits later writes of the same _ids.
// A command failure armed through failCommandOnce is used up by the first matching command.
class WriterFailureTest : public testing::WriterTest {
 protected:
  // Makes the writes of these int32 _ids fail with a write error.
  void failWrites(const std::vector<int>& ids, int code, const std::string& errmsg = "") {
    std::string in;
    // Builds the list for $in: {0, 2, 4} becomes "0, 2, 4".
    for (int id : ids) in += (in.empty() ? "" : ", ") + std::to_string(id);
    // The filter picks documents by _id in any collection, since no namespace is given. The errmsg
    // is pasted in unescaped, so it must not contain quotes or backslashes.
    failPoint(R"({"configureFailPoint": "failDocumentWrite", "mode": "alwaysOn", "data": {)"
              R"("filter": {"_id": {"$in": [)" +
              in + R"(]}}, "errorCode": )" + std::to_string(code) +
              (errmsg.empty() ? "" : R"(, "errmsg": ")" + errmsg + "\"") + "}}");
  }
  // The data argument is one or more JSON members without braces, such as "errorCode": 2, because
  // it is pasted behind failCommands inside an object that is already open.
  void failCommandOnce(const std::string& command, const std::string& data) {
    failPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1}, "data": )"
              R"({"failCommands": [")" +
              command + "\"], " + data + "}}");
  }
};

// Runs each code through both write paths with the middle one of three documents failing, so a
// result that slipped to a neighbour would show.
TEST_F(WriterFailureTest, PerDocumentCodes) {
  struct Case {
    int code;
    bool retryable;
  };
  const std::vector<Case> cases = {{2, false},     {53, false},   {66, false},
                                   {10334, false}, {11600, true}, {112, true}};
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  int next_id = 0;
  for (const Case& c : cases) {
    for (const bool insert : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "code " << c.code << (insert ? " insert" : " upsert"));
      const std::string coll = "codes" + std::to_string(c.code);
      const auto docs = numberedDocs(coll, next_id, 3);
      // Each round takes three fresh _ids: the first uses 0 to 2 and fails 1, the second uses 3 to
      // 5 and fails 4. Both rounds of a code share a collection, so reused _ids would make the
      // insert round meet the upserted documents as duplicates.
      failWrites({next_id + 1}, c.code);
      next_id += 3;
      auto results = insert ? writer->BulkInsert(base::Background(), docs)
                            : writer->BulkUpsert(base::Background(), docs);
      failPoint(R"({"configureFailPoint": "failDocumentWrite", "mode": "off"})");
      ASSERT_TRUE(results.has_value());
      ASSERT_EQ(results->size(), 3u);
      EXPECT_FALSE((*results)[0].Err.has_value());
      EXPECT_FALSE((*results)[2].Err.has_value());
      ASSERT_TRUE((*results)[1].Err.has_value());
      EXPECT_EQ(mongo::ServerCode(*(*results)[1].Err), c.code);
      EXPECT_EQ((*results)[1].Retryable, c.retryable);
      EXPECT_FALSE((*results)[1].Duplicate);
    }
  }
}

// One bad document must not spoil its chunk. The _ids start at 0, so _id 17 is also position 17,
// and the 59 stored documents show that the server went on past the failure.
TEST_F(WriterFailureTest, PermanentWriteErrorInASixtyModelChunk) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  const auto docs = numberedDocs("big", 0, 60);
  failWrites({17}, 10334, "object to insert too large");
  // The log is emptied just before the call, so the count below covers this upsert alone.
  server().ClearReceivedCommands();
  auto results = writer->BulkUpsert(base::Background(), docs);
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(server().ReceivedCommands("bulkWrite").size(), 1u);
  for (size_t i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    if (i == 17) {
      ASSERT_TRUE((*results)[i].Err.has_value());
      EXPECT_EQ((*results)[i].Err->Text(), "object to insert too large");
      EXPECT_FALSE((*results)[i].Retryable);
    } else {
      EXPECT_FALSE((*results)[i].Err.has_value());
    }
  }
  EXPECT_EQ(stored("big").size(), 59u);
}

TEST_F(WriterFailureTest, TopLevelErrorInOneAndThreeDocumentChunks) {
  auto writer = newWriter(4);
  ASSERT_NE(writer, nullptr);
  for (const int n : {1, 3}) {
    SCOPED_TRACE(n);
    // Armed anew in each round, because the single use is spent by that round's command.
    failCommandOnce("bulkWrite", R"("errorCode": 2)");
    auto results = writer->BulkUpsert(base::Background(), numberedDocs("top", 0, n));
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), static_cast<size_t>(n));
    for (const WriteResult& r : *results) {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_EQ(r.Err->Text(),
                "bulkWrite command failed: Failing command via 'failCommand' failpoint");
      EXPECT_EQ(mongo::ServerCode(*r.Err), 2);
      // The same code 2 is judged by chunk size. For a single document the refusal can only
      // concern that document, and code 2 is permanent. For three it points at none in particular,
      // so all of them may be tried again.
      EXPECT_EQ(r.Retryable, n == 3);
    }
  }
  EXPECT_TRUE(stored("top").empty());
}

TEST_F(WriterFailureTest, WriteConcernErrorBesideAWriteErrorAtPosition4) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  const auto docs = numberedDocs("wc", 0, 7);
  failWrites({4}, 2, "bad value at 4");
  // With this data the command still runs and the write concern error is added to its reply, so
  // two kinds of failure arrive together. The document at 4 must keep its own permanent error,
  // while the other six take the retryable write concern error although they were stored.
  failCommandOnce("bulkWrite",
                  R"("writeConcernError": {"code": 64, "codeName": "WriteConcernFailed", )"
                  R"("errmsg": "waiting for replication timed out"})");
  auto results = writer->BulkUpsert(base::Background(), docs);
  ASSERT_TRUE(results.has_value());
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(i);
    const WriteResult& r = (*results)[i];
    ASSERT_TRUE(r.Err.has_value());
    if (i == 4) {
      EXPECT_EQ(r.Err->Text(), "bad value at 4");
      EXPECT_FALSE(r.Retryable);
    } else {
      EXPECT_EQ(r.Err->Text(), "write concern: waiting for replication timed out");
      EXPECT_TRUE(r.Retryable);
    }
  }
  // The writes themselves were applied.
  EXPECT_EQ(stored("wc").size(), 6u);
}

TEST_F(WriterFailureTest, InsertWriteConcernError) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  const auto docs = numberedDocs("iwc", 0, 3);
  // Document 0 is put there beforehand, so the insert reply holds a duplicate as well as the write
  // concern error. The duplicate must stay a duplicate without an error, and only documents 1 and
  // 2 take the write concern failure.
  ASSERT_TRUE(server().Insert(kDatabase, "iwc", {std::string(docs[0].BSON.AsStringView())}));
  failCommandOnce("insert",
                  R"("writeConcernError": {"code": 64, "errmsg": "no majority in time"})");
  auto results = writer->BulkInsert(base::Background(), docs);
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE((*results)[0].Duplicate);
  EXPECT_FALSE((*results)[0].Err.has_value());
  for (size_t i : {1u, 2u}) {
    ASSERT_TRUE((*results)[i].Err.has_value());
    EXPECT_EQ((*results)[i].Err->Text(), "write concern: no majority in time");
    EXPECT_TRUE((*results)[i].Retryable);
  }
}

// libmongoc cuts an insert of more than 100,000 documents into several
// commands and merges their replies. When a later command fails outright,
// its documents appear in no count: they must come back failed, not as
// inserted, even though an earlier command reported a write error.
TEST_F(WriterFailureTest, InsertSplitByTheDriverNeverPassesUnsentBodiesAsInserted) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  // One document more than fits in a single command: the first carries 100,000 and the second just
  // the last one.
  const auto docs = numberedDocs("split", 0, 100001, 0);
  ASSERT_TRUE(server().Insert(kDatabase, "split", {std::string(docs[0].BSON.AsStringView())}));
  // Skipping one command lets the first insert through and refuses the later one. Since document 0
  // exists already, the first reply brings the write error that the merged result has to carry.
  failPoint(R"({"configureFailPoint": "failCommand", "mode": {"skip": 1}, "data": )"
            R"({"failCommands": ["insert"], "errorCode": 2}})");
  server().ClearReceivedCommands();
  auto results = writer->BulkInsert(base::Background(), docs);
  failPoint(R"({"configureFailPoint": "failCommand", "mode": "off"})");
  ASSERT_TRUE(results.has_value());
  // These two checks prove the setup. Without exactly two commands there would be no unsent
  // remainder to judge. The 100,000 stored documents are the seeded one plus 99,999 new ones.
  ASSERT_EQ(server().ReceivedCommands("insert").size(), 2u);
  ASSERT_EQ(stored("split").size(), 100000u);
  // Position 100,000, the only document of the refused second command.
  const WriteResult& unsent = results->back();
  ASSERT_TRUE(unsent.Err.has_value());
  EXPECT_TRUE(unsent.Retryable);
  // No result may claim a plain insert, not even for the 99,999 documents that were stored.
  // Reporting those as failed costs a retry that finds them as duplicates, while reporting the
  // last one as inserted would lose it.
  for (const WriteResult& r : *results) ASSERT_TRUE(r.Err.has_value() || r.Duplicate);
}

TEST_F(WriterFailureTest, ClosedConnectionMarksEveryDocumentRetryable) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  struct Case {
    std::string name;
    std::string command;
    int n;
  };
  const std::vector<Case> cases = {
      {"upsert chunk", "bulkWrite", 3},     {"one-document upsert", "bulkWrite", 1},
      {"delete chunk", "bulkWrite", 2},     {"insert group", "insert", 3},
      {"one-document insert", "insert", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection is dropped for one command only, so a second attempt inside the call would
    // succeed. The error expected below therefore also shows that the command was not quietly sent
    // again.
    failCommandOnce(c.command, R"("closeConnection": true)");
    const auto docs = numberedDocs("net", 0, c.n);
    base::Result<std::vector<WriteResult>> results;
    // Deletes and upserts both travel as bulkWrite, so the command cannot tell them apart and the
    // case name has to.
    if (c.name.starts_with("delete")) {
      std::vector<mongoid::DocID> keys;
      for (const Document& d : docs) keys.push_back(d.Key);
      results = writer->BulkDelete(base::Background(), kDatabase, "net", keys);
    } else if (c.command == "insert") {
      results = writer->BulkInsert(base::Background(), docs);
    } else {
      results = writer->BulkUpsert(base::Background(), docs);
    }
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), static_cast<size_t>(c.n));
    for (const WriteResult& r : *results) {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_TRUE(mongo::IsNetworkError(*r.Err)) << r.Err->Text();
      EXPECT_TRUE(r.Retryable);
    }
  }
}

// Results that need more than one batch are read with getMores, each in the
// session of the command that opened its cursor: servers refuse any other.
// With chunks in parallel, libmongoc's pool of implicit sessions hands a
// session that one chunk's command gave back to another chunk's getMore, so
// only a session held across the command and its getMores keeps them together.
TEST_F(WriterFailureTest, ResultsBeyondTheFirstBatchAreRead) {
  struct Case {
    int64_t bulk_concurrency;
    size_t error_bytes;  // per error entry: enough that a chunk's cannot share one 16 MiB batch
  };
  // The sizes push each chunk's errors past 16 MiB. With one chunk, 100 failures of 200 KiB make
  // about 19.5 MiB. With four chunks of 50 documents, 25 failures of 700 KiB make about 17.1 MiB
  // each.
  for (const Case& c : {Case{1, 200 * 1024}, Case{4, 700 * 1024}}) {
    SCOPED_TRACE(c.bulk_concurrency);
    auto writer = newWriter(c.bulk_concurrency);
    ASSERT_NE(writer, nullptr);
    std::vector<int> failing;
    // The even _ids from 0 to 198 fail, which spreads the failures evenly over the chunks and lets
    // the loop below tell success from failure by i % 2.
    for (int i = 0; i < 100; ++i) failing.push_back(2 * i);
    failWrites(failing, 11600, std::string(c.error_bytes, 'e'));
    const auto docs = numberedDocs("many", 0, 200);
    server().ClearReceivedCommands();
    auto results = writer->BulkUpsert(base::Background(), docs);
    failPoint(R"({"configureFailPoint": "failDocumentWrite", "mode": "off"})");
    ASSERT_TRUE(results.has_value());
    size_t failed = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ((*results)[i].Err.has_value(), i % 2 == 0) << (*results)[i].Err->Text();
      if ((*results)[i].Err) {
        ++failed;
        // The full length shows that a message read through a getMore arrives uncut.
        EXPECT_EQ((*results)[i].Err->Text().size(), c.error_bytes);
        EXPECT_TRUE((*results)[i].Retryable);
      }
    }
    EXPECT_EQ(failed, 100u);
    const auto commands = server().ReceivedCommands("bulkWrite");
    const auto get_mores = server().ReceivedCommands("getMore");
    ASSERT_EQ(commands.size(), static_cast<size_t>(c.bulk_concurrency));
    // Every command must need at least one getMore, otherwise the session check below would have
    // too little to compare.
    ASSERT_GE(get_mores.size(), commands.size());
    EXPECT_EQ(get_mores[0].db, "admin");
    EXPECT_NE(get_mores[0].Json().find(R"("collection" : "$cmd.bulkWrite")"), std::string::npos);
    // Each getMore carries the session of one of the commands.
    const auto lsidOf = [](const devserver::ReceivedCommand& cmd) {
      auto it = bson::Find(bytesOf(cmd.body), "lsid");
      // A command without an lsid yields an empty string.
      return it ? bson::CanonicalJSON(bson::Embedded(*it)).value_or("") : std::string();
    };
    std::set<std::string> sessions;
    for (const auto& cmd : commands) sessions.insert(lsidOf(cmd));
    // Without this check, a getMore with no session would match a command with no session and the
    // comparison below would pass for nothing.
    EXPECT_FALSE(sessions.contains(""));
    for (const auto& cmd : get_mores) EXPECT_TRUE(sessions.contains(lsidOf(cmd))) << cmd.Json();
  }
}

TEST_F(WriterFailureTest, ChunkLargerThanOneCommandIsSplit) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  // 40 documents of 512 KiB: 20 MiB of operations for one chunk, sent as a
  // command of 31 operations and one of 9.
  const auto docs = numberedDocs("huge", 0, 40, 512 * 1024);
  struct Case {
    std::string name;
    int failing_id;              // a write error (53) on this document
    std::string second_command;  // failCommand data for the second command, if any
    std::string want_others;     // the error of the other documents; "" = succeeded
  };
  // 31 documents of 512 KiB take 15.5 MiB, and a 32nd would reach 16 MiB before any overhead,
  // hence the cut at 31. Document 35 is therefore at position 4 of the second command, and its
  // error lands correctly only if the 31 operations before it are added back. Document 5 falls in
  // the first command, so its error must survive the failure of the second.
  const std::vector<Case> cases = {
      {"write error in the second command", 35, "", ""},
      {"second command refused after a write error in the first", 5, R"("errorCode": 2)",
       "bulkWrite command failed: Failing command via 'failCommand' failpoint"},
      {"connection lost on the second command after a write error in the first", 5,
       R"("closeConnection": true)", "bulkWrite command failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failWrites({c.failing_id}, 53);
    if (!c.second_command.empty()) {
      // Skipping one bulkWrite lets the first command through and strikes the second.
      failPoint(R"({"configureFailPoint": "failCommand", "mode": {"skip": 1}, "data": )"
                R"({"failCommands": ["bulkWrite"], )" +
                c.second_command + "}}");
    }
    server().ClearReceivedCommands();
    auto results = writer->BulkUpsert(base::Background(), docs);
    // Both fail points are switched off before anything is checked, so that neither is still
    // active when the next case starts.
    failPoint(R"({"configureFailPoint": "failCommand", "mode": "off"})");
    failPoint(R"({"configureFailPoint": "failDocumentWrite", "mode": "off"})");
    ASSERT_TRUE(results.has_value());
    const auto commands = server().ReceivedCommands("bulkWrite");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(testing::arrayOf(bytesOf(commands[0].body), "ops").size(), 31u);
    for (const auto& cmd : commands) EXPECT_LE(cmd.body.size(), 16u * 1024 * 1024);
    for (size_t i = 0; i < docs.size(); ++i) {
      SCOPED_TRACE(i);
      const WriteResult& r = (*results)[i];
      if (static_cast<int>(i) == c.failing_id) {
        ASSERT_TRUE(r.Err.has_value());
        EXPECT_EQ(mongo::ServerCode(*r.Err), 53);
        EXPECT_FALSE(r.Retryable);
      } else if (c.want_others.empty()) {
        EXPECT_FALSE(r.Err.has_value());
      } else {
        // This covers documents of the first command too: when the second command fails, 0 to 30
        // except 5 are also reported as failed and retryable, not as written.
        ASSERT_TRUE(r.Err.has_value());
        EXPECT_TRUE(r.Err->Text().starts_with(c.want_others)) << r.Err->Text();
        EXPECT_TRUE(r.Retryable);
      }
    }
  }
}

TEST_F(WriterFailureTest, CancelledCallerFailsEveryDocumentRetryably) {
  auto writer = newWriter(2);
  ASSERT_NE(writer, nullptr);
  auto cancelled = base::WithCancel(base::Background());
  // The context is cancelled before the call starts. The call still returns a value, with the
  // cancellation set on each document, and the empty collection shows that nothing was written
  // first.
  cancelled.cancel();
  for (const int n : {1, 120}) {
    SCOPED_TRACE(n);
    auto results = writer->BulkUpsert(cancelled.ctx, numberedDocs("cx", 0, n));
    ASSERT_TRUE(results.has_value());
    for (const WriteResult& r : *results) {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_TRUE(base::Is(*r.Err, base::ErrCanceled));
      EXPECT_TRUE(r.Retryable);
    }
  }
  EXPECT_TRUE(stored("cx").empty());
}

TEST_F(WriterFailureTest, Get) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  // The int64 and the array are there for the comparison of the whole BSON below: a value that
  // changed its type on the way would not compare equal.
  const Document doc = docOf("g", R"({"_id": "a", "v": {"$numberLong": "7"}, "w": [1]})");
  ASSERT_TRUE(server().Insert(kDatabase, "g", {std::string(doc.BSON.AsStringView())}));

  auto got = writer->Get(base::Background(), kDatabase, "g", doc.Key);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, doc.BSON);

  got = writer->Get(base::Background(), kDatabase, "g", docOf("g", R"({"_id": "b"})").Key);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(ErrNotFound)) << got.error().Text();

  // A key that cannot be decoded is reported as invalid, which keeps it apart from a valid key
  // that has no document.
  got = writer->Get(base::Background(), kDatabase, "g", mongoid::DocID("junk"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("invalid document key: ")) << got.error().Text();

  // A code that libmongoc's own read retry leaves alone.
  failCommandOnce("find", R"("errorCode": 2)");
  got = writer->Get(base::Background(), kDatabase, "g", doc.Key);
  ASSERT_FALSE(got.has_value());
  // The error names the operation and the namespace in front of the server's message, and wrapping
  // it this way must not hide the server code checked next.
  EXPECT_EQ(got.error().Text(), "tolmen get shop.g: Failing command via 'failCommand' failpoint");
  EXPECT_EQ(mongo::ServerCode(got.error()), 2);
}

TEST_F(WriterFailureTest, BuildIndexesGoesOnAfterAFailure) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  // Good and bad definitions alternate, so each failure has to be survived. The second holds
  // "name" twice, first as a number and then as a string, and the error must be labelled with the
  // string. The fourth has no name at all and is labelled "(unnamed)".
  const std::vector<bson::Raw> definitions = {
      rawOf(R"({"key": {"a": 1}, "name": "a_1", "unique": true})"),
      rawOf(R"({"name": 5, "key": {"b": true}, "name": "b_bad"})"),
      rawOf(R"({"key": {"c": -1}, "name": "c_-1"})"),
      rawOf(R"({"key": {"d": 1}, "bogus": 1})"),
  };
  server().ClearReceivedCommands();
  auto st = writer->BuildIndexes(base::Background(), kDatabase, "ix", definitions);
  ASSERT_FALSE(st.has_value());
  const std::string& text = st.error().Text();
  EXPECT_TRUE(text.starts_with("index \"b_bad\": Error in specification")) << text;
  // The failures are joined one per line in the order of the definitions, so the text after the
  // first newline belongs to the fourth definition.
  const size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  EXPECT_TRUE(text.substr(newline + 1).starts_with("index \"(unnamed)\": ")) << text;
  EXPECT_EQ(st.error().Causes().size(), 2u);

  // Each definition went alone, exactly as given.
  const auto commands = server().ReceivedCommands("createIndexes");
  // Four commands show that the third and fourth definitions were still sent after the second had
  // failed.
  ASSERT_EQ(commands.size(), 4u);
  for (size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(commands[i].db, kDatabase);
    const auto sent = testing::arrayOf(bytesOf(commands[i].body), "indexes");
    ASSERT_EQ(sent.size(), 1u);
    // Compared byte for byte, so the doubled "name" field and the field order must reach the
    // server untouched.
    EXPECT_EQ(testing::copyOf(sent[0]), testing::copyOf(definitions[i].bytes()));
  }
  // The first index was built by the call above despite that call's error, and asking for it again
  // counts as success.
  EXPECT_TRUE(
      writer->BuildIndexes(base::Background(), kDatabase, "ix", std::span(definitions).first(1))
          .has_value());
}

TEST_F(WriterFailureTest, CloseEndsTheWriter) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  const auto docs = numberedDocs("closed", 0, 2);
  // After Close a bulk call still returns a value and puts the error on each document, while Get
  // returns the error itself with its usual prefix. A second Close succeeds.
  ASSERT_TRUE(writer->Close(base::Background()).has_value());
  auto results = writer->BulkUpsert(base::Background(), docs);
  ASSERT_TRUE(results.has_value());
  for (const WriteResult& r : *results) {
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Err->Text(), "destination writer is closed");
  }
  auto got = writer->Get(base::Background(), kDatabase, "closed", docs[0].Key);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "tolmen get shop.closed: destination writer is closed");
  EXPECT_TRUE(writer->Close(base::Background()).has_value());
}

// Close while a call's chunks are held at the proxy, one on a worker and one
// on the caller: Close does not wait for them, they finish on the
// connections they hold, and a call after Close fails at once on its caller.
TEST_F(WriterFailureTest, CloseWhileChunksRun) {
  using namespace std::chrono_literals;
  using Steady = std::chrono::steady_clock;
  auto writer = newWriter(2);
  ASSERT_NE(writer, nullptr);
  const auto running = numberedDocs("closing", 0, 200);
  std::vector<WriteResult> running_results;
  // Declared after the writer, the documents and the result vector, because locals are destroyed
  // in reverse order. If an ASSERT leaves the test early, the jthread joins first, while
  // everything its lambda refers to is still alive.
  std::jthread caller;
  {
    const support::Stall stall(server(), "bulkWrite", 3s);
    server().ClearReceivedCommands();
    caller = std::jthread([&] {
      auto r = writer->BulkUpsert(base::Background(), running);
      if (r) running_results = std::move(*r);
    });
    const auto give_up = Steady::now() + 10s;
    // Waits until both chunks have reached the proxy, so that Close really meets running work. The
    // 10 s limit turns a missing command into a failed assertion instead of a hang.
    while (server().ReceivedCommands("bulkWrite").size() < 2 && Steady::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server().ReceivedCommands("bulkWrite").size(), 2u);

    const auto start = Steady::now();
    ASSERT_TRUE(writer->Close(base::Background()).has_value());
    // The chunks are held for 3 s, so a Close that waited for them would take well over the 1 s
    // allowed here.
    EXPECT_LT(Steady::now() - start, 1s) << "Close waited for the held chunks";
  }

  // These _ids start at 1000, apart from the running 0 to 199, so the final count of 200 also
  // shows that nothing from this call was stored.
  auto after = writer->BulkUpsert(base::Background(), numberedDocs("closing", 1000, 200));
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 200u);
  for (const WriteResult& r : *after) {
    ASSERT_TRUE(r.Err.has_value());
    EXPECT_EQ(r.Err->Text(), "destination writer is closed");
  }

  // The results are written by the caller's thread, so they may be read only after the join.
  caller.join();
  ASSERT_EQ(running_results.size(), running.size());
  for (const WriteResult& r : running_results) EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_EQ(stored("closing").size(), running.size());
}

}  // namespace
}  // namespace ferrolt::tolmen
