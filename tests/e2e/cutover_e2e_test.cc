// Unique indexes through the built binary, as applications use them: values
// freed by a delete and taken by an insert, swapped through a temporary
// value, moved between documents while the copy runs, all replayed without a
// stall; and `ferrolt cutover`, which drains the last changes, builds the
// deferred unique and TTL indexes as the source has them, creates the
// indexes the source gained meanwhile, verifies, and refuses to claim a
// match it did not see.
#include <fmt/format.h>

#include "devserver/mongoc_util.h"
#include "e2e/stream_fixture.h"

namespace ferrolt::e2e {
namespace {

namespace tu = devserver::testutil;

class CutoverE2E : public StreamE2E {
 protected:
  Args Cutover(const std::string& run, const Args& extra = {}) const {
    return Pipeline("cutover", run, extra);
  }

  // The index specifications of a collection by name, as the server lists them.
  std::map<std::string, Json> IndexSpecs(const devserver::Server& server,
                                         std::string_view collection) const {
    const tu::ClientPtr client = tu::Connect(server.DirectURI());
    const auto r = tu::RunCommand(client.get(), kDatabase,
                                  fmt::format(R"({{"listIndexes": "{}"}})", collection));
    EXPECT_TRUE(r.ok) << r.error.message;
    std::map<std::string, Json> out;
    if (!r.ok) return out;
    const Json reply = Json::parse(r.Text());
    for (const Json& spec : reply.at("cursor").at("firstBatch")) {
      out[spec.at("name")] = spec;
    }
    return out;
  }

  // users: n documents {_id: i, email: "u<i>@x"} with a unique index on email.
  void SeedUsers(int n) {
    std::vector<std::string> docs;
    for (int i = 0; i < n; ++i)
      docs.push_back(fmt::format(R"({{"_id": {0}, "email": "u{0}@x"}})", i));
    Seed("users", docs);
    CreateIndexes("users", R"([{"key": {"email": 1}, "name": "email_1", "unique": true}])");
  }

  // The destination refuses a second document with a taken email.
  void ExpectUniqueInForce(const std::string& email) const {
    EXPECT_EQ(IndexSpecs(*destination_, "users").at("email_1").value("unique", false), true);
    const tu::ClientPtr client = tu::Connect(destination_->DirectURI());
    const auto r = tu::RunCommand(
        client.get(), kDatabase,
        fmt::format(R"({{"insert": "users", "documents": [{{"_id": "dup", "email": "{}"}}]}})",
                    email));
    ASSERT_TRUE(r.ok) << r.error.message;
    EXPECT_NE(r.Text().find("11000"), std::string::npos) << r.Text();
  }
};

class UniqueReplayE2E : public CutoverE2E, public ::testing::WithParamInterface<int> {};

// Fifty values freed by a delete and taken by an insert of another _id, with
// every writer and with one: the replay never stalls, and the cut-over puts
// the unique index in force.
TEST_P(UniqueReplayE2E, DeleteThenReinsertOfAUniqueValueNeverStalls) {
  SeedUsers(50);
  const std::string run = "reuse";
  // A partial batch waits long enough for a pair to meet in it.
  auto p = StartStreaming(Streaming("run", run, GetParam(), 200, "2s"));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 50; ++i) {
    SourceCommand(fmt::format(
        R"({{"delete": "users", "deletes": [{{"q": {{"_id": {}}}, "limit": 1}}]}})", i));
    SourceCommand(fmt::format(
        R"({{"insert": "users", "documents": [{{"_id": {}, "email": "u{}@x"}}]}})", 1000 + i, i));
  }
  WaitCaughtUp(run, *p);
  ExpectSameAsSource();
  Interrupt(*p, run);

  const auto cut = Run(Cutover(run));
  ASSERT_EQ(cut.exit_code, 0) << cut.out << cut.err;
  EXPECT_NE(cut.out.find("users       email_1  enforced"), std::string::npos) << cut.out;
  EXPECT_NE(cut.out.find("result:   matched"), std::string::npos) << cut.out;
  ExpectUniqueInForce("u7@x");
  EXPECT_EQ(Json::parse(Run(Status(run)).out).at("DeferredIndexes"), 0);

  // Again: nothing left to do, and the same verdict.
  const auto again = Run(Cutover(run));
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("drained:  0 changes"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("email_1  already enforced"), std::string::npos) << again.out;
}

INSTANTIATE_TEST_SUITE_P(Writers, UniqueReplayE2E, ::testing::Values(16, 1),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return fmt::format("writers_{}", p.param);
                         });

// Two documents swap their values through a temporary one; the stream
// replays whole documents, so the temporary value never reaches the
// destination, yet both end as on the source.
TEST_F(CutoverE2E, ASwapThroughATemporaryValueConverges) {
  SeedUsers(2);
  const std::string run = "swap";
  auto p = StartStreaming(Streaming("run", run, 16, 200, "2s"));
  ASSERT_NE(p, nullptr);
  for (const auto& [id, email] :
       std::vector<std::pair<int, std::string>>{{0, "tmp"}, {1, "u0@x"}, {0, "u1@x"}}) {
    SourceCommand(fmt::format(
        R"({{"update": "users", "updates": [{{"q": {{"_id": {}}}, "u": {{"$set": {{"email": "{}"}}}}}}]}})",
        id, email));
  }
  WaitCaughtUp(run, *p);
  ExpectSameAsSource();
  Interrupt(*p, run);
  const auto cut = Run(Cutover(run));
  EXPECT_EQ(cut.exit_code, 0) << cut.out << cut.err;
  ExpectUniqueInForce("u0@x");
}

