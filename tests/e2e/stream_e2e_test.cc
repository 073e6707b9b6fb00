// The stream phase through the built binary: a run copies and then replays
// the source's changes in the same process while a client keeps writing;
// interrupted and restarted, it goes on from its checkpointed position with
// nothing lost. Each key keeps its order across writers and batches; a change
// that keeps failing holds the checkpointed position back; a quiet source and
// changes out of scope still move it; and a dropped database or a position
// that fell out of the source's history fails the run for good.
//
// Whether a run has caught up is read from the source itself: a change stream
// resumed after the run's stored token has nothing left to deliver.
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "devserver/mongoc_util.h"
#include "e2e/stream_fixture.h"

namespace ferrolt::e2e {
namespace {

namespace tu = devserver::testutil;

std::string Kinds(const std::map<std::string, int>& done) { return Json(done).dump(); }

TEST_F(StreamE2E, RunCopiesThenStreamsAndAResumedStreamLosesNothing) {
  const std::vector<std::string> collections = {"customers", "events", "orders"};
  for (const std::string& c : collections) Seed(c, Numbered(30));
  const auto writer = Writer(collections, 60, 20240611);
  // Writes made while the copy runs reach the destination through the stream.
  writer->Start();
  const std::string run = "streamed";
  auto first = StartStreaming(Streaming("run", run));
  ASSERT_NE(first, nullptr);
  // The same process reads the changes after its copy.
  ASSERT_TRUE(WhileRunning(
      *first,
      [&] { return Metric(R"(ferrolt_stream_events_total{type="update"})").value_or(0) > 0; },
      seconds(30)))
      << "no change was streamed";
  std::this_thread::sleep_for(seconds(2));
  const auto before = writer->Stop();
  for (const char* kind : {"insert", "update", "replace", "delete"}) {
    EXPECT_GT(before.count(kind) ? before.at(kind) : 0, 0) << kind << " in " << Kinds(before);
  }
  WaitCaughtUp(run, *first);
  ExpectSameAsSource();
  EXPECT_EQ(Checkpoints("ckpt", run).at(0).at("phase"), "streaming");
  // With nothing left to replay, the lag gauge settles near zero.
  const std::string lag = fmt::format(R"(ferrolt_stream_lag_seconds{{run_id="{}"}})", run);
  EXPECT_TRUE(WhileRunning(
      *first, [&] { return Metric(lag).value_or(99) < 1; }, seconds(10)))
      << lag << " reads " << Metric(lag).value_or(-1);

  // Interrupted while the source keeps changing; what it could not write is
  // after its stored position.
  writer->Start();
  std::this_thread::sleep_for(milliseconds(500));
  Interrupt(*first, run);
  const std::string stored = StreamToken(run);
  ASSERT_FALSE(stored.empty());
  std::this_thread::sleep_for(seconds(1));
  ASSERT_FALSE(ChangesAfter(stored).empty()) << "nothing was written while ferrolt was stopped";

  source_->ClearReceivedCommands();
  auto second = StartStreaming(Streaming("stream", run));
  ASSERT_NE(second, nullptr);
  // It opens its change stream right after the checkpointed position.
  ASSERT_TRUE(WhileRunning(
      *second, [&] { return !OpenedStreams().empty(); }, seconds(30)));
  const Json opened = OpenedStreams().front();
  EXPECT_EQ(opened.value("resumeAfter", Json()), ToJson(stored)) << opened.dump();
  std::this_thread::sleep_for(seconds(2));
  const auto after = writer->Stop();
  EXPECT_GT(after.at("insert") + after.at("update"), before.at("insert") + before.at("update"));
  WaitCaughtUp(run, *second);
  ExpectSameAsSource();
  Interrupt(*second, run);
  EXPECT_EQ(Checkpoints("ckpt", run).at(0).at("phase"), "streaming");
}

TEST_F(StreamE2E, EachKeyEndsWithItsLastChangeAcrossWritersAndBatches) {
  constexpr int kUpdates = 2500;
  Seed("hot", {R"({"_id": "hot", "n": {"$numberInt": "0"}})"});
  Seed("noise", Numbered(20));
  Seed("flip", {});
  const std::string run = "ordered";
  // Batches are cut by size here; a partial one waits long enough for the
  // insert, delete and insert of one key below to meet in it.
  auto p = StartStreaming(Streaming("run", run, 8, 16, "2s"));
  ASSERT_NE(p, nullptr);
  WaitCaughtUp(run, *p);
  destination_->ClearReceivedCommands();

  // One document updated thousands of times while other keys keep the
  // other writers busy.
  const auto noise = Writer({"noise"}, 40, 7);
  noise->Start(500);
  const tu::ClientPtr client = tu::Connect(source_->DirectURI());
  const auto command = [&](const std::string& json) {
    const auto r = tu::RunCommand(client.get(), kDatabase, json);
    ASSERT_TRUE(r.ok) << json << ": " << r.error.message;
  };
  for (int i = 1; i <= kUpdates; ++i) {
    command(fmt::format(R"({{"update": "hot", "updates": [{{"q": {{"_id": "hot"}},
        "u": {{"$inc": {{"n": 1}}, "$set": {{"last": "{}", "pad": "{}"}}}}}}]}})",
                        i, std::string(i % 50, 'p')));
    if (HasFatalFailure()) return;
  }
  noise->Stop();
  WaitCaughtUp(run, *p);

  // Then an insert, a delete and an insert of one key in quick succession,
  // with nothing else going on.
  for (const std::string json :
       {R"({"insert": "flip", "documents": [{"_id": "k", "v": "first"}]})",
        R"({"delete": "flip", "deletes": [{"q": {"_id": "k"}, "limit": 1}]})",
        R"({"insert": "flip", "documents": [{"_id": "k", "v": "second"}]})"}) {
    command(json);
  }
  WaitCaughtUp(run, *p);
  ExpectSameAsSource();
  const auto hot = destination_->Documents(kDatabase, "hot");
  ASSERT_EQ(hot.size(), 1U);
  EXPECT_EQ(ToJson(hot[0]).at("n"), kUpdates);
  EXPECT_EQ(ToJson(hot[0]).at("last"), std::to_string(kUpdates));
  const auto flip = destination_->Documents(kDatabase, "flip");
  ASSERT_EQ(flip.size(), 1U);
  EXPECT_EQ(ToJson(flip[0]).at("v"), "second");

  // The hot document's changes went out in many bulk writes, not one.
  size_t hot_writes = 0;
  for (const auto& cmd : destination_->ReceivedCommands("bulkWrite")) {
    if (cmd.Json().find(R"("_id" : "hot")") != std::string::npos) ++hot_writes;
  }
  EXPECT_GT(hot_writes, 10U);
  EXPECT_GE(Metric(R"(ferrolt_stream_events_total{type="update"})").value_or(0), kUpdates);
  Interrupt(*p, run);
}

