// The built binary against peers that fail in the ways real ones do, during
// the snapshot and during the stream: retryable server errors, dropped
// connections, stalls past the call's bound, write-concern errors and
// documents refused for good, on every kind of call ferrolt makes. Each run
// either converges on its own, or stops with an error that names what failed
// and converges when started again. Nothing is lost: every document arrives
// byte for byte, and a refused one is dead-lettered exactly once.
#include <fmt/format.h>
#include <signal.h>

#include <set>

#include "faults/fault_fixture.h"

namespace ferrolt::faults {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

enum class Phase { kSnapshot, kStream };
enum class Peer { kSource, kDestination };
enum class Outcome { kConverges, kFailsThenConverges };

struct FaultCase {
  std::string name;
  Phase phase;
  Peer peer;
  std::string failpoint;  // a configureFailPoint command
  Outcome outcome;
  // For kFailsThenConverges: text the error line holds.
  std::string error_has;
  // URI option for every connection (a socket bound shorter than a stall).
  std::string uri_option;
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

constexpr char kItems[] = "items";
constexpr char kOther[] = "other";
constexpr int kItemCount = 40;
constexpr int kOtherCount = 25;

// failCommand on the given commands for the next `times` of them.
std::string FailCommand(std::string_view commands, std::string_view data, int times = 2) {
  return fmt::format(
      R"({{"configureFailPoint": "failCommand", "mode": {{"times": {}}},
          "data": {{"failCommands": {}, {}}}}})",
      times, commands, data);
}

std::string Retryable(int code) {
  return fmt::format(R"("errorCode": {}, "errorLabels": ["RetryableWriteError"])", code);
}

constexpr char kClose[] = R"("closeConnection": true)";
// Longer than the socket bound the stall cases give every connection.
constexpr char kStall[] = R"("blockConnection": true, "blockTimeMS": 5000)";
constexpr char kSocketBound[] = "socketTimeoutMS=3000";
constexpr char kConcernError[] =
    R"("writeConcernError": {"code": 64, "codeName": "WriteConcernFailed",
        "errmsg": "waiting for replication timed out"})";

std::string Ns(std::string_view coll) { return fmt::format(R"("namespace": "shop.{}")", coll); }
std::string And(std::string_view a, std::string_view b) { return fmt::format("{}, {}", a, b); }

const std::string kCheckpointNs = Ns("ferrolt_checkpoints");

constexpr Outcome ok = Outcome::kConverges;
constexpr Outcome fails = Outcome::kFailsThenConverges;

// The cases of one phase, named after it.
struct Cases {
  Phase phase;
  std::vector<FaultCase> out;

  void operator()(const std::string& name, Peer peer, std::string fp, Outcome outcome,
                  std::string error_has = "", std::string uri_option = "") {
    out.push_back({(phase == Phase::kSnapshot ? "Snapshot_" : "Stream_") + name, phase, peer,
                   std::move(fp), outcome, std::move(error_has), std::move(uri_option)});
  }
};

