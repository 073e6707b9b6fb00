// Dead letters through the built binary, as an operator meets them: each one
// is logged and counted when it happens, a command the destination refuses
// as a whole shows as a bulk failure, and `ferrolt deadletters` lists them,
// re-applies them from the source and marks them resolved while the run
// that records them keeps going.
#include <fmt/format.h>
#include <signal.h>

#include <fstream>

#include "e2e/stream_fixture.h"

namespace ferrolt::e2e {
namespace {

constexpr char kDeadLetterLogged[] =
    "dead letter recorded; the destination does not hold this change";

class DeadLettersE2E : public StreamE2E {
 protected:
  // The run's dead-letter file, parsed line by line (none when absent).
  std::vector<Json> DeadLetterLines(const std::string& run) const {
    std::vector<Json> out;
    std::ifstream in(DeadLetterFile(run));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
  // Stops a streaming run and returns what it printed.
  testing::ProcessResult Stop(testing::Subprocess& p) const {
    p.Signal(SIGINT);
    return Finish(p);
  }
};

TEST_F(DeadLettersE2E, EveryDeadLetterIsLoggedAndRefusedCommandsAreCounted) {
  Seed("items", Numbered(5));
  // Every insert command into items is refused as a whole, for good.
  FailPoint(*destination_, R"({"configureFailPoint": "failCommand", "mode": "alwaysOn",
      "data": {"failCommands": ["insert"], "errorCode": 2, "namespace": "shop.items"}})");
  const std::string run = "heard";
  auto p = StartStreaming(Streaming("run", run));
  ASSERT_NE(p, nullptr);
  EXPECT_GE(Metric(R"(ferrolt_snapshot_bulk_failures_total{collection="items"})").value_or(0), 1);

  // Then every stream write command, as a whole.
  FailPoint(*destination_, R"({"configureFailPoint": "failCommand", "mode": "alwaysOn",
      "data": {"failCommands": ["bulkWrite"], "errorCode": 2}})");
  SourceCommand(R"({"insert": "items", "documents": [{"_id": 100}, {"_id": 101}, {"_id": 102}]})");
  ASSERT_TRUE(WhileRunning(
      *p, [&] { return DeadLetterLines(run).size() == 8; }, seconds(30)))
      << DeadLetterLines(run).size() << " dead letters";
  EXPECT_GE(Metric("ferrolt_stream_bulk_failures_total").value_or(0), 1);
  // A dead-lettered change of a collection in scope is a change received.
  EXPECT_EQ(Metric(R"(ferrolt_stream_events_total{type="insert"})").value_or(-1), 3);
  FailPoint(*destination_, R"({"configureFailPoint": "failCommand", "mode": "off"})");