TEST_F(StreamE2E, AStuckChangeHoldsTheCheckpointedPositionUntilItLands) {
  Seed("accounts", Numbered(10));
  const std::string run = "held";
  auto p = StartStreaming(Streaming("run", run, 4, 8, "50ms"));
  ASSERT_NE(p, nullptr);
  WaitCaughtUp(run, *p);

  // The destination keeps refusing the write of account 3, retryably.
  FailPoint(*destination_, R"({"configureFailPoint": "failDocumentWrite", "mode": "alwaysOn",
      "data": {"filter": {"_id": 3}, "errorCode": 91, "errmsg": "held back by the e2e fail point",
               "namespace": "shop.accounts", "operations": ["insert", "update"]}})");
  SourceCommand(
      R"({"update": "accounts", "updates": [{"q": {"_id": 3}, "u": {"$set": {"v": 1}}}]})");
  // Later changes of other keys.
  std::string later;
  for (int i = 10; i < 40; ++i)
    later += fmt::format(R"({}{{"_id": {}, "later": true}})", i == 10 ? "" : ",", i);
  SourceCommand(fmt::format(R"({{"insert": "accounts", "documents": [{}]}})", later));
  ASSERT_TRUE(p->WaitForStderr("\"msg\":\"retry in progress\"", seconds(30)));

  // Other writers finish later changes...
  const auto landed = [&] {
    size_t n = 0;
    for (const std::string& doc : destination_->Documents(kDatabase, "accounts")) {
      if (ToJson(doc).contains("later")) ++n;
    }
    return n;
  };
  ASSERT_TRUE(WhileRunning(
      *p, [&] { return landed() > 0; }, seconds(30)));
  // ...while the stored position stays right before the stuck change, flush
  // after flush.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(milliseconds(300));
    const auto pending = ChangesAfter(StreamToken(run));
    ASSERT_FALSE(pending.empty());
    EXPECT_EQ(pending.front().at("operationType"), "update") << pending.front().dump();
    EXPECT_EQ(pending.front().at("documentKey"), Json({{"_id", 3}})) << pending.front().dump();
  }
  EXPECT_GT(landed(), 0U);
  EXPECT_GE(Metric(R"(ferrolt_stream_retries_total{op="upsert"})").value_or(0), 1);

  // Once it lands, the position moves past it and past everything after it.
  Release();
  WaitCaughtUp(run, *p);
  ExpectSameAsSource();
  Interrupt(*p, run);
}