std::vector<FaultCase> SnapshotCases() {
  Cases add{Phase::kSnapshot, {}};
  // Bulk inserts into the destination: the batch falls back to retries of
  // single documents.
  for (int code : {91, 189, 11600, 10107}) {
    add(fmt::format("Insert{}", code), Peer::kDestination,
        FailCommand(R"(["insert"])", And(Retryable(code), Ns(kItems))), ok);
  }
  add("InsertClosed", Peer::kDestination, FailCommand(R"(["insert"])", And(kClose, Ns(kItems))),
      ok);
  add("InsertStalled", Peer::kDestination, FailCommand(R"(["insert"])", And(kStall, Ns(kItems)), 1),
      ok, "", kSocketBound);
  add("InsertConcern", Peer::kDestination,
      FailCommand(R"(["insert"])", And(kConcernError, Ns(kItems))), ok);
  // Range reads from the source. Before items (more than one write batch)
  // is planned, one find looks whether it can be read at once; a failed
  // look is left to the range read. Four failures reach that read: two
  // for the look and two for the read, each tried again once by the client.
  add("Find91", Peer::kSource, FailCommand(R"(["find"])", And(R"("errorCode": 91)", Ns(kItems)), 4),
      fails, "ferrolt: snapshot collection items: read range: ");
  add("FindClosed", Peer::kSource, FailCommand(R"(["find"])", And(kClose, Ns(kItems)), 4), fails,
      "ferrolt: snapshot collection items: read range: ");
  // The client retries a read once by itself, which covers one stall.
  add("FindStalled", Peer::kSource, FailCommand(R"(["find"])", And(kStall, Ns(kItems)), 1), ok, "",
      kSocketBound);
  // Collections are copied side by side: the fault picks the one it names.
  add("GetMore91", Peer::kSource,
      FailCommand(R"(["getMore"])", And(R"("errorCode": 91)", Ns(kItems)), 1), fails,
      "ferrolt: snapshot collection items: read range: ");
  add("GetMoreClosed", Peer::kSource, FailCommand(R"(["getMore"])", And(kClose, Ns(kItems)), 1),
      fails, "ferrolt: snapshot collection items: read range: ");
  add("GetMoreStalled", Peer::kSource, FailCommand(R"(["getMore"])", And(kStall, Ns(kItems)), 1),
      fails, "ferrolt: snapshot collection items: read range: ", kSocketBound);
  // The checkpoint collection: the run document is written first, then read.
  add("CheckpointWrite91", Peer::kDestination,
      FailCommand(R"(["update"])", And(R"("errorCode": 91)", kCheckpointNs), 1), fails,
      "ferrolt: create run: ");
  add("CheckpointWriteClosed", Peer::kDestination,
      FailCommand(R"(["update"])", And(kClose, kCheckpointNs), 1), fails, "ferrolt: create run: ");
  add("CheckpointRead91", Peer::kDestination,
      FailCommand(R"(["find"])", And(R"("errorCode": 91)", kCheckpointNs)), fails,
      "ferrolt: load checkpoint: ");
  add("CheckpointReadClosed", Peer::kDestination,
      FailCommand(R"(["find"])", And(kClose, kCheckpointNs)), fails, "ferrolt: load checkpoint: ");
  return add.out;
}

std::vector<FaultCase> StreamCases() {
  Cases add{Phase::kStream, {}};
  // Client bulkWrite of upserts and deletes into the destination.
  for (int code : {91, 189, 11600, 10107}) {
    add(fmt::format("BulkWrite{}", code), Peer::kDestination,
        FailCommand(R"(["bulkWrite"])", Retryable(code)), ok);
  }
  add("BulkWriteClosed", Peer::kDestination, FailCommand(R"(["bulkWrite"])", kClose), ok);
  add("BulkWriteStalled", Peer::kDestination, FailCommand(R"(["bulkWrite"])", kStall, 1), ok, "",
      kSocketBound);
  add("BulkWriteConcern", Peer::kDestination, FailCommand(R"(["bulkWrite"])", kConcernError), ok);
  // The change stream's aggregate, which opens it: the client retries it
  // once by itself; a second failure is the run's error.
  add("Aggregate91", Peer::kSource, FailCommand(R"(["aggregate"])", R"("errorCode": 91)", 1), ok);
  add("AggregateClosed", Peer::kSource, FailCommand(R"(["aggregate"])", kClose, 1), ok);
  add("Aggregate91Twice", Peer::kSource, FailCommand(R"(["aggregate"])", R"("errorCode": 91)"),
      fails, "ferrolt: Failing command via 'failCommand' failpoint");
  // The change stream's getMore: the server labels 91 resumable and the
  // client resumes; without the label it is the run's error.
  add("GetMore91", Peer::kSource, FailCommand(R"(["getMore"])", R"("errorCode": 91)", 1), ok);
  add("GetMore91Unlabelled", Peer::kSource,
      FailCommand(R"(["getMore"])", R"("errorCode": 91, "errorLabels": [])", 1), fails,
      "ferrolt: Failing command via 'failCommand' failpoint");
  add("GetMoreClosed", Peer::kSource, FailCommand(R"(["getMore"])", kClose, 1), ok);
  add("GetMoreStalled", Peer::kSource, FailCommand(R"(["getMore"])", kStall, 1), ok, "",
      kSocketBound);
  // The checkpoint collection: the lease is taken first, the run read before.
  add("CheckpointWrite91", Peer::kDestination,
      FailCommand(R"(["update"])", And(R"("errorCode": 91)", kCheckpointNs), 1), fails,
      "ferrolt: acquire lease: ");
  add("CheckpointRead91", Peer::kDestination,
      FailCommand(R"(["find"])", And(R"("errorCode": 91)", kCheckpointNs)), fails,
      "ferrolt: load checkpoint: ");
  return add.out;
}

