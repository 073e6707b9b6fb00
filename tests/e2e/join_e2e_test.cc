// Three processes on one run's snapshot: the owner and two that join it.
// One joiner is killed while it holds a range; the owner copies that range
// again once the claim lapses, the other joiner leaves when nothing is left
// for it, and the run moves to streaming once.
#include <fmt/format.h>
#include <signal.h>

#include <map>

#include "e2e/e2e_fixture.h"

namespace ferrolt::e2e {
namespace {

constexpr int kRangeDone = 2;

// The lower bound of a range read ("$gte" of its _id filter), or "MinKey".
std::string ReadLower(const Json& find) {
  const Json& id = find.at("filter").at("_id");
  return id.contains("$gte") ? id.at("$gte").dump() : "MinKey";
}

TEST_F(SnapshotE2E, JoinersShareTheSnapshotAndADeadOnesRangesAreTakenOver) {
  Seed("notes", Numbered(5));
  Seed("orders", Numbered(400));
  const std::string run = "shared";
  Args options = Copying(8, 1);
  options.insert(options.end(), {"--snapshot-claim-ttl", "2s"});
  const auto hold = [&](const std::string& ids) {
    FailPoint(*destination_, fmt::format(R"({{"configureFailPoint": "failDocumentWrite",
        "mode": "alwaysOn", "data": {{"filter": {{"_id": {{"$in": [{}]}}}},
        "errorCode": 91, "errmsg": "held back by the e2e fail point",
        "namespace": "{}.orders", "operations": ["insert"]}}}})",
                                         ids, kDatabase));
  };
  const std::string retrying = "\"msg\":\"retry in progress\"";

  // The owner copies notes, plans orders and is held on its first range.
  hold(R"({"$numberInt": "0"})");
  auto owner = Start(Pipeline("snapshot", run, options));
  ASSERT_NE(owner, nullptr);
  ASSERT_TRUE(owner->WaitForStderr(retrying, seconds(60))) << owner->Wait(seconds(5)).err;
  // The owner is held in the range that holds _id 0; the next range starts
  // at that range's upper bound.
  std::string second_lower;
  for (const auto& cmd : source_->ReceivedCommands("find")) {
    const Json find = Json::parse(cmd.Json());
    if (find.at("find") != "orders" || !find.contains("filter") ||
        !find.at("filter").contains("_id") || !find.contains("batchSize")) {
      continue;  // planning reads
    }
    const Json& id = find.at("filter").at("_id");
    if (id.contains("$lt") && id.at("$lt").get<int>() > 0 &&
        (!id.contains("$gte") || id.at("$gte").get<int>() <= 0)) {
      second_lower = id.at("$lt").dump();
    }
  }
  ASSERT_FALSE(second_lower.empty());

  // The first joiner finds the owner's ranges claimed and is held on the
  // next one.
  hold(fmt::format(R"({{"$numberInt": "0"}}, {{"$numberInt": "{}"}})", second_lower));
  Args joining = options;
  joining.push_back("--join");
  auto doomed = Start(Pipeline("snapshot", run, joining));
  ASSERT_NE(doomed, nullptr);
  ASSERT_TRUE(doomed->WaitForStderr(retrying, seconds(60))) << doomed->Wait(seconds(5)).err;

  // A joiner holds no run lease, but reset does not delete the run under it
  // either: with the owner's lease expired, the joiner's claim refuses it.
  // (The owner renews its lease every 15 s; a renewal between the two steps
  // is told apart and the step taken again.)
  std::string refusal;
  for (int attempt = 0; attempt < 3 && refusal.find("has ranges claimed by") == std::string::npos;
       ++attempt) {
    UpdateCheckpoint(fmt::format(R"({{"_id": "lease::{}"}})", run),
                     R"({"$set": {"expires_at": {"$date": {"$numberLong": "0"}}}})");
    const auto reset = Run(CheckpointCommand("reset", {"--force", "--run-id", run}), run + "\n");
    EXPECT_EQ(reset.exit_code, 1) << reset.err;
    refusal = LastLine(reset.err);
  }
  EXPECT_TRUE(refusal.starts_with(fmt::format(
      "ferrolt: another ferrolt process holds the run lease: run \"{}\" has ranges claimed by ",
      run)))
      << refusal;
  EXPECT_NE(refusal.find(fmt::format(":{} until ", doomed->pid())), std::string::npos) << refusal;
  EXPECT_FALSE(Checkpoints("ckpt", run).empty());

  // The second joiner copies every range left and leaves: the two held
  // ranges are claimed by live processes.
  Args two_workers = joining;
  two_workers.insert(two_workers.end(), {"--snapshot-workers-per-collection", "2"});
  const auto helped = Run(Pipeline("snapshot", run, two_workers));
  EXPECT_EQ(helped.exit_code, 0) << helped.err;
  EXPECT_EQ(
      LogRecords(helped.err, "nothing left to claim; the run's owner finishes the snapshot").size(),
      1U)
      << helped.err;

  doomed->Signal(SIGKILL);
  const auto killed = doomed->Wait(seconds(30));
  EXPECT_NE(killed.exit_code, 0);
  Release();
  const auto owned = Finish(*owner);
  ASSERT_EQ(owned.exit_code, 0) << owned.err;

  // The run moved to streaming once, by the owner.
  EXPECT_EQ(Checkpoints("ckpt", run).at(0).at("phase"), "streaming");
  EXPECT_EQ(LogRecords(owned.err, "snapshot complete; transitioning to streaming").size(), 1U);
  for (const auto* out : {&helped.err, &killed.err}) {
    EXPECT_TRUE(LogRecords(*out, "snapshot complete; transitioning to streaming").empty());
    EXPECT_TRUE(LogRecords(*out, "collection snapshot complete").empty());
  }
  ExpectSameAsSource();
  const auto ranges = Ranges(run, "orders");
  ASSERT_GT(ranges.size(), 4U);
  int64_t copied = 0;
  for (const Json& r : ranges) {
    EXPECT_EQ(r.at("state"), kRangeDone) << r.dump();
    copied += r.at("copied").get<int64_t>();
  }
  // The killed joiner's partial copy is not recorded; the owner's full copy
  // of that range is.
  EXPECT_GE(copied, 400);
  EXPECT_TRUE(Checkpoints("claim", run).empty()) << "claims outlived the snapshot";

  // Each range was read once by a process that lived to record it: the
  // killed joiner's range twice (by it, then by the owner), every other once.
  std::map<std::string, int> reads;
  for (const auto& cmd : source_->ReceivedCommands("find")) {
    const Json find = Json::parse(cmd.Json());
    if (find.at("find") != "orders" || !find.contains("filter") ||
        !find.at("filter").contains("_id")) {
      continue;
    }
    if (!find.contains("batchSize")) continue;  // planning reads
    ++reads[ReadLower(find)];
  }
  EXPECT_EQ(reads.size(), ranges.size());
  for (const auto& [lower, n] : reads) {
    EXPECT_EQ(n, lower == second_lower ? 2 : 1) << lower;
  }
}

