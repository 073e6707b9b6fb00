// Interrupted snapshots resume where they stopped. A worker is held inside a
// range by a document the destination keeps refusing retryably, so the
// process is interrupted at a known point: ranges before it done, its own
// range partly written, the ranges after it untouched. While it is held, the
// metrics endpoint is read.
#include <fmt/format.h>
#include <signal.h>

#include "e2e/e2e_fixture.h"

namespace ferrolt::e2e {
namespace {

constexpr int kRangeDone = 2;
constexpr int kRangeFailed = 3;

class ResumeE2E : public SnapshotE2E {
 protected:
  // The value of a series on the metrics endpoint of the running process.
  std::optional<double> Metric(std::string_view series) {
    const auto body = Scrape("/metrics");
    EXPECT_TRUE(body.has_value()) << "no answer from /metrics";
    if (!body) return std::nullopt;
    const auto v = SeriesValue(*body, series);
    EXPECT_TRUE(v.has_value()) << series << " not exposed in:\n" << *body;
    return v;
  }

  static std::vector<int> States(const std::vector<Json>& ranges) {
    std::vector<int> out;
    for (const Json& r : ranges) out.push_back(r.at("state"));
    return out;
  }
  static int64_t CopiedByDone(const std::vector<Json>& ranges) {
    int64_t n = 0;
    for (const Json& r : ranges) {
      if (r.at("state") == kRangeDone) n += r.at("copied").get<int64_t>();
    }
    return n;
  }
};

TEST_F(ResumeE2E, AnInterruptedSnapshotResumesWithTheRangesNotDone) {
  constexpr int kBig = 240;
  // Copied whole before the interrupt.
  Seed("alpha", Numbered(10));
  Seed("big", Numbered(kBig));
  Seed("tail", Numbered(20));
  // One worker takes the ranges in order.
  const Args options = Copying(12, 1);
  const std::string run = "interrupted";

  auto first = StartHeld(Pipeline("snapshot", run, options), 150, "big");
  ASSERT_NE(first, nullptr);

  // The endpoint serves while the copy runs.
  const auto docs = Metric(R"(ferrolt_snapshot_docs_total{collection="big"})");
  EXPECT_GT(docs.value_or(0), 0);
  EXPECT_LE(docs.value_or(0), destination_->Documents(kDatabase, "big").size());
  const auto ratio = Metric(R"(ferrolt_snapshot_progress_ratio{collection="big"})");
  EXPECT_GT(ratio.value_or(0), 0);
  EXPECT_LT(ratio.value_or(1), 1);
  EXPECT_GE(Metric(R"(ferrolt_snapshot_retries_total{collection="big"})").value_or(0), 1);
  int health = 0;
  EXPECT_EQ(Scrape("/healthz", &health).value_or(""), "ok");
  EXPECT_EQ(health, 200);

  first->Signal(SIGINT);
  const auto stopped = Finish(*first);
  ASSERT_TRUE(stopped.exited) << "signal " << stopped.signal;
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(LastLine(stopped.err), "ferrolt: snapshot collection big: context canceled");
  EXPECT_EQ(Count(stopped.err, "ferrolt: "), 1U) << stopped.err;

  // Progress was flushed on the way out and the lease given back.
  EXPECT_TRUE(Checkpoints("lease", run).empty());
  const Json run_before = Checkpoints("ckpt", run).at(0);
  EXPECT_EQ(run_before.at("phase"), "snapshotting");
  const auto progress_of = [&](std::string_view collection) {
    for (const Json& p : Checkpoints("progress", run)) {
      if (p.at("collection") == collection) return p;
    }
    return Json();
  };
  const Json alpha_before = progress_of("alpha");
  ASSERT_FALSE(alpha_before.is_null());
  // The unset time: 0001-01-01T00:00:00Z.
  const Json unset = {{"$date", {{"$numberLong", "-62135596800000"}}}};
  EXPECT_NE(alpha_before.at("completed_at"), unset) << alpha_before.dump();
  EXPECT_EQ(progress_of("big").at("completed_at"), unset);
  EXPECT_TRUE(progress_of("tail").is_null()) << "tail was planned before its turn";
  const auto ranges = Ranges(run, "big");
  const std::vector<int> states = States(ranges);
  const auto held = std::find(states.begin(), states.end(), kRangeFailed);
  ASSERT_NE(held, states.end()) << Json(states).dump();
  EXPECT_GT(held - states.begin(), 1) << "no range done before the held one";
  EXPECT_TRUE(std::all_of(states.begin(), held, [](int s) { return s == kRangeDone; }))
      << Json(states).dump();
  EXPECT_TRUE(std::all_of(held + 1, states.end(), [](int s) { return s == 0; }))
      << "ranges after the held one were touched: " << Json(states).dump();
  const auto not_done = static_cast<size_t>(states.end() - held);
  const int64_t done_docs = CopiedByDone(ranges);
  const auto present = static_cast<int64_t>(destination_->Documents(kDatabase, "big").size());
  // The held range's documents written before the interrupt come back as
  // duplicates.
  const int64_t duplicates = present - done_docs;
  EXPECT_GT(duplicates, 0);

  // The second run is held in the next collection, so that the counters of
  // the resumed one can be read when they are final. It asks for another
  // strategy, which only the collection not planned yet gets.
  source_->ClearReceivedCommands();
  Release();
  auto second = StartHeld(Pipeline("snapshot", run, Copying(12, 1, "single")), 5, "tail");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Metric(R"(ferrolt_snapshot_docs_total{collection="big"})"),
            static_cast<double>(kBig - done_docs));
  EXPECT_EQ(Metric(R"(ferrolt_snapshot_duplicates_total{collection="big"})"),
            static_cast<double>(duplicates));
  EXPECT_EQ(Metric(R"(ferrolt_snapshot_progress_ratio{collection="big"})"), 1.0);
  Release();
  const auto resumed = Finish(*second);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;

