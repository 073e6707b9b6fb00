// Crash convergence: ferrolt run is killed with SIGKILL at random moments
// while a client keeps writing to the source, in each stage of a run:
// planning a collection, copying its ranges, building the indexes, the
// switch to streaming, and streaming. After every kill the dead process's
// lease is expired through the dev server and the run starts again. At the
// end of a cycle the writes stop, the stream catches up, and every document
// is compared byte for byte with the source, and so are the indexes.
//
// The short form (one cycle, one kill per stage, fixed seed) runs in CI.
// FERROLT_SOAK_KILLS, FERROLT_SOAK_SEED and FERROLT_SOAK_DOCS make it the
// long form (scripts/soak), which prints the same figures.
#include <fmt/format.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "devserver/mongoc_util.h"
#include "reliability/reliability_fixture.h"
#include "reliability/workload.h"

namespace ferrolt::reliability {
namespace {

namespace tu = devserver::testutil;

enum class Stage { kPlanning, kCopying, kIndexes, kSwitch, kStreaming, kElsewhere };

const char* Name(Stage s) {
  switch (s) {
    case Stage::kPlanning:
      return "planning";
    case Stage::kCopying:
      return "copying";
    case Stage::kIndexes:
      return "indexes";
    case Stage::kSwitch:
      return "switch";
    case Stage::kStreaming:
      return "streaming";
    default:
      return "elsewhere";
  }
}

// Where a killed process was, from the last records it logged: the records
// are written before the work they announce, so the last one names the
// stage the process was in.
Stage StageOf(const std::string& err) {
  Stage stage = Stage::kElsewhere;
  for (const Json& r : LogRecords(err)) {
    const std::string msg = r.value("msg", "");
    if (msg == "bootstrap complete") {
      stage = r.value("phase", -1) == 2 ? Stage::kStreaming : Stage::kPlanning;
    } else if (msg == "planned snapshot ranges" || msg == "resuming collection snapshot") {
      stage = Stage::kCopying;
    } else if (msg == "collection snapshot complete") {
      // A finished collection's indexes are built right after this record,
      // while the other collections are still copied.
      stage = Stage::kIndexes;
    } else if (msg == "snapshot complete; transitioning to streaming") {
      stage = Stage::kSwitch;
    }
  }
  return stage;
}

class CrashConvergence : public ReliabilityTest {
 protected:
  void SetUp() override {
    ReliabilityTest::SetUp();
    if (HasFatalFailure()) return;
    for (const auto& c : WorkloadCollections()) collections_.push_back(c.name);
  }

  // The options of every run: small batches and cursor batches so that a
  // snapshot lasts long enough to be killed in, and short flush periods.
  static Args Options() {
    return {"--snapshot-partition-strategy",
            "sampled",
            "--snapshot-range-samples",
            "6",
            "--snapshot-range-min-batches",
            "0",
            "--snapshot-workers-per-collection",
            "2",
            "--snapshot-write-batch-size",
            "8",
            "--source-cursor-batch-size",
            "16",
            "--checkpoint-flush-interval",
            "300ms",
            "--stream-writers",
            "4",
            "--stream-batch-max-age",
            "200ms"};
  }