// The owner killed while a joiner works: its successor takes over the dead
// owner's claims at once (the run lease says that process is gone), without
// waiting for them to lapse, and the joiner carries on beside it.
TEST_F(SnapshotE2E, ARestartedOwnerTakesItsPredecessorsRangesAtOnce) {
  Seed("orders", Numbered(400));
  const std::string run = "owner-restart";
  Args options = Copying(8, 1);
  // Long enough that waiting for the dead owner's claims would fail the test.
  options.insert(options.end(), {"--snapshot-claim-ttl", "10m"});
  Hold(0, "orders");
  auto first = StartHeld(Pipeline("snapshot", run, options), 0, "orders");
  ASSERT_NE(first, nullptr);

  Args joining = options;
  joining.push_back("--join");
  auto helper = Start(Pipeline("snapshot", run, joining));
  ASSERT_NE(helper, nullptr);
  // The joiner copies every range but the held one, and waits for nothing:
  // the held range is the live owner's.
  const auto helped = Finish(*helper, seconds(60));
  EXPECT_EQ(helped.exit_code, 0) << helped.err;

  first->Signal(SIGKILL);
  first->Wait(seconds(30));
  UpdateCheckpoint(fmt::format(R"({{"_id": "lease::{}"}})", run),
                   R"({"$set": {"expires_at": {"$date": {"$numberLong": "0"}}}})");
  Release();
  // The held range at least is not done; the dead owner's first (empty)
  // range may not have been recorded before the kill.
  int not_done = 0;
  for (const Json& r : Ranges(run, "orders")) not_done += r.at("state") == kRangeDone ? 0 : 1;
  EXPECT_GE(not_done, 1);
  EXPECT_LE(not_done, 2);
  const auto start = std::chrono::steady_clock::now();
  const auto second = Run(Pipeline("snapshot", run, options));
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(2))
      << "the restarted owner waited for its predecessor's claims";
  EXPECT_EQ(Checkpoints("ckpt", run).at(0).at("phase"), "streaming");
  ExpectCopied("orders");
  for (const Json& r : Ranges(run, "orders")) EXPECT_EQ(r.at("state"), kRangeDone) << r.dump();
  EXPECT_TRUE(Checkpoints("claim", run).empty());
  // Only the ranges not recorded done were copied again; the joiner's
  // were taken as they are.
  const auto mine = LogRecords(second.err, "ranges copied by this process");
  ASSERT_EQ(mine.size(), 1U) << second.err;
  EXPECT_EQ(mine[0].at("ranges"), not_done) << second.err;
}

}  // namespace
}  // namespace ferrolt::e2e