  std::map<std::string, std::string> drifted;
  for (const Json& rec : LogRecords(
           resumed.err,
           "snapshot partition strategy changed since this run was planned; the persisted plan "
           "governs the resume and the new value is ignored until the run is reset")) {
    EXPECT_EQ(rec.at("level"), "WARN");
    EXPECT_EQ(rec.at("run_id"), run);
    EXPECT_EQ(rec.at("configured"), "single");
    drifted[rec.at("collection")] = rec.at("planned");
  }
  EXPECT_EQ(drifted, (std::map<std::string, std::string>{{"alpha", "ranged"}, {"big", "ranged"}}));
  EXPECT_EQ(progress_of("tail").at("strategy"), "single");

  // The T0 of the first run stays in force.
  EXPECT_TRUE(LogRecords(resumed.err, "captured T0").empty());
  EXPECT_EQ(Checkpoints("ckpt", run).at(0).at("t0_token"), run_before.at("t0_token"));
  const auto resuming = LogRecords(resumed.err, "resuming collection snapshot");
  ASSERT_EQ(resuming.size(), 2U) << resumed.err;
  EXPECT_EQ(resuming[0].at("collection"), "alpha");
  EXPECT_EQ(resuming[1].at("collection"), "big");
  EXPECT_EQ(resuming[1].at("ranges"), ranges.size());
  EXPECT_EQ(resuming[1].at("strategy"), "ranged");
  // One range read per range not done, none for the done ones.
  std::map<std::string, size_t> reads;
  for (const auto& cmd : source_->ReceivedCommands("find")) {
    ++reads[Json::parse(cmd.Json()).at("find")];
  }
  EXPECT_EQ(reads["big"], not_done);
  EXPECT_EQ(reads["alpha"], 0U);
  EXPECT_EQ(progress_of("alpha").at("completed_at"), alpha_before.at("completed_at"));

  for (const std::string collection : {"alpha", "big", "tail"}) ExpectCopied(collection);
  EXPECT_EQ(Checkpoints("ckpt", run).at(0).at("phase"), "streaming");
  for (const int s : States(Ranges(run, "big"))) EXPECT_EQ(s, kRangeDone);
}

TEST_F(ResumeE2E, AKilledSnapshotResumesOnceItsLeaseHasExpired) {
  Seed("big", Numbered(120));
  const Args options = Copying(6, 2);
  const std::string run = "killed";

  auto first = StartHeld(Pipeline("snapshot", run, options), 70, "big");
  ASSERT_NE(first, nullptr);
  // Some progress reached the store before the kill.
  ASSERT_TRUE(Eventually(
      [&] {
        const auto states = States(Ranges(run, "big"));
        return std::count(states.begin(), states.end(), kRangeDone) > 0;
      },
      seconds(10)));
  first->Signal(SIGKILL);
  const auto killed = Finish(*first);
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.signal, SIGKILL);

  // The dead process's lease still holds the run.
  ASSERT_EQ(Checkpoints("lease", run).size(), 1U);
  const auto refused = Run(Pipeline("snapshot", run, options));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(LastLine(refused.err),
            "ferrolt: acquire lease: another ferrolt process holds the run lease");

  // Once it has expired, the next run takes it over and finishes the copy.
  UpdateCheckpoint(fmt::format(R"({{"_id": "lease::{}"}})", run),
                   R"({"$set": {"expires_at": {"$date": {"$numberLong": "0"}}}})");
  Release();
  const auto resumed = Run(Pipeline("snapshot", run, options));
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(LogRecords(resumed.err, "bootstrap complete").size(), 1U);
  EXPECT_EQ(LogRecords(resumed.err, "resuming collection snapshot").size(), 1U) << resumed.err;
  ExpectCopied("big");
  EXPECT_EQ(Checkpoints("ckpt", run).at(0).at("phase"), "streaming");
  EXPECT_TRUE(Checkpoints("lease", run).empty());
}

}  // namespace
}  // namespace ferrolt::e2e
