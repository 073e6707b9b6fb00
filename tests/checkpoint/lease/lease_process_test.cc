// Two processes compete for one run lease through the dev server: each is a
// checkpoint_lease_client driven line by line over its standard input.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "checkpoint/store/store_fixture.h"
#include "support/cli/subprocess.h"

namespace ferrolt::checkpoint::stored {
namespace {

using namespace std::chrono_literals;
using ferrolt::testing::Subprocess;

constexpr auto kWait = 30s;

class LeaseProcessTest : public StoreTest {
 protected:
  std::optional<Subprocess> StartClient() {
    auto child = Subprocess::Start(LEASE_CLIENT, {Config().URI, kDatabase, kUser, "r1"},
                                   {{"FERROLT_TEST_PASSWORD", kPassword}});
    if (!child) {
      ADD_FAILURE() << child.error().Text();
      return std::nullopt;
    }
    if (!child->WaitForStdout("0:ready\n", kWait)) {
      ADD_FAILURE() << "client did not connect: " << child->Wait(1s).out;
      return std::nullopt;
    }
    return std::move(*child);
  }

  // Sends command number n and waits for its answer line.
  static void Send(Subprocess& child, int n, const std::string& command) {
    ASSERT_TRUE(child.Write(command + "\n"));
    ASSERT_TRUE(child.WaitForStdout("\n" + std::to_string(n) + ":", kWait)) << command;
  }
  // Whether answer n was exactly outcome (the answer must have arrived).
  static bool Answered(Subprocess& child, int n, const std::string& outcome) {
    return child.WaitForStdout("\n" + std::to_string(n) + ":" + outcome + "\n", 0ms);
  }

  std::string StoredToken() {
    auto doc = StoredDoc("lease::r1");
    return doc ? Utf8Of(BytesOf(*doc), "token") : "";
  }
};

TEST_F(LeaseProcessTest, OneWinsThenTheOtherTakesOverAnExpiredLease) {
  auto a = StartClient();
  auto b = StartClient();
  ASSERT_TRUE(a && b);

  // Both claim the free lease at once: exactly one gets it.
  ASSERT_TRUE(a->Write("acquire owner-a 60000\n"));
  ASSERT_TRUE(b->Write("acquire owner-b 60000\n"));
  ASSERT_TRUE(a->WaitForStdout("\n1:", kWait));
  ASSERT_TRUE(b->WaitForStdout("\n1:", kWait));
  const bool a_won = Answered(*a, 1, "acquired");
  const bool b_won = Answered(*b, 1, "acquired");
  ASSERT_NE(a_won, b_won) << a->Wait(1s).out << b->Wait(1s).out;
  Subprocess& winner = a_won ? *a : *b;
  Subprocess& loser = a_won ? *b : *a;
  EXPECT_TRUE(Answered(loser, 1, "held"));
  const std::string first_token = StoredToken();
  ASSERT_EQ(first_token.size(), 32u);

  // While it is unexpired, the loser is refused again.
  Send(loser, 2, "acquire owner-l 60000");
  EXPECT_TRUE(Answered(loser, 2, "held"));
  EXPECT_EQ(StoredToken(), first_token);

  // The winner lets it expire: a renewal with no time to live sets the
  // expiry to its own now, which the loser's later clock has passed.
  Send(winner, 2, "renew 0");
  ASSERT_TRUE(Answered(winner, 2, "renewed"));
  Send(loser, 3, "acquire owner-l 60000");
  ASSERT_TRUE(Answered(loser, 3, "acquired"));
  const std::string second_token = StoredToken();
  EXPECT_EQ(second_token.size(), 32u);
  EXPECT_NE(second_token, first_token);
  EXPECT_EQ(Utf8Of(BytesOf(*StoredDoc("lease::r1")), "owner"), "owner-l");

  // The old holder has lost it: its renewal is refused and its release
  // deletes nothing.
  Send(winner, 3, "renew 60000");
  EXPECT_TRUE(Answered(winner, 3, "held"));
  Send(winner, 4, "release");
  EXPECT_TRUE(Answered(winner, 4, "released"));
  EXPECT_EQ(StoredToken(), second_token);

  Send(loser, 4, "release");
  EXPECT_TRUE(Answered(loser, 4, "released"));
  EXPECT_FALSE(StoredDoc("lease::r1"));

  // Both inputs close before either end is awaited: the second child
  // inherited the parent's end of the first one's input pipe, so the first
  // sees end-of-input only once the second has exited.
  a->CloseStdin();
  b->CloseStdin();
  for (Subprocess* child : {&*a, &*b}) {
    const auto result = child->Wait(kWait);
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("error"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(kPassword), std::string::npos);
  }
}

}  // namespace
}  // namespace ferrolt::checkpoint::stored