  // Every insert and index build on the destination takes a little longer,
  // as through a busy proxy, so that copying and index building offer
  // windows to be killed in. Bulk writes (the stream) and the checkpoint
  // store's updates are not slowed.
  void SlowDestination() const {
    const auto st = destination_->ConfigureFailPoint(R"({"configureFailPoint": "failCommand",
        "mode": "alwaysOn", "data": {"failCommands": ["insert", "createIndexes"],
        "blockConnection": true, "blockTimeMS": 120}})");
    ASSERT_TRUE(st) << st.error().Text();
  }
  // The same for the source's aggregations (T0 and the $sample of planning).
  void SlowPlanning(bool on) const {
    const auto st = source_->ConfigureFailPoint(
        on ? R"({"configureFailPoint": "failCommand", "mode": "alwaysOn", "data":
                {"failCommands": ["aggregate"], "blockConnection": true, "blockTimeMS": 700}})"
           : R"({"configureFailPoint": "failCommand", "mode": "off"})");
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Waits until the process logs any of the texts or ends.
  static bool WaitForAny(testing::Subprocess& p, const std::vector<std::string>& texts,
                         milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      for (const std::string& t : texts) {
        if (p.WaitForStderr(t, milliseconds(20))) return true;
      }
      if (p.Ended()) return false;
    }
    return false;
  }

  struct Kill {
    Stage target;
    Stage hit;
  };

  // One process aimed at target: started, killed at a random moment of
  // that stage, its lease expired.
  Kill KillIn(Stage target, const std::string& run, std::mt19937_64& rng, int index) {
    const auto pick = [&](int lo, int hi) {
      return milliseconds(lo + static_cast<int>(rng() % static_cast<uint64_t>(hi - lo + 1)));
    };
    if (target == Stage::kPlanning) SlowPlanning(true);
    int port = 0;
    const Credentials credentials = index % 2 == 0 ? Credentials::kFlags : Credentials::kInURI;
    auto p = Start(Pipeline("run", run, Options(), credentials, &port), credentials);
    if (!p) return {target, Stage::kElsewhere};
    const std::string record = R"("msg":")";
    bool reached = false;
    switch (target) {
      case Stage::kPlanning:
        reached = WaitForAny(*p, {record + "bootstrap complete"}, seconds(60));
        if (reached) std::this_thread::sleep_for(pick(50, 600));
        break;
      case Stage::kCopying:
        reached = WaitForAny(
            *p, {record + "planned snapshot ranges", record + "resuming collection snapshot"},
            seconds(60));
        if (reached) {
          std::this_thread::sleep_for(pick(100, 900));
          Scrape(port, "/metrics");
        }
        break;
      case Stage::kIndexes:
        // Index builds take 120 ms each on the slowed destination.
        reached = WaitForAny(
            *p, {fmt::format(R"({}collection snapshot complete","run_id":"{}")", record, run)},
            seconds(120));
        if (reached) std::this_thread::sleep_for(pick(10, 100));
        break;
      case Stage::kSwitch:
        reached = WaitForAny(*p, {record + "snapshot complete; transitioning to streaming"},
                             seconds(120));
        if (reached) std::this_thread::sleep_for(pick(0, 80));
        break;
      default:
        reached = WaitForAny(*p, {record + "bootstrap complete"}, seconds(60));
        if (reached) {
          std::this_thread::sleep_for(pick(500, 3000));
          Scrape(port, "/metrics");
          Scrape(port, "/healthz");
        }
        break;
    }
    p->Signal(SIGKILL);
    const auto r = Finish(*p, fmt::format("kill {} (aimed at {})", index, Name(target)));
    if (target == Stage::kPlanning) SlowPlanning(false);
    EXPECT_TRUE(reached) << "the process never reached " << Name(target) << ":\n" << r.err;
    EXPECT_FALSE(r.exited) << "it ended by itself, status " << r.exit_code << ":\n" << r.err;
    ExpireLease(run);
    return {target, r.exited ? Stage::kElsewhere : StageOf(r.err)};
  }

  // The last run of a cycle: with the source quiet, the stream catches up;
  // then the run is interrupted and the copy compared. Returns the
  // comparison made after the process ended.
  Comparison Converge(const std::string& run) {
    int port = 0;
    auto p = Start(Pipeline("run", run, Options(), Credentials::kFlags, &port));
    if (!p) return {};
    Comparison c;
    // Equal, and still equal a moment later: nothing was in flight.
    const bool caught_up = Eventually(
        [&] {
          if (!Compare(collections_).Same()) return false;
          std::this_thread::sleep_for(seconds(2));
          c = Compare(collections_);
          return c.Same();
        },
        seconds(180));
    Scrape(port, "/metrics");
    p->Signal(SIGINT);
    const auto r = Finish(*p, "the converging run");
    EXPECT_TRUE(caught_up) << "the stream never caught up";
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1) << r.err;  // an interrupted pipeline ends with status 1
    EXPECT_EQ(LastLine(r.err), "ferrolt: context canceled");
    EXPECT_TRUE(Checkpoints("lease", run).empty()) << "the lease was not given back";
    return Compare(collections_);
  }

  std::vector<std::string> collections_;
};

template <typename Map>
std::string Pairs(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(fmt::format("{} {}", k, v));
  return fmt::format("{}", fmt::join(out, ", "));
}

