// Runs that may not go on are refused with their exact messages, and the
// refusal leaves the run as it was.
#include <fmt/format.h>

#include "e2e/e2e_fixture.h"

namespace ferrolt::e2e {
namespace {

// One refused command. prepare and args are callables, so the loop runs prepare first and only
// then builds the command line, which takes a fresh metrics port for that run.
struct GateCase {
  std::string name;
  std::function<void()> prepare;
  std::function<Args()> args;
  std::string want;
  bool lease_untouched;  // refused before the lease is taken
};

// All the cases share one run that has already been copied, so their order counts: the last one
// marks it failed, and after that the first would no longer be told "got streaming".
TEST_F(SnapshotE2E, PhaseGatesAndBootstrapChecksRefuseWithTheirMessages) {
  Seed("c", {R"({"_id": 1, "v": "a"})", R"({"_id": 2, "v": "b"})", R"({"_id": 3, "v": "c"})"});
  const std::string run = "gated";
  const auto copied = Run(Pipeline("snapshot", run));
  ASSERT_EQ(copied.exit_code, 0) << copied.err;

  // The set name is what the check compares: the fixture's source answers as rs0, this one as rs1.
  const auto other_source = StartServer("rs1");
  ASSERT_NE(other_source, nullptr);
  const std::vector<GateCase> cases = {
      {"snapshot on a streaming run", [] {}, [&] { return Pipeline("snapshot", run); },
       "snapshot requires phase idle or snapshotting, got streaming", false},
      {"another source cluster", [] {}, [&] { return Pipeline(*other_source, "snapshot", run); },
       "checkpoint refers to a different source cluster: checkpoint=rs0 source=rs1", true},
      {"run on a failed run",
       [&] {
         UpdateCheckpoint(
             fmt::format(R"({{"_id": "ckpt::{}"}})", run),
             R"({"$set": {"phase": "failed", "failure_reason": "marked by the e2e test"}})");
       },
       [&] { return Pipeline("run", run); },
       "run gated is in failed state; use `ferrolt reset` to clear", false},
  };
  for (const GateCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.prepare();
    // Read after prepare, so that the case's own update is not taken for a change made by the
    // refusal.
    const auto before = Checkpoints("ckpt", run);
    destination_->ClearReceivedCommands();
    const auto r = Run(tc.args());
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(LastLine(r.err), "ferrolt: " + tc.want);
    // The last line alone would not show an error printed twice.
    EXPECT_EQ(Count(r.err, "ferrolt: "), 1U) << r.err;
    EXPECT_EQ(Checkpoints("ckpt", run), before) << "the refusal changed the run document";
    EXPECT_TRUE(Checkpoints("lease", run).empty());
    size_t lease_commands = 0;
    for (const auto& cmd : destination_->ReceivedCommands()) {
      if (cmd.Json().find(fmt::format("lease::{}", run)) != std::string::npos) ++lease_commands;
    }
    // The cluster check has to come before the lease, so no command may name the lease document.
    if (tc.lease_untouched) {
      EXPECT_EQ(lease_commands, 0U) << "the lease was touched";
    } else {
      // Taken and given back.
      EXPECT_GE(lease_commands, 2U);
    }
  }
}

}  // namespace
}  // namespace ferrolt::e2e