TEST_F(StreamE2E, AQuietSourceAndExcludedChangesMoveThePositionWithoutWrites) {
  Seed("kept", Numbered(5));
  Seed("ignored", Numbered(5));
  const std::string run = "quiet";
  auto p = StartStreaming(
      Streaming("run", run, 4, 16, "100ms", {"--source-collections-exclude", "ignored"}));
  ASSERT_NE(p, nullptr);
  WaitCaughtUp(run, *p);
  destination_->ClearReceivedCommands();

  // Nothing is written, yet the source's position moves and the stored
  // token follows it.
  const std::string quiet = StreamToken(run);
  const auto lastUpdated = [&] {
    const auto r = Run(Status(run));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? Json::parse(r.out).at("LastUpdated").get<std::string>() : "";
  };
  const std::string updated = lastUpdated();
  ASSERT_TRUE(WhileRunning(
      *p, [&] { return StreamToken(run) != quiet; }, seconds(10)))
      << "the stored token stood still on a quiet source";
  EXPECT_TRUE(ChangesAfter(quiet).empty());
  // An operator tells a live run from a dead one by its last update, which
  // moves with every stored token.
  EXPECT_NE(lastUpdated(), updated);

  // Changes to an excluded collection move it past them, and write nothing.
  SourceCommand(R"({"insert": "ignored", "documents": [{"_id": 100}, {"_id": 101}]})");
  SourceCommand(
      R"({"update": "ignored", "updates": [{"q": {"_id": 1}, "u": {"$set": {"x": 1}}}]})");
  SourceCommand(R"({"delete": "ignored", "deletes": [{"q": {"_id": 2}, "limit": 1}]})");
  WaitCaughtUp(run, *p);
  EXPECT_TRUE(destination_->ReceivedCommands("bulkWrite").empty())
      << destination_->ReceivedCommands("bulkWrite").front().Json();
  EXPECT_TRUE(destination_->Documents(kDatabase, "ignored").empty());
  ExpectCopied("kept");
  Interrupt(*p, run);
}

// One-element documents {_id: id, v: <value>} written byte by byte, for
// values no BSON builder makes: MongoDB stores them as they come, since its
// insert checks walk a document's structure and not the payload of a value.
std::string OddDocument(int32_t id, std::string_view element) {
  std::string body;
  const auto le32 = [&](uint32_t v) {
    for (int b = 0; b < 4; ++b) body.push_back(static_cast<char>(v >> (8 * b)));
  };
  body.append("\x10_id\0", 5);
  le32(static_cast<uint32_t>(id));
  body.append(element);
  body.push_back('\0');
  std::string out;
  const auto total = static_cast<uint32_t>(body.size() + 4);
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>(total >> (8 * b)));
  return out + body;
}

