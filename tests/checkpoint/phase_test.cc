/*
 * Pins the names and numbers of the run phases, the parsing of names back into phases, and the
 * moves allowed between phases. Names and parsing must agree, since a phase is printed by one and
 * read by the other. Rejected moves are checked both by identity with the sentinel and by exact
 * text, so callers can match the error while people read the two phases in it.
 */
#include "checkpoint/phase.h"

#include <gtest/gtest.h>

#include "checkpoint/store.h"

namespace ferrolt::checkpoint {
namespace {

TEST(PhaseTest, StringNamesEachPhaseAndUnknownOtherwise) {
  EXPECT_EQ(String(Phase::Idle), "idle");
  EXPECT_EQ(String(Phase::Snapshotting), "snapshotting");
  EXPECT_EQ(String(Phase::Streaming), "streaming");
  EXPECT_EQ(String(Phase::Failed), "failed");
  // Numbers outside the enum still get a printable name, but "unknown" is not a phase: ParsePhase
  // rejects it below, so this output cannot be read back.
  EXPECT_EQ(String(static_cast<Phase>(7)), "unknown");
  EXPECT_EQ(String(static_cast<Phase>(-1)), "unknown");
}

TEST(PhaseTest, NumbersAreFixed) {
  EXPECT_EQ(static_cast<int>(Phase::Idle), 0);
  EXPECT_EQ(static_cast<int>(Phase::Snapshotting), 1);
  EXPECT_EQ(static_cast<int>(Phase::Streaming), 2);
  EXPECT_EQ(static_cast<int>(Phase::Failed), 3);
}

TEST(PhaseTest, ParsePhase) {
  struct Case {
    std::string_view text;
    std::optional<Phase> want;
  };
  const std::vector<Case> cases = {
      {"idle", Phase::Idle},
      {"snapshotting", Phase::Snapshotting},
      {"streaming", Phase::Streaming},
      {"failed", Phase::Failed},
      {"Streaming", std::nullopt},
      {"unknown", std::nullopt},
      {"", std::nullopt},
      {"idle ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParsePhase(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
    }
  }
  auto bad = ParsePhase("Streaming");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unknown phase \"Streaming\"");
  // The rejected text is quoted with escapes, so a quote or newline in the input cannot break up
  // the message.
  EXPECT_EQ(ParsePhase("a\"b\n").error().Text(), "unknown phase \"a\\\"b\\n\"");
}

// The diagonal is true, so repeating the current phase is legal. Idle cannot skip to streaming,
// and failed has no way out.
TEST(PhaseTest, TransitionTable) {
  const Phase all[] = {Phase::Idle, Phase::Snapshotting, Phase::Streaming, Phase::Failed};
  // want[from][to], read row by row as the legal moves of a run.
  const bool want[4][4] = {
      {true, true, false, true},
      {false, true, true, true},
      {false, false, true, true},
      {false, false, false, true},
  };
  for (size_t f = 0; f < 4; ++f) {
    for (size_t t = 0; t < 4; ++t) {
      SCOPED_TRACE(std::string(String(all[f])) + " -> " + std::string(String(all[t])));
      auto st = Transition(all[f], all[t]);
      EXPECT_EQ(st.has_value(), want[f][t]);
      if (!st) {
        EXPECT_TRUE(base::Is(st.error(), ErrInvalidTransition));
        EXPECT_EQ(st.error().Text(), "invalid phase transition: " + std::string(String(all[f])) +
                                         " \u2192 " + std::string(String(all[t])));
      }
    }
  }
}

TEST(PhaseTest, TransitionMessages) {
  auto idle_streaming = Transition(Phase::Idle, Phase::Streaming);
  ASSERT_FALSE(idle_streaming.has_value());
  // These are the UTF-8 bytes of U+2192, spelled out so that the check does not depend on the
  // compiler's execution character set.
  EXPECT_EQ(idle_streaming.error().Text(), "invalid phase transition: idle \xE2\x86\x92 streaming");

  auto failed_idle = Transition(Phase::Failed, Phase::Idle);
  ASSERT_FALSE(failed_idle.has_value());
  EXPECT_TRUE(base::Is(failed_idle.error(), ErrInvalidTransition));
  EXPECT_EQ(failed_idle.error().Text(), "invalid phase transition: failed \xE2\x86\x92 idle");
  EXPECT_TRUE(Transition(Phase::Failed, Phase::Failed).has_value());
}

TEST(PhaseTest, TransitionWithNumbersOutsideTheTable) {
  const auto seven = static_cast<Phase>(7);
  // Equal phases pass even when the number is not in the table. Any named phase may move to
  // failed, but 7 may not, as the next check shows.
  EXPECT_TRUE(Transition(seven, seven).has_value());

  auto to_failed = Transition(seven, Phase::Failed);
  ASSERT_FALSE(to_failed.has_value());
  EXPECT_TRUE(base::Is(to_failed.error(), ErrInvalidTransition));
  EXPECT_EQ(to_failed.error().Text(), "invalid phase transition: unknown \u2192 failed");

  auto from_idle = Transition(Phase::Idle, seven);
  ASSERT_FALSE(from_idle.has_value());
  EXPECT_EQ(from_idle.error().Text(), "invalid phase transition: idle \u2192 unknown");
}

}  // namespace
}  // namespace ferrolt::checkpoint