// Two collections on the source and the runs over them.
class FaultRuns : public FaultE2E {
 protected:
  void SetUp() override {
    FaultE2E::SetUp();
    if (HasFatalFailure()) return;
    Seed(kItems, e2e::Numbered(kItemCount));
    Seed(kOther, e2e::Numbered(kOtherCount));
  }

  Args Options(Phase phase, const std::string& uri_option = "") const {
    // One range per collection read in several batches, so that both find
    // and getMore carry documents; small write batches; frequent flushes.
    Args extra = {"--source-cursor-batch-size", "10", "--checkpoint-flush-interval", "100ms"};
    if (phase == Phase::kSnapshot) {
      extra.insert(extra.end(),
                   {"--snapshot-partition-strategy", "single", "--snapshot-write-batch-size", "8"});
    } else {
      extra.insert(extra.end(), {"--stream-batch-max-age", "50ms"});
    }
    Args args = Pipeline(phase == Phase::kSnapshot ? "snapshot" : "stream", kRun, extra);
    return uri_option.empty() ? args : WithURIOption(std::move(args), uri_option);
  }

  devserver::Server& PeerOf(const FaultCase& c) const {
    return c.peer == Peer::kSource ? *source_ : *destination_;
  }

  // Inserts, updates and deletes on the source after the snapshot.
  void ChangeSource() const {
    std::string docs;
    for (int i = 100; i < 110; ++i) {
      docs += fmt::format(R"({}{{"_id": {}, "v": "new {}"}})", docs.empty() ? "" : ",", i, i);
    }
    SourceCommand(fmt::format(R"({{"insert": "items", "documents": [{}]}})", docs));
    SourceCommand(R"({"update": "items", "updates": [
        {"q": {"_id": {"$lte": 5}}, "u": {"$set": {"v": "changed"}}, "multi": true}]})");
    SourceCommand(R"({"delete": "items", "deletes": [{"q": {"_id": {"$in": [6, 7, 8]}},
        "limit": 0}]})");
    SourceCommand(R"({"insert": "other", "documents": [{"_id": 200}, {"_id": 201}]})");
    SourceCommand(R"({"delete": "other", "deletes": [{"q": {"_id": 0}, "limit": 1}]})");
  }

  bool Converged() const { return Matches(kItems) && Matches(kOther); }

  // A stream process that has caught up is interrupted, as an operator ends
  // one; it then stops with its cancellation.
  testing::ProcessResult StopStream(testing::Subprocess& p) const {
    // Interrupted once it handles signals, which it does before bootstrap.
    if (!p.WaitForStderr("\"msg\":\"bootstrap complete\"", seconds(60))) {
      ADD_FAILURE() << "the stream never started";
    }
    const bool caught_up =
        e2e::Eventually([&] { return p.Ended() || Converged(); }, seconds(60)) && !p.Ended();
    p.Signal(SIGINT);
    const auto r = Finish(p);
    EXPECT_TRUE(caught_up) << "the stream never caught up:\n" << r.err;
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(e2e::Count(r.err, "ferrolt: "), 1U) << r.err;
    return r;
  }

  // The snapshot, with no fault, for the stream cases to start from.
  void Snapshot() const {
    const auto r = Run(Options(Phase::kSnapshot));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // After a snapshot with no fault, a stream process that has bootstrapped;
  // null (and a test failure) when it does not get there.
  std::unique_ptr<testing::Subprocess> StreamAfterSnapshot() const {
    Snapshot();
    auto p = Start(Options(Phase::kStream));
    if (p && !p->WaitForStderr("\"msg\":\"bootstrap complete\"", seconds(60))) {
      ADD_FAILURE() << "the stream never bootstrapped:\n" << p->Wait(seconds(1)).err;
      return nullptr;
    }
    return p;
  }

  // A process that ends by itself with error_has at the start of its only
  // error line.
  void ExpectFails(testing::Subprocess& p, std::string_view error_has) const {
    const auto r = Finish(p, seconds(60));
    ExpectFailed(r, error_has);
  }
  static void ExpectFailed(const testing::ProcessResult& r, std::string_view error_has) {
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(e2e::Count(r.err, "ferrolt: "), 1U) << r.err;
    // The error line may go on over several lines (joined errors).
    const size_t line = r.err.rfind("ferrolt: ");
    EXPECT_TRUE(line != std::string::npos && (line == 0 || r.err[line - 1] == '\n') &&
                std::string_view(r.err).substr(line).starts_with(error_has))
        << r.err;
  }

  // Ranges of items: (MinKey, 0), [0, 10), [10, 20), [20, 30), [30, 39),
  // [39, MaxKey), copied one after another by one worker.
  static Args RangedOneWorker() {
    Args args = Copying(4, 1);
    args.insert(args.end(), {"--checkpoint-flush-interval", "50ms"});
    return args;
  }

  static constexpr char kRun[] = "faulted";
};