// The value elements, named "v": the three old-subtype binaries of MongoDB's
// BSON corpus whose inner length disagrees with the outer one (too long, too
// short, -1), and invalid UTF-8 in a string, code, a symbol and a DBPointer.
std::vector<std::string> OddValues() {
  using namespace std::string_literals;
  const std::string oid = "\x65\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07"s;
  return {
      "\x05v\0\x06\0\0\0\x02\x03\0\0\0\xff\xff"s,
      "\x05v\0\x06\0\0\0\x02\x01\0\0\0\xff\xff"s,
      "\x05v\0\x06\0\0\0\x02\xff\xff\xff\xff\xff\xff"s,
      "\x02v\0\x03\0\0\0a\xff\0"s,
      "\x0dv\0\x03\0\0\0\xc3(\0"s,
      "\x0ev\0\x04\0\0\0\xed\xa0\x80\0"s,
      "\x0cv\0\x06\0\0\0db.\xfe\x63\0"s + oid,
  };
}

TEST_F(StreamE2E, ValuesMongoDBStoresAsTheyAreAreCopiedStreamedAndVerified) {
  const std::vector<std::string> values = OddValues();
  std::vector<std::string> seeded;
  for (size_t i = 0; i < values.size(); ++i) {
    seeded.push_back(OddDocument(static_cast<int32_t>(i), values[i]));
  }
  ASSERT_TRUE(source_->Insert(kDatabase, "odd", seeded));
  const std::string run = "odd";
  auto p = StartStreaming(Streaming("run", run));
  ASSERT_NE(p, nullptr);
  // The same values again, now through the change stream.
  std::vector<std::string> streamed;
  for (size_t i = 0; i < values.size(); ++i) {
    streamed.push_back(OddDocument(static_cast<int32_t>(100 + i), values[i]));
  }
  ASSERT_TRUE(source_->Insert(kDatabase, "odd", streamed));
  WaitCaughtUp(run, *p);
  ExpectSameAsSource();
  EXPECT_EQ(destination_->Documents(kDatabase, "odd").size(), 2 * values.size());
  Interrupt(*p, run);

  const auto verified = Run(Verify());
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  const Json report = Json::parse(verified.out);
  EXPECT_EQ(report.at("Matched"), 2 * values.size()) << verified.out;
  EXPECT_EQ(report.at("Errors"), 0) << verified.out;
}

// What an operator and an alert read to know whether the destination has
// caught up: changes pending, the lag as the age of the oldest change not
// yet applied, and the source time up to which everything is applied.
TEST_F(StreamE2E, TheGaugesTellWhetherTheDestinationHasCaughtUp) {
  Seed("g", Numbered(10));
  const std::string run = "gauged";
  auto p = StartStreaming(Streaming("run", run));
  ASSERT_NE(p, nullptr);
  WaitCaughtUp(run, *p);
  const std::string lag = fmt::format(R"(ferrolt_stream_lag_seconds{{run_id="{}"}})", run);
  const std::string pending = fmt::format(R"(ferrolt_stream_pending_changes{{run_id="{}"}})", run);
  const std::string applied =
      fmt::format(R"(ferrolt_stream_applied_timestamp_seconds{{run_id="{}"}})", run);
  EXPECT_TRUE(WhileRunning(
      *p, [&] { return Metric(pending) == 0.0 && Metric(lag).value_or(99) < 1; }, seconds(10)));

  // The destination holds its next write for 6 s while the source changes.
  FailPoint(*destination_, R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
      "data": {"failCommands": ["bulkWrite"], "blockConnection": true, "blockTimeMS": 6000}})");
  const double written_at =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string docs;
  for (int i = 100; i < 120; ++i) docs += fmt::format(R"({}{{"_id": {}}})", i == 100 ? "" : ",", i);
  SourceCommand(fmt::format(R"({{"insert": "g", "documents": [{}]}})", docs));
  EXPECT_TRUE(WhileRunning(
      *p, [&] { return Metric(pending).value_or(0) > 0 && Metric(lag).value_or(0) >= 2; },
      seconds(10)))
      << "pending " << Metric(pending).value_or(-1) << ", lag " << Metric(lag).value_or(-1);

  WaitCaughtUp(run, *p);
  EXPECT_TRUE(WhileRunning(
      *p, [&] { return Metric(pending) == 0.0 && Metric(lag).value_or(99) < 1; }, seconds(10)))
      << "pending " << Metric(pending).value_or(-1) << ", lag " << Metric(lag).value_or(-1);
  // Every change up to the inserts is on the destination (the source's
  // clock is this machine's; its wall time is kept in milliseconds).
  EXPECT_GE(Metric(applied).value_or(0), written_at - 0.01);
  ExpectSameAsSource();
  Interrupt(*p, run);
}

