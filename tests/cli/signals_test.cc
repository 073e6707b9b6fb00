/*
 * Checks how SignalWatcher turns real process signals into the end of a context. The tests signal
 * their own process: the first signal must cancel the context, and a second must end the process,
 * which therefore happens in a death-test child.
 */
#include "cli/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace ferrolt::cli {
namespace {

using std::chrono::seconds;

TEST(SignalWatcher, StopsQuietlyWithoutSignals) {
  SignalWatcher w;
  EXPECT_FALSE(w.Context().Done());
}

TEST(SignalWatcher, FirstSignalCancelsTheContextWithoutCause) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    SignalWatcher w;
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE(w.Context().WaitFor(seconds(30)));
    EXPECT_TRUE(base::Is(w.Context().Err().error(), base::ErrCanceled));
    ASSERT_TRUE(w.Context().Cause().has_value());
    EXPECT_TRUE(base::Is(*w.Context().Cause(), base::ErrCanceled));
  }
}

TEST(SignalWatcherDeathTest, SecondSignalEndsTheProcess) {
  // The threadsafe style runs the test binary afresh for the child instead of only forking, so
  // threads alive in the parent can't disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          SignalWatcher w;
          ::kill(::getpid(), sig);
          w.Context().Wait();
          ::kill(::getpid(), sig);
          // Only reached when the second signal was swallowed.
          std::this_thread::sleep_for(seconds(30));
          std::exit(0);
        },
        ::testing::KilledBySignal(sig), "");
  }
}

}  // namespace
}  // namespace ferrolt::cli