class FaultMatrix : public FaultRuns, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultMatrix, ConvergesOrFailsCleanlyAndConvergesOnRestart) {
  const FaultCase& c = GetParam();
  if (c.phase == Phase::kStream) {
    Snapshot();
    if (HasFatalFailure()) return;
    ChangeSource();
  }
  FailPoint(PeerOf(c), c.failpoint);

  if (c.phase == Phase::kSnapshot) {
    auto r = Run(Options(c.phase, c.uri_option));
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    if (c.outcome == Outcome::kFailsThenConverges) {
      ExpectFailed(r, c.error_has);
      ClearFaults();
      r = Run(Options(c.phase, c.uri_option));
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Checkpoints("ckpt", kRun).at(0).at("phase"), "streaming");
  } else {
    auto p = Start(Options(c.phase, c.uri_option));
    ASSERT_NE(p, nullptr);
    if (c.outcome == Outcome::kFailsThenConverges) {
      ExpectFails(*p, c.error_has);
      ClearFaults();
      p = Start(Options(c.phase, c.uri_option));
      ASSERT_NE(p, nullptr);
    }
    StopStream(*p);
  }
  ExpectConverged(kItems);
  ExpectConverged(kOther);
  EXPECT_TRUE(DeadLetters(kRun).empty()) << "nothing was refused for good";
  EXPECT_TRUE(Checkpoints("lease", kRun).empty()) << "the lease outlived the run";
}

std::string CaseName(const ::testing::TestParamInfo<FaultCase>& p) { return p.param.name; }

INSTANTIATE_TEST_SUITE_P(Snapshot, FaultMatrix, ::testing::ValuesIn(SnapshotCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Stream, FaultMatrix, ::testing::ValuesIn(StreamCases()), CaseName);

// Documents the destination refuses for good, with each code that makes a
// write error permanent: dead-lettered once each, everything else arrives.
struct RefusalCase {
  Phase phase;
  int code;
};

std::ostream& operator<<(std::ostream& os, const RefusalCase& c) {
  return os << (c.phase == Phase::kSnapshot ? "snapshot " : "stream ") << c.code;
}

class Refusals : public FaultRuns, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  static std::string Key(int id) { return fmt::format(R"({{"_id": {{"$numberInt":"{}"}}}})", id); }
};

