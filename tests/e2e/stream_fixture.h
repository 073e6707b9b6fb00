// The fixture of end-to-end tests of a streaming run: pipelines with small,
// quick batches, waits that end as soon as the process does, the checks of
// an interrupted run, and the metrics endpoint.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/source_writer.h"

namespace ferrolt::e2e {

inline constexpr auto kCatchUp = seconds(60);

class StreamE2E : public SnapshotE2E {
 protected:
  // ferrolt <command> for run with small batches handed off quickly, so that
  // a few hundred changes cross many batches and writers, and a checkpoint
  // that follows closely; run also copies in small batches. extra comes last.
  Args Streaming(const std::string& command, const std::string& run, int writers = 4,
                 int batch = 16, const std::string& max_age = "100ms",
                 const Args& extra = {}) const {
    Args args = {"--stream-writers",
                 std::to_string(writers),
                 "--stream-batch-size",
                 std::to_string(batch),
                 "--stream-batch-max-age",
                 max_age,
                 "--checkpoint-flush-interval",
                 "100ms"};
    if (command == "run") args.insert(args.end(), {"--snapshot-write-batch-size", "16"});
    args.insert(args.end(), extra.begin(), extra.end());
    return Pipeline(command, run, args);
  }

  // Starts a pipeline and returns once it streams: after the copy for run,
  // after the bootstrap for stream. Null (and a test failure) when it does
  // not get there.
  std::unique_ptr<testing::Subprocess> StartStreaming(const Args& args) const {
    auto p = Start(args);
    if (!p) return nullptr;
    const char* until = args.front() == "run"
                            ? "\"msg\":\"snapshot complete; transitioning to streaming\""
                            : "\"msg\":\"bootstrap complete\"";
    if (!p->WaitForStderr(until, seconds(60))) {
      ADD_FAILURE() << "ferrolt " << args.front() << " did not start streaming:\n"
                    << p->Wait(seconds(1)).err;
      return nullptr;
    }
    return p;
  }

  // Waits until cond holds, as Eventually does, while p runs: a process that
  // has ended (failed, or exited) fails the test at once with what it said,
  // instead of leaving the wait to run out its time.
  bool WhileRunning(testing::Subprocess& p, const std::function<bool()>& cond,
                    milliseconds deadline) const {
    bool ended = false;
    const bool met = Eventually(
        [&] {
          ended = p.Ended();
          return ended || cond();
        },
        deadline);
    if (!ended) return met;
    const auto r = p.Wait(seconds(1));
    ADD_FAILURE() << "ferrolt ended while the test waited for it (status " << r.exit_code
                  << ", signal " << r.signal << "): " << LastLine(r.err);
    return false;
  }

  // Waits until the run that p drives has stored a position after every
  // change of the source; fails the test when it does not within kCatchUp
  // or p ends first.
  void WaitCaughtUp(const std::string& run, testing::Subprocess& p) const {
    if (WhileRunning(
            p, [&] { return CaughtUp(run); }, kCatchUp))
      return;
    if (p.Ended()) FAIL() << "the run ended before it caught up";
    const std::string token = StreamToken(run);
    if (token.empty()) FAIL() << "the run stores no stream token";
    FAIL() << "the stored position stays behind " << ChangesAfter(token).size() << " changes";
  }

  // Interrupts a streaming process and checks that it ended as interrupted
  // runs end: status 1, the cancellation printed once, the lease given back.
  void Interrupt(testing::Subprocess& p, const std::string& run) const {
    p.Signal(SIGINT);
    const auto r = Finish(p);
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(LastLine(r.err), "ferrolt: context canceled");
    EXPECT_EQ(Count(r.err, "ferrolt: "), 1U) << r.err;
    EXPECT_TRUE(Checkpoints("lease", run).empty());
    // A clean shutdown says nothing that could alarm an operator.
    EXPECT_EQ(Count(r.err, "endSessions"), 0U) << r.err;
  }

  std::optional<double> Metric(std::string_view series) const {
    const auto body = Scrape("/metrics");
    if (!body) return std::nullopt;
    return SeriesValue(*body, series);
  }

  std::unique_ptr<SourceWriter> Writer(std::vector<std::string> collections, int keys,
                                       uint32_t seed) const {
    return std::make_unique<SourceWriter>(source_->DirectURI(), kDatabase, std::move(collections),
                                          keys, seed);
  }

  // The $changeStream stage of every change stream the source was asked to
  // open since its command log was last cleared.
  std::vector<Json> OpenedStreams() const {
    std::vector<Json> out;
    for (const auto& cmd : source_->ReceivedCommands("aggregate")) {
      const Json body = Json::parse(cmd.Json());
      const Json& first = body.at("pipeline").at(0);
      if (first.contains("$changeStream")) out.push_back(first.at("$changeStream"));
    }
    return out;
  }
};

}  // namespace ferrolt::e2e