// A value moves from a document already copied to one not yet read: the
// destination holds it twice when the copy ends. The index is built
// without unique then; the stream settles the values, and the cut-over
// builds it as the source has it.
TEST_F(CutoverE2E, AUniqueValueMovingDuringTheCopyEndsWithTheIndexInForce) {
  SeedUsers(120);
  const std::string run = "moved";
  // One range read ten documents at a time: the copy holds at 20 while the
  // documents past the read-ahead are still on the source only.
  auto p =
      StartHeld(Streaming("run", run, 4, 16, "100ms",
                          {"--snapshot-partition-strategy", "single", "--snapshot-write-batch-size",
                           "8", "--source-cursor-batch-size", "10"}),
                20, "users");
  ASSERT_NE(p, nullptr);
  SourceCommand(
      R"({"update": "users", "updates": [{"q": {"_id": 3}, "u": {"$set": {"email": "moved"}}}]})");
  SourceCommand(
      R"({"update": "users", "updates": [{"q": {"_id": 110}, "u": {"$set": {"email": "u3@x"}}}]})");
  Release();
  ASSERT_TRUE(
      p->WaitForStderr("\"msg\":\"snapshot complete; transitioning to streaming\"", seconds(60)));
  WaitCaughtUp(run, *p);
  ExpectSameAsSource();
  Interrupt(*p, run);
  const auto cut = Run(Cutover(run));
  EXPECT_EQ(cut.exit_code, 0) << cut.out << cut.err;
  EXPECT_NE(cut.out.find("verify:   120 documents checked, all matched"), std::string::npos)
      << cut.out;
  ExpectUniqueInForce("u3@x");
}

// Collections created and indexes added while the run streams never come
// through the stream; the cut-over creates them as the source has them.
TEST_F(CutoverE2E, IndexesTheSourceGainedWhileStreamingArePresentAfterTheCutover) {
  SeedUsers(5);
  const std::string run = "gained";
  auto p = StartStreaming(Streaming("run", run));
  ASSERT_NE(p, nullptr);
  Seed("fresh", {R"({"_id": 1, "code": "a", "at": {"$date": "2026-01-01T00:00:00Z"}})"});
  CreateIndexes("fresh", R"([{"key": {"code": 1}, "name": "code_1", "unique": true},
      {"key": {"at": 1}, "name": "at_1", "expireAfterSeconds": 3600}])");
  CreateIndexes("users", R"([{"key": {"email": 1, "_id": -1}, "name": "email_id"}])");
  WaitCaughtUp(run, *p);
  Interrupt(*p, run);

  const auto cut = Run(Cutover(run));
  EXPECT_EQ(cut.exit_code, 0) << cut.out << cut.err;
  for (const char* name : {"code_1", "at_1"}) {
    EXPECT_NE(cut.out.find(fmt::format("fresh       {}", name)), std::string::npos) << cut.out;
  }
  const auto fresh = IndexSpecs(*destination_, "fresh");
  ASSERT_TRUE(fresh.contains("code_1") && fresh.contains("at_1")) << Json(fresh).dump();
  EXPECT_EQ(fresh.at("code_1").value("unique", false), true);
  EXPECT_EQ(fresh.at("at_1").at("expireAfterSeconds"), 3600);
  EXPECT_EQ(IndexSpecs(*destination_, "users").at("email_id").at("key"),
            IndexSpecs(*source_, "users").at("email_id").at("key"));
  ExpectSameAsSource();
}

// With the application still writing, the cut-over sees the source move on
// past what it drained and checked, and says so instead of a match.
TEST_F(CutoverE2E, WritesStillGoingAreNotPassedOffAsAMatch) {
  Seed("items", Numbered(20));
  const std::string run = "busy";
  auto p = StartStreaming(Streaming("run", run));
  ASSERT_NE(p, nullptr);
  Interrupt(*p, run);
  const auto writer = Writer({"items"}, 40, 99);
  writer->Start(100);
  const auto cut = Run(Cutover(run));
  writer->Stop();
  EXPECT_EQ(cut.exit_code, 1) << cut.out << cut.err;
  EXPECT_EQ(LastLine(cut.err), "ferrolt: cutover: not matched");
  EXPECT_NE(cut.out.find("result:   NOT matched"), std::string::npos) << cut.out;
}

// A destination that holds two documents with one value cannot take the
// unique index: the cut-over names it and the value, keeps the run
// streamable, and fails; run again, it reports the same.
TEST_F(CutoverE2E, ADuplicateOnTheDestinationNamesTheIndexAndTheKey) {
  SeedUsers(10);
  const std::string run = "dup";
  auto p = StartStreaming(Streaming("run", run));
  ASSERT_NE(p, nullptr);
  Interrupt(*p, run);
  DestinationCommand(R"({"insert": "users", "documents": [{"_id": "extra", "email": "u4@x"}]})");

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto cut = Run(Cutover(run));
    EXPECT_EQ(cut.exit_code, 1) << cut.out << cut.err;
    EXPECT_NE(cut.out.find("users       email_1  failed"), std::string::npos) << cut.out;
    EXPECT_NE(
        cut.out.find("duplicate keys of users.email_1 (the first 1):\n  { \"email\" : \"u4@x\" }"),
        std::string::npos)
        << cut.out;
    // The lookups stay: the index is there again, without unique.
    const auto specs = IndexSpecs(*destination_, "users");
    ASSERT_TRUE(specs.contains("email_1"));
    EXPECT_FALSE(specs.at("email_1").value("unique", false));
  }
  EXPECT_EQ(Json::parse(Run(Status(run)).out).at("DeferredIndexes"), 1);
  auto again = StartStreaming(Streaming("stream", run));
  ASSERT_NE(again, nullptr);
  Interrupt(*again, run);
}

}  // namespace
}  // namespace ferrolt::e2e