TEST_P(Refusals, AreDeadLetteredOnceAndEverythingElseArrives) {
  const RefusalCase& c = GetParam();
  const std::string errmsg = fmt::format("refused for good with code {}", c.code);
  // The snapshot inserts 3 and 17; the stream inserts 101, updates 2 and
  // deletes 7.
  const std::vector<int> refused =
      c.phase == Phase::kSnapshot ? std::vector<int>{3, 17} : std::vector<int>{2, 7, 101};
  if (c.phase == Phase::kStream) {
    Snapshot();
    if (HasFatalFailure()) return;
    ChangeSource();
  }
  std::string ids;
  for (int id : refused)
    ids += fmt::format(R"({}{{"$numberInt": "{}"}})", ids.empty() ? "" : ",", id);
  FailPoint(*destination_, fmt::format(R"({{"configureFailPoint": "failDocumentWrite",
      "mode": "alwaysOn", "data": {{"filter": {{"_id": {{"$in": [{}]}}}}, "errorCode": {},
      "errmsg": "{}", "namespace": "shop.items",
      "operations": ["insert", "update", "delete"]}}}})",
                                       ids, c.code, errmsg));

  std::set<Json> skipped;
  for (int id : refused) skipped.insert(id);
  if (c.phase == Phase::kSnapshot) {
    const auto r = Run(Options(c.phase));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  } else {
    auto p = Start(Options(c.phase));
    ASSERT_NE(p, nullptr);
    const bool recorded = e2e::Eventually(
        [&] {
          return p->Ended() || (Matches(kItems, skipped) && Matches(kOther) &&
                                DeadLetters(kRun).size() >= refused.size());
        },
        seconds(60));
    p->Signal(SIGINT);
    const auto r = Finish(*p);
    EXPECT_TRUE(recorded) << r.err;
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 1) << r.err;
  }

  ExpectConverged(kItems, skipped);
  ExpectConverged(kOther);
  std::map<std::string, int> want;
  for (int id : refused) want[Key(id)] = 1;
  EXPECT_EQ(DeadLetterKeys(kRun), want);
  for (const Json& e : DeadLetters(kRun)) {
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e.at("Error"), errmsg);
    EXPECT_EQ(e.at("Collection"), kItems);
    EXPECT_EQ(e.at("Phase"), c.phase == Phase::kSnapshot ? 1 : 2);
    EXPECT_EQ(e.at("Attempts"), 1);
  }
}

std::vector<RefusalCase> RefusalCases() {
  std::vector<RefusalCase> out;
  for (Phase phase : {Phase::kSnapshot, Phase::kStream}) {
    for (int code : {2, 10334, 53, 66}) out.push_back({phase, code});
  }
  return out;
}

std::string RefusalName(const ::testing::TestParamInfo<RefusalCase>& p) {
  return fmt::format("{}{}", p.param.phase == Phase::kSnapshot ? "Snapshot" : "Stream",
                     p.param.code);
}

INSTANTIATE_TEST_SUITE_P(Codes, Refusals, ::testing::ValuesIn(RefusalCases()), RefusalName);

// The checkpoint collection refuses writes in the middle of a run.
constexpr char kCheckpointWritesFail[] =
    R"({"configureFailPoint": "failCommand", "mode": "alwaysOn", "data": {"failCommands":
        ["update"], "errorCode": 91, "namespace": "shop.ferrolt_checkpoints"}})";
constexpr char kUnusable[] = "checkpoint store unusable after 5 consecutive flush failures: ";

