// One process per run: a second one is refused the lease, and a process
// whose lease another owner took over stops without writing any more
// progress.
#include <fmt/format.h>

#include "e2e/e2e_fixture.h"

namespace ferrolt::e2e {
namespace {

constexpr int kRangeInflight = 1;

TEST_F(SnapshotE2E, TheRunLeaseAdmitsOneProcessAndATakeOverStopsTheHolder) {
  Seed("big", Numbered(100));
  // The holder keeps retrying one document, so it is busy with a claimed
  // range for as long as the test needs.
  const Args options = Copying(5, 1);
  const std::string run = "leased";
  auto holder = StartHeld(Pipeline("snapshot", run, options), 50, "big");
  ASSERT_NE(holder, nullptr);

  const auto second = Run(Pipeline("snapshot", run, options));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(LastLine(second.err),
            "ferrolt: acquire lease: another ferrolt process holds the run lease");
  EXPECT_TRUE(LogRecords(second.err, "bootstrap complete").empty());

  // The claimed range is stored as in flight; nothing changes it from here on
  // while the holder keeps retrying.
  ASSERT_TRUE(Eventually(
      [&] {
        const auto ranges = Ranges(run, "big");
        return std::any_of(ranges.begin(), ranges.end(),
                           [](const Json& r) { return r.at("state") == kRangeInflight; });
      },
      seconds(10)));
  const auto before = Ranges(run, "big");

  const auto in_ten_minutes = std::chrono::duration_cast<milliseconds>(
      (std::chrono::system_clock::now() + std::chrono::minutes(10)).time_since_epoch());
  UpdateCheckpoint(fmt::format(R"({{"_id": "lease::{}"}})", run),
                   fmt::format(R"({{"$set": {{"owner": "elsewhere:4242",
                                 "token": "0123456789abcdef0123456789abcdef",
                                 "expires_at": {{"$date": {{"$numberLong": "{}"}}}}}}}})",
                               in_ten_minutes.count()));
  const auto taken = std::chrono::steady_clock::now();

  // Noticed at the next renewal, which comes every 15 s.
  ASSERT_TRUE(holder->WaitForStderr("run lease lost to another process; aborting", seconds(30)));
  EXPECT_LE(std::chrono::steady_clock::now() - taken, seconds(15) + seconds(5));
  const auto r = Finish(*holder);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err),
            "ferrolt: another ferrolt process holds the run lease: aborted because another "
            "process took over the run");
  const auto lost = LogRecords(r.err, "run lease lost to another process; aborting");
  ASSERT_EQ(lost.size(), 1U);
  EXPECT_EQ(lost[0].at("level"), "ERROR");
  EXPECT_EQ(lost[0].at("run_id"), run);

  // Nothing was flushed after the take-over: the claimed range is still in
  // flight, not failed.
  EXPECT_EQ(Ranges(run, "big"), before);
  const auto lease = Checkpoints("lease", run);
  ASSERT_EQ(lease.size(), 1U) << "the new holder's lease was removed";
  EXPECT_EQ(lease[0].at("owner"), "elsewhere:4242");
  EXPECT_EQ(lease[0].at("token"), "0123456789abcdef0123456789abcdef");
}

}  // namespace
}  // namespace ferrolt::e2e