TEST_F(CrashConvergence, KilledAtRandomMomentsTheRunStillConvergesByteForByte) {
  const int64_t kills_wanted = EnvInt("FERROLT_SOAK_KILLS", 5);
  const auto seed = static_cast<uint64_t>(EnvInt("FERROLT_SOAK_SEED", 15));
  const int docs = static_cast<int>(EnvInt("FERROLT_SOAK_DOCS", 320));
  std::mt19937_64 rng(seed);

  SeedWorkload(*source_, kDatabase, docs, seed);
  ASSERT_FALSE(HasFatalFailure());
  SourceWriter writer(source_->DirectURI(), kDatabase, docs, seed, milliseconds(8));
  writer.Start();

  std::map<std::string, int> hits;
  std::vector<std::string> mismatched;
  int64_t kills = 0;
  int64_t compared = 0;
  int64_t lost = 0;
  int cycle = 0;
  while (kills < kills_wanted && !HasFailure()) {
    ++cycle;
    const std::string run = fmt::format("crash-{}", cycle);
    if (cycle > 1) RestartDestination();
    SlowDestination();
    // One kill in each stage; the long form adds more kills while copying
    // and streaming, where a run spends most of its time.
    std::vector<Stage> targets = {Stage::kPlanning, Stage::kCopying};
    if (kills_wanted > 5 && rng() % 2 == 0) targets.push_back(Stage::kCopying);
    targets.insert(targets.end(), {Stage::kIndexes, Stage::kSwitch, Stage::kStreaming});
    if (kills_wanted > 5 && rng() % 2 == 0) targets.push_back(Stage::kStreaming);
    for (const Stage target : targets) {
      const Kill k = KillIn(target, run, rng, static_cast<int>(kills));
      ++kills;
      ++hits[Name(k.hit)];
      if (k.hit != k.target) {
        mismatched.push_back(fmt::format("{} (hit {})", Name(k.target), Name(k.hit)));
      }
      if (HasFailure()) break;
    }
    if (HasFailure()) break;

    writer.Pause();
    const Comparison c = Converge(run);
    compared += c.compared;
    lost += c.missing;
    EXPECT_TRUE(c.Same()) << "cycle " << cycle << ": " << c.missing << " missing, " << c.extra
                          << " extra, " << c.differing << " differing of " << c.compared
                          << "; first ones:\n  "
                          << fmt::format("{}", fmt::join(c.examples, "\n  "));
    // Unique indexes reach the destination unenforced until a cut-over.
    for (const std::string& coll : collections_) {
      auto want = Indexes(*source_, coll);
      for (auto& [name, def] : want) {
        if (def.ends_with(" unique")) def.resize(def.size() - std::string_view(" unique").size());
      }
      EXPECT_EQ(Indexes(*destination_, coll), want) << "collection " << coll;
    }
    // Nothing may have been set aside: every document and change had a
    // valid target.
    EXPECT_FALSE(std::filesystem::exists(DeadLetterFile(run)) &&
                 std::filesystem::file_size(DeadLetterFile(run)) > 0)
        << "dead letters were written";
    // The operator's views of the run print no secret either.
    Run(CheckpointCommand("status", {"--run-id", run}), "status");
    Run(CheckpointCommand("status", {"-o", "json", "--run-id", run}), "status -o json");
    // verify samples _id values, which it cannot do in the collection of
    // mixed _id kinds; the comparison above covers that one.
    for (const std::string& coll : collections_) {
      if (coll == "mixed") continue;
      const auto v = Run(Verify({"--collection", coll, "--sample-size", "100"}), "verify");
      EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
      const Json report = Json::parse(v.out, nullptr, /*allow_exceptions=*/false);
      EXPECT_EQ(report.value("Matched", -1), report.value("SampleSize", -2)) << v.out;
    }
    writer.Resume();
  }
  writer.Stop();
  EXPECT_EQ(writer.Refused(), 0) << writer.LastRefusal();

  const auto writes = writer.Counts();
  std::cout << fmt::format(
                   "crash convergence (seed {}): {} kills in {} cycles, stages hit: {}; "
                   "source writes: {}; documents compared: {}; lost: {}{}",
                   seed, kills, cycle, Pairs(hits), Pairs(writes), compared, lost,
                   mismatched.empty() ? std::string()
                                      : fmt::format("; kills that missed their stage: {}",
                                                    fmt::join(mismatched, ", ")))
            << std::endl;
  RecordProperty("kills", static_cast<int>(kills));
  RecordProperty("documents_compared", static_cast<int>(compared));
  RecordProperty("lost", static_cast<int>(lost));
  // Every stage was hit at least once.
  for (const Stage s :
       {Stage::kPlanning, Stage::kCopying, Stage::kIndexes, Stage::kSwitch, Stage::kStreaming}) {
    EXPECT_GE(hits[Name(s)], 1) << "no kill landed in " << Name(s);
  }
}

}  // namespace
}  // namespace ferrolt::reliability