std::string HeldBack(std::string_view ids) {
  return fmt::format(R"({{"configureFailPoint": "failDocumentWrite", "mode": "alwaysOn",
      "data": {{"filter": {{"_id": {{"$in": [{}]}}}}, "errorCode": 91,
      "errmsg": "held back by the fault test", "namespace": "shop.items",
      "operations": ["insert"]}}}})",
                     ids);
}

TEST_F(FaultRuns, FiveFailedFlushesStopTheSnapshotAndARestartConverges) {
  // The worker is held inside range 1 until the checkpoint refuses writes,
  // then inside range 3 until five flushes of the done ranges have failed.
  FailPoint(*destination_, HeldBack("5, 25"));
  auto p = Start(Pipeline("snapshot", kRun, RangedOneWorker()));
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->WaitForStderr("\"msg\":\"retry in progress\"", seconds(60)))
      << p->Wait(seconds(1)).err;
  FailPoint(*destination_, kCheckpointWritesFail);
  FailPoint(*destination_, HeldBack("25"));
  ASSERT_TRUE(p->WaitForStderr("\"consecutive\":5", seconds(60))) << p->Wait(seconds(1)).err;
  FailPoint(*destination_, R"({"configureFailPoint": "failDocumentWrite", "mode": "off"})");
  const auto r = Finish(*p, seconds(60));
  ExpectFailed(r, std::string("ferrolt: snapshot collection items: ") + kUnusable);
  EXPECT_GE(e2e::LogRecords(r.err, "checkpoint flush failed").size(), 5U) << r.err;
  EXPECT_EQ(Checkpoints("ckpt", kRun).at(0).at("phase"), "snapshotting");

  ClearFaults();
  const auto again = Run(Pipeline("snapshot", kRun, RangedOneWorker()));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Checkpoints("ckpt", kRun).at(0).at("phase"), "streaming");
  ExpectConverged(kItems);
  ExpectConverged(kOther);
  EXPECT_TRUE(DeadLetters(kRun).empty());
}

TEST_F(FaultRuns, FiveFailedFlushesStopTheStreamAndARestartConverges) {
  auto p = StreamAfterSnapshot();
  ASSERT_NE(p, nullptr);
  FailPoint(*destination_, kCheckpointWritesFail);
  ChangeSource();
  ExpectFails(*p, std::string("ferrolt: ") + kUnusable);

  ClearFaults();
  // Changes made while the stream is down arrive after the restart too.
  SourceCommand(R"({"insert": "other", "documents": [{"_id": 300}, {"_id": 301}]})");
  p = Start(Options(Phase::kStream));
  ASSERT_NE(p, nullptr);
  StopStream(*p);
  ExpectConverged(kItems);
  ExpectConverged(kOther);
  EXPECT_TRUE(Checkpoints("lease", kRun).empty());
}

// Fewer than five failures in a row are only logged: the run goes on and
// the progress is written by a later flush.
TEST_F(FaultRuns, AFewFailedFlushesAreRetriedByTheNextFlush) {
  auto p = StreamAfterSnapshot();
  ASSERT_NE(p, nullptr);
  FailPoint(*destination_, R"({"configureFailPoint": "failCommand", "mode": {"times": 4},
      "data": {"failCommands": ["update"], "errorCode": 91,
               "namespace": "shop.ferrolt_checkpoints"}})");
  ChangeSource();
  ASSERT_TRUE(p->WaitForStderr("\"consecutive\":4", seconds(60))) << p->Wait(seconds(1)).err;
  const auto r = StopStream(*p);
  EXPECT_EQ(e2e::Count(r.err, kUnusable), 0U) << r.err;
  EXPECT_EQ(e2e::LogRecords(r.err, "checkpoint flush failed").size(), 4U) << r.err;
  EXPECT_EQ(e2e::Count(r.err, "final checkpoint flush failed"), 0U) << r.err;
  EXPECT_FALSE(Checkpoints("ckpt", kRun).at(0).at("stream_token").is_null());
  ExpectConverged(kItems);
  ExpectConverged(kOther);
}

}  // namespace
}  // namespace ferrolt::faults