  const auto r = Stop(*p);
  EXPECT_GE(
      LogRecords(r.err, "snapshot bulk insert call failed; falling back to per-item retry").size(),
      1U)
      << r.err;
  EXPECT_GE(
      LogRecords(r.err, "stream bulk upsert call failed; falling back to per-item retry").size(),
      1U);
  // One warn record per dead letter, each naming what the operator needs.
  const auto logged = LogRecords(r.err, kDeadLetterLogged);
  ASSERT_EQ(logged.size(), 8U) << r.err;
  std::map<std::string, Json> by_id;
  for (const Json& line : DeadLetterLines(run)) by_id[line.at("ID")] = line;
  for (const Json& rec : logged) {
    SCOPED_TRACE(rec.dump());
    EXPECT_EQ(rec.at("level"), "WARN");
    EXPECT_EQ(rec.at("collection"), "items");
    ASSERT_TRUE(by_id.contains(rec.at("id")));
    const Json& line = by_id.at(rec.at("id"));
    EXPECT_EQ(rec.at("key"), line.at("Key"));
    EXPECT_EQ(rec.at("err"), line.at("Error"));
    const bool snapshot = line.at("Phase") == 1;
    EXPECT_EQ(rec.at("phase"), snapshot ? "snapshotting" : "streaming");
    EXPECT_EQ(rec.at("op"), snapshot ? "insert" : "upsert");
  }
}

TEST_F(DeadLettersE2E, ListRetryAndResolveWorkBesideTheRunningRun) {
  Seed("items", Numbered(6));
  const std::string refused = "refused by the e2e fail point";
  // 1, 2 and 3 are refused for good on their first copy.
  FailPoint(*destination_, fmt::format(R"({{"configureFailPoint": "failDocumentWrite",
      "mode": "alwaysOn", "data": {{"filter": {{"_id": {{"$in": [1, 2, 3]}}}},
      "errorCode": 10334, "errmsg": "{}", "namespace": "shop.items",
      "operations": ["insert"]}}}})",
                                       refused));
  const std::string run = "mend";
  auto p = StartStreaming(Streaming("run", run));
  ASSERT_NE(p, nullptr);

  // list, as a table and as the file's own JSON.
  auto listed = Run(DeadLetters("list", run));
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("ID "));
  EXPECT_EQ(Count(listed.out, "\n"), 4U) << listed.out;
  EXPECT_EQ(Count(listed.out, refused), 3U) << listed.out;
  const auto json = Run(DeadLetters("list", run, {"-o", "json"}));
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json entries = Json::parse(json.out);
  ASSERT_EQ(entries.size(), 3U);
  // Each entry exactly as its line in the file: same keys, same order.
  std::string want = "[";
  std::ifstream file(DeadLetterFile(run));
  for (std::string line; std::getline(file, line);) want += (want.size() > 1 ? "," : "") + line;
  EXPECT_EQ(json.out, want + "]\n");
  // 2 is deleted on the source meanwhile; 3 (and later 30) stays refused,
  // now also as an update.
  SourceCommand(R"({"delete": "items", "deletes": [{"q": {"_id": 2}, "limit": 1}]})");
  FailPoint(*destination_, fmt::format(R"({{"configureFailPoint": "failDocumentWrite",
      "mode": "alwaysOn", "data": {{"filter": {{"_id": {{"$in": [3, 30]}}}},
      "errorCode": 10334, "errmsg": "{}", "namespace": "shop.items",
      "operations": ["insert", "update"]}}}})",
                                       refused));
  WaitCaughtUp(run, *p);

  const auto retried = Run(DeadLetters("retry", run));
  EXPECT_EQ(retried.exit_code, 1) << retried.err;
  EXPECT_EQ(LastLine(retried.err), "ferrolt: deadletters retry: 1 of 3 still failing");
  EXPECT_NE(retried.out.find("upserted"), std::string::npos) << retried.out;
  EXPECT_NE(retried.out.find("deleted"), std::string::npos) << retried.out;
  EXPECT_NE(retried.out.find("3 retried, 2 resolved, 1 still failing"), std::string::npos)
      << retried.out;
  // 1 arrived as the source holds it, 2 is gone on both sides...
  std::vector<std::string> want_docs;
  for (const std::string& doc : source_->Documents(kDatabase, "items")) {
    if (ToJson(doc).at("_id") != 3) want_docs.push_back(doc);
  }
  EXPECT_EQ(want_docs.size(), 4U);
  EXPECT_TRUE(destination_->Documents(kDatabase, "items") == want_docs);

  // ...and 3 is still a dead letter, with its new error and one more attempt.
  const Json left = Json::parse(Run(DeadLetters("list", run, {"-o", "json"})).out);
  ASSERT_EQ(left.size(), 1U) << left.dump();
  EXPECT_EQ(left[0].at("Key"), R"({"_id": {"$numberInt":"3"}})");
  EXPECT_EQ(left[0].at("Attempts"), 2);
  EXPECT_EQ(left[0].at("Error"), refused);

  const auto unknown = Run(DeadLetters("resolve", run, {"--id", "12345"}));
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(LastLine(unknown.err),
            fmt::format("ferrolt: run {} has no unresolved dead letter with id 12345", run));
  const auto resolved = Run(DeadLetters("resolve", run, {"--id", left[0].at("ID")}));
  ASSERT_EQ(resolved.exit_code, 0) << resolved.err;
  EXPECT_EQ(resolved.out, "1 resolved\n");
  EXPECT_EQ(Count(Run(DeadLetters("list", run)).out, "\n"), 1U) << "only the header";
  const Json all = Json::parse(Run(DeadLetters("list", run, {"-o", "json", "--all"})).out);
  ASSERT_EQ(all.size(), 3U);
  for (const Json& e : all) EXPECT_EQ(e.at("Resolved"), true) << e.dump();

  // The running run still records into the file the commands rewrote.
  SourceCommand(R"({"insert": "items", "documents": [{"_id": 30}]})");
  ASSERT_TRUE(WhileRunning(
      *p,
      [&] {
        return Json::parse(Run(DeadLetters("list", run, {"-o", "json"})).out).size() == 1;
      },
      seconds(30)));
  const auto status = Run(Status(run));
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const Json st = Json::parse(status.out);
  EXPECT_EQ(st.at("DLQCount"), 1);
  EXPECT_EQ(st.at("DLQFileExists"), true);
  EXPECT_EQ(st.at("DLQFile"), DeadLetterFile(run));
  EXPECT_EQ(st.at("Lease").at("Live"), true);
  Release();
  Interrupt(*p, run);
}

}  // namespace
}  // namespace ferrolt::e2e