struct FailCase {
  std::string name;
  // Makes the run fail; returns the process that failed it.
  std::function<testing::ProcessResult(const std::string& run)> fail;
  std::string reason_starts;  // the stored failure reason begins so
};

TEST_F(StreamE2E, AnInvalidatedStreamOrALostPositionFailsTheRunForGood) {
  const std::vector<FailCase> cases = {
      {"resume position out of the source's history",
       [&](const std::string& run) {
         Seed("lost", Numbered(5));
         auto p = StartStreaming(Streaming("run", run));
         if (p == nullptr) return testing::ProcessResult{};
         EXPECT_TRUE(WhileRunning(
             *p, [&] { return CaughtUp(run); }, kCatchUp));
         Interrupt(*p, run);
         // Writes go on while ferrolt is stopped, and the oplog rolls over
         // them and the stored position.
         SourceCommand(R"({"insert": "lost", "documents": [{"_id": 100}, {"_id": 101}]})");
         source_->TruncateOplog(1);
         return Run(Streaming("stream", run));
       },
       "change stream resume position no longer available"},
      {"source database dropped",
       [&](const std::string& run) {
         Seed("dropped", Numbered(5));
         auto p = StartStreaming(Streaming("run", run));
         if (p == nullptr) return testing::ProcessResult{};
         EXPECT_TRUE(WhileRunning(
             *p, [&] { return CaughtUp(run); }, kCatchUp));
         SourceCommand(R"({"dropDatabase": 1})");
         return Finish(*p);
       },
       "change stream invalidated (source database/collection dropped or renamed)"},
  };
  for (const FailCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string run = "failing-" + std::to_string(&tc - cases.data());
    const auto failed = tc.fail(run);
    ASSERT_TRUE(failed.exited) << "signal " << failed.signal;
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(Count(failed.err, "ferrolt: "), 1U) << failed.err;
    const std::string error = LastLine(failed.err).substr(std::string("ferrolt: ").size());
    EXPECT_TRUE(error.starts_with(tc.reason_starts)) << error;

    const Json stored = Checkpoints("ckpt", run).at(0);
    EXPECT_EQ(stored.at("phase"), "failed");
    EXPECT_EQ(stored.at("failure_reason"), error);
    const auto marked = LogRecords(failed.err, "run marked failed");
    ASSERT_EQ(marked.size(), 1U) << failed.err;
    EXPECT_EQ(marked[0].at("reason"), error);
    EXPECT_TRUE(Checkpoints("lease", run).empty());

    // The phase gate refuses to go on.
    const auto refused = Run(Streaming("stream", run));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(LastLine(refused.err),
              fmt::format("ferrolt: run {} is in failed state; use `ferrolt reset` to clear", run));
    EXPECT_EQ(Checkpoints("ckpt", run).at(0), stored);
  }
}

}  // namespace
}  // namespace ferrolt::e2e
