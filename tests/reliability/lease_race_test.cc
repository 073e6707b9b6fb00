// Lease exclusion under racing: three ferrolt processes start on one run id
// at the same moment, round after round. The run lease must admit exactly
// one of them, whether the lease is absent (its last holder gave it back),
// expired (its last holder was killed and the expiry forced through the dev
// server), or still held by a live process (then none of the three may
// have it). A holder is a process that logged "bootstrap complete"; the
// store's lease document must name it, and no two holders' spans (from
// that record to the process's end) may overlap.
//
// FERROLT_SOAK_LEASE_ROUNDS sets the number of rounds (scripts/soak).
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "reliability/reliability_fixture.h"
#include "reliability/workload.h"

namespace ferrolt::reliability {
namespace {

constexpr char kRefused[] = "ferrolt: acquire lease: another ferrolt process holds the run lease";

struct Span {
  std::string who;
  std::string from;  // the holder's "bootstrap complete" time (RFC 3339, UTC)
  std::chrono::system_clock::time_point until;
};

class LeaseRace : public ReliabilityTest {
 protected:
  static std::string Host() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
  }

  // Time of the holder's record as a system-clock instant.
  static std::chrono::system_clock::time_point Parse(const std::string& rfc3339) {
    std::tm tm{};
    const char* rest = ::strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    auto t = std::chrono::system_clock::from_time_t(::timegm(&tm));
    if (rest != nullptr && *rest == '.') {
      std::string frac;
      for (++rest; *rest >= '0' && *rest <= '9'; ++rest) frac += *rest;
      frac = (frac + "000000000").substr(0, 9);
      t += std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(std::stoll(frac)));
    }
    return t;
  }
};

TEST_F(LeaseRace, ThreeProcessesOnOneRunNeverHoldTheLeaseTogether) {
  const int64_t rounds = EnvInt("FERROLT_SOAK_LEASE_ROUNDS", 6);
  SeedWorkload(*source_, kDatabase, 20, 15);
  ASSERT_FALSE(HasFatalFailure());
  const std::string run = "race";
  const std::string host = Host();
  const Args options = {"--snapshot-write-batch-size", "8", "--checkpoint-flush-interval", "200ms"};

  std::vector<Span> spans;
  int64_t double_holders = 0;
  int64_t refused = 0;
  std::map<std::string, int> kinds;
  std::unique_ptr<testing::Subprocess> holder;
  std::string holder_name;
  for (int64_t round = 0; round < rounds && !HasFailure(); ++round) {
    // How the lease stands when the three start: given back, expired under
    // a killed holder, or held by a live one.
    const char* kind = round == 0 ? "absent" : std::array{"absent", "expired", "held"}[round % 3];
    ++kinds[kind];
    SCOPED_TRACE(fmt::format("round {} (lease {})", round, kind));
    std::vector<std::unique_ptr<testing::Subprocess>> racers;
    for (int i = 0; i < 3; ++i) {
      const Credentials credentials =
          (round + i) % 2 == 0 ? Credentials::kFlags : Credentials::kInURI;
      racers.push_back(Start(Pipeline("run", run, options, credentials), credentials));
      ASSERT_NE(racers.back(), nullptr);
    }
    // Each racer either ends (refused) or becomes a holder.
    std::vector<size_t> holders;
    for (size_t i = 0; i < racers.size(); ++i) {
      const bool up = Eventually(
          [&] {
            return racers[i]->WaitForStderr(R"("msg":"bootstrap complete")", milliseconds(10)) ||
                   racers[i]->Ended();
          },
          seconds(60));
      ASSERT_TRUE(up) << "racer " << i << " neither held nor ended";
      if (!racers[i]->Ended()) holders.push_back(i);
    }
    for (size_t i = 0; i < racers.size(); ++i) {
      if (std::find(holders.begin(), holders.end(), i) != holders.end()) continue;
      const auto r = Finish(*racers[i], fmt::format("round {} racer {}", round, i));
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(LastLine(r.err), kRefused) << r.err;
      EXPECT_TRUE(LogRecords(r.err, "bootstrap complete").empty()) << r.err;
      ++refused;
    }
    const size_t expected = std::string_view(kind) == "held" ? 0 : 1;
    if (holders.size() > 1) double_holders += static_cast<int64_t>(holders.size() - 1);
    EXPECT_EQ(holders.size(), expected);

    // The store names the holder: the live one from before, or the new one.
    const auto lease = Checkpoints("lease", run);
    ASSERT_EQ(lease.size(), 1U);
    if (holders.size() == 1) {
      holder_name = fmt::format("round {} racer {}", round, holders[0]);
      holder = std::move(racers[holders[0]]);
    }
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(lease[0].at("owner"), fmt::format("{}:{}", host, holder->pid()));

    // Let the holder do some work, then end it for the next round: killed
    // (its lease expires by force), interrupted (it gives the lease back),
    // or kept alive so that the next three meet a held lease.
    const char* next = std::array{"absent", "expired", "held"}[(round + 1) % 3];
    if (std::string_view(next) == "held") continue;
    const bool kill = std::string_view(next) == "expired";
    holder->Signal(kill ? SIGKILL : SIGINT);
    const auto r = Finish(*holder, holder_name);
    const auto ended = std::chrono::system_clock::now();
    const auto held = LogRecords(r.err, "bootstrap complete");
    ASSERT_EQ(held.size(), 1U) << r.err;
    spans.push_back({holder_name, held[0].at("time"), ended});
    if (kill) {
      EXPECT_TRUE(ExpireLease(run));
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_TRUE(Checkpoints("lease", run).empty()) << "an interrupted holder kept its lease";
    }
    holder.reset();
  }
  if (holder) {
    holder->Signal(SIGINT);
    Finish(*holder, holder_name);
  }

  // No two holders' spans overlap.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return Parse(a.from) < Parse(b.from); });
  for (size_t i = 1; i < spans.size(); ++i) {
    if (Parse(spans[i].from) < spans[i - 1].until) {
      ++double_holders;
      ADD_FAILURE() << spans[i].who << " held the lease from " << spans[i].from << " while "
                    << spans[i - 1].who << " still held it";
    }
  }
  std::cout << fmt::format(
                   "lease race: {} rounds of 3 processes (lease absent {}, expired {}, held {}); "
                   "{} holders, {} refused; double holders: {}",
                   rounds, kinds["absent"], kinds["expired"], kinds["held"], spans.size(), refused,
                   double_holders)
            << std::endl;
  EXPECT_EQ(double_holders, 0);
}

}  // namespace
}  // namespace ferrolt::reliability
