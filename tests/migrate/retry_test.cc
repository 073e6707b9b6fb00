/*
 * Checks the loop that repeats a write until it succeeds, fails for good or is cancelled, along
 * with the functions that turn a destination's results into such decisions. The loop runs on its
 * own thread over a fake clock, so minutes of backoff pass without real waiting. Control
 * alternates: the test waits until the loop has a timer pending, advances the clock, then waits
 * for the attempt that follows. Advancing before the timer exists would leave the loop waiting for
 * time that has already passed. Outcomes, attempt counts, the retry counter and the log records
 * are compared for each run.
 */
#include "migrate/retry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "migrate/errors.h"
#include "support/migrate/log_records.h"
#include "support/migrate/memory_emitter.h"

namespace ferrolt::migrate {
namespace {

using namespace std::chrono_literals;

const base::Error kBusy("server busy");
const base::Error kBad("bad value");

// A result without an error is a success. With an error, the flag in front decides whether the
// loop tries again or gives up.
const attemptResult kOK{};
const attemptResult kRetryable{true, kBusy};
const attemptResult kPermanent{false, kBad};

// A limit in real time on waits for the other thread, so that a loop which hangs fails its test
// and does not block the whole run.
constexpr auto kRealWait = std::chrono::seconds(10);

// retryForever on a thread of its own over a fake clock. The attempts
// answer from a script, whose last answer repeats once it runs out. A run
// still going when it is destroyed (a failed test) is cancelled.
class retryRun {
 public:
  // The loop starts inside the initializer list. The logger is copied into the thread, but counter
  // and clock are held by reference and must outlive the run; the script needs at least one
  // answer.
  retryRun(const base::Context& ctx, const log::Logger& log, metrics::Counter& counter,
           base::FakeClock& clock, std::vector<attemptResult> script,
           std::optional<stuckNotice> stuck = std::nullopt)
      : clock_(clock),
        script_(std::move(script)),
        stuck_(std::move(stuck)),
        child_(base::WithCancel(ctx)),
        thread_([this, ctx = child_.ctx, log, &counter] {
          auto r = retryForever(
              ctx, log, counter, [this](const base::Context&) { return next(); }, clock_,
              stuck_ ? &*stuck_ : nullptr);
          {
            // The result is stored under the lock that the waiters' conditions are checked under.
            // Without it a waiter could test the condition, miss the notification and sleep until
            // its time limit.
            std::lock_guard lk(mu_);
            result_ = std::move(r);
          }
          cv_.notify_all();
        }) {}

  // Destroying thread_ joins it, and the loop ends on its context, not on the jthread's stop
  // token. Without this cancel, a run that keeps failing would make the join wait forever.
  ~retryRun() { child_.cancel(); }

  // Waits in real time until the attempts number n or the loop has ended.
  size_t WaitCalls(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kRealWait, [&] { return times_.size() >= n || result_; });
    return times_.size();
  }
  // Empty if the loop is still running after kRealWait, so callers assert on it first. The result
  // is copied, not taken, and can be asked for again.
  std::optional<retryResult> WaitResult() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kRealWait, [&] { return result_.has_value(); });
    return result_;
  }
  bool Ended() {
    std::lock_guard lk(mu_);
    return result_.has_value();
  }
  // When each attempt was made, on the fake clock.
  std::vector<base::Time> Times() {
    std::lock_guard lk(mu_);
    return times_;
  }

 private:
  attemptResult next() {
    std::lock_guard lk(mu_);
    // With the script {kRetryable, kOK}, attempt 1 reads index 0, attempt 2 index 1, and a third
    // would read min(2, 1) = 1 again. times_ doubles as the attempt counter, so the index must be
    // taken before the push.
    const size_t i = std::min(times_.size(), script_.size() - 1);
    times_.push_back(clock_.Now());
    cv_.notify_all();
    return script_[i];
  }

  base::FakeClock& clock_;
  const std::vector<attemptResult> script_;
  const std::optional<stuckNotice> stuck_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Time> times_;      // guarded by mu_
  std::optional<retryResult> result_;  // guarded by mu_
  base::CancelableContext child_;
  std::jthread thread_;  // last: uses everything above
};

class RetryForeverTest : public ::testing::Test {
 protected:
  std::unique_ptr<retryRun> start(const base::Context& ctx, std::vector<attemptResult> script,
                                  std::optional<stuckNotice> stuck = std::nullopt) {
    // The run receives log_ as it is now, so a test with its own sink assigns log_ before calling
    // this.
    return std::make_unique<retryRun>(ctx, log_, *counter_, clock_, std::move(script),
                                      std::move(stuck));
  }
  // Lets every wait elapse until the loop ends (giving up after about 10 s).
  std::optional<retryResult> runToEnd(retryRun& run) {
    // Advancing by 30 s, the longest backoff, completes a wait of any length in one step. The
    // short wait for a timer lets the loop condition notice a run that ended without starting
    // another one.
    for (int i = 0; i < 1000 && !run.Ended(); ++i) {
      if (clock_.WaitForTimers(1, 10ms)) clock_.Advance(30s);
    }
    return run.WaitResult();
  }
  // The counter is shared by all runs of one test and keeps growing, so tests with several cases
  // compare differences.
  double counted() const { return metrics_.CounterValue("retries"); }

  base::FakeClock clock_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger log_{sink_, log::Level::Debug};
  MemoryEmitter metrics_;
  // Obtained from metrics_, which must therefore be declared first. Runs hold a reference to this
  // counter; they are locals of the tests and are gone before the fixture is.
  std::shared_ptr<metrics::Counter> counter_ = metrics_.Counter("retries");
};

struct loggedRecord {
  std::string level;
  std::string msg;
  int64_t attempts;
  // An empty text requires that the attribute is absent from the record, not merely blank.
  std::string err;  // empty: no err attribute
};

// A first-time success logs nothing, while a later one logs an INFO record that closes the earlier
// warning. In the last case the second failure leaves no record, since progress is reported at
// attempt 1 and then not before attempt 10.
TEST_F(RetryForeverTest, OutcomesAndTheirRecords) {
  struct Case {
    std::string name;
    std::vector<attemptResult> script;
    retryOutcome outcome;
    int64_t attempts;
    std::optional<std::string> err;
    std::vector<loggedRecord> logged;
  };
  const std::vector<Case> cases = {
      {"succeeds at the first attempt, quietly", {kOK}, retryOutcome::Succeeded, 1, {}, {}},
      {"succeeds at the second attempt",
       {kRetryable, kOK},
       retryOutcome::Succeeded,
       2,
       {},
       {{"WARN", "retry in progress", 1, "server busy"}, {"INFO", "retry succeeded", 2, ""}}},
      {"permanent at once",
       {kPermanent},
       retryOutcome::Permanent,
       1,
       "bad value",
       {{"WARN", "retry escalated to permanent", 1, "bad value"}}},
      {"permanent after two retryable failures",
       {kRetryable, kRetryable, kPermanent},
       retryOutcome::Permanent,
       3,
       "bad value",
       {{"WARN", "retry in progress", 1, "server busy"},
        {"WARN", "retry escalated to permanent", 3, "bad value"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<log::MemorySink>();
    log_ = log::Logger(sink, log::Level::Debug);
    const double before = counted();

    auto run = start(base::Background(), c.script);
    auto r = runToEnd(*run);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, c.outcome);
    EXPECT_EQ(r->attempts, c.attempts);
    // The counter includes the first attempt, so a write that succeeds at once still adds 1.
    EXPECT_EQ(counted() - before, static_cast<double>(c.attempts));
    ASSERT_EQ(r->err.has_value(), c.err.has_value());
    if (c.err) {
      EXPECT_EQ(r->err->Text(), *c.err);
    }

    const auto records = Records(*sink);
    // Also guards the indexing below, and makes an unexpected extra record fail the case.
    ASSERT_EQ(records.size(), c.logged.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i]["level"], c.logged[i].level);
      EXPECT_EQ(records[i]["msg"], c.logged[i].msg);
      EXPECT_EQ(records[i]["attempts"], c.logged[i].attempts);
      if (c.logged[i].err.empty()) {
        EXPECT_FALSE(records[i].contains("err"));
      } else {
        EXPECT_EQ(records[i]["err"], c.logged[i].err);
      }
    }
  }
}

// The waits before attempts 1, 2, 3, ... are 100 ms doubling up to 30 s;
// a destination that keeps failing is reported at attempts 1, 10, 20, 30
// with the wait that preceded the attempt; cancelling in a wait ends the
// loop at once.
TEST_F(RetryForeverTest, BacksOffToThirtySecondsAndReportsEveryTenthAttempt) {
  // Nine doubled waits; the next would be 51.2 s and is cut to 30 s. The first attempt is preceded
  // by a wait as well, so nothing is sent at time zero.
  const std::vector<base::Duration> waits = {100ms,  200ms,  400ms,   800ms,  1600ms,
                                             3200ms, 6400ms, 12800ms, 25600ms};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = start(ctx, {kRetryable});

  // One more than the last reported attempt, so that attempt 30 is logged and attempt 31 is seen
  // to add no record.
  constexpr size_t kAttempts = 31;
  for (size_t i = 0; i < kAttempts; ++i) {
    SCOPED_TRACE(testing::Message() << "attempt " << i + 1);
    const base::Duration wait = i < waits.size() ? waits[i] : base::Duration(30s);
    ASSERT_TRUE(clock_.WaitForTimers(1, 10s));
    // Stops 1 ns short of the expected end. The timer must still be pending there and the attempt
    // must follow after the last nanosecond, which pins the length of the wait from both sides.
    clock_.Advance(wait - 1ns);
    ASSERT_EQ(clock_.PendingTimers(), 1u) << "the wait ended early";
    clock_.Advance(1ns);
    ASSERT_EQ(run->WaitCalls(i + 1), i + 1) << "no attempt at the end of the wait";
  }
  EXPECT_EQ(counted(), static_cast<double>(kAttempts));

  // Makes sure that the 32nd wait has begun, so the cancel falls in a wait and not in the handling
  // of attempt 31.
  ASSERT_TRUE(clock_.WaitForTimers(1, 10s));
  cancel();
  auto r = run->WaitResult();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, retryOutcome::Cancelled);
  // The result counts the attempt that was being waited for: 32 reported, 31 made. The counter and
  // the recorded times stay at 31.
  EXPECT_EQ(r->attempts, static_cast<int64_t>(kAttempts + 1));
  ASSERT_TRUE(r->err);
  EXPECT_TRUE(base::Is(*r->err, base::ErrCanceled));
  EXPECT_EQ(run->Times().size(), kAttempts);
  EXPECT_EQ(counted(), static_cast<double>(kAttempts));

  const auto progress = Records(*sink_, "retry in progress");
  ASSERT_EQ(progress.size(), 4u);
  // The wait before attempt 1 is 100 ms. Attempt 10 is the first after the nine doubled waits, so
  // it and the later ones show 30 s.
  const std::vector<std::pair<int64_t, std::string>> want = {
      {1, "100ms"}, {10, "30s"}, {20, "30s"}, {30, "30s"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(progress[i]["level"], "WARN");
    EXPECT_EQ(progress[i]["attempts"], want[i].first);
    EXPECT_EQ(progress[i]["backoff"], want[i].second);
    EXPECT_EQ(progress[i]["err"], "server busy");
  }
  // Nothing else was logged: ending by cancellation leaves no record of its own.
  EXPECT_EQ(Records(*sink_).size(), 4u);
}

TEST_F(RetryForeverTest, AnEndedContextStopsTheWaitWithoutAnotherAttempt) {
  struct Case {
    std::string name;
    std::optional<base::Duration> timeout;  // on the fake clock
    bool cancel_first;                      // cancelled before the loop starts
    std::vector<base::Duration> advances;   // each awaited by one attempt but the last
    bool cancel_last;                       // cancelled after the advances
    // Includes the attempt whose wait was interrupted, so it is one more than made, the number
    // actually carried out.
    int64_t attempts;
    size_t made;
    base::Error want;
  };
  // In the deadline case attempt 1 runs at 100 ms and attempt 2 would be due at 300 ms. The
  // deadline at 250 ms falls between them, so the result says 2 attempts with 1 made, and the
  // error is the deadline's, not a plain cancellation.
  const std::vector<Case> cases = {
      {"cancelled before the first wait", {}, true, {}, false, 1, 0, base::ErrCanceled},
      {"cancelled in the third wait", {}, false, {100ms, 200ms}, true, 3, 2, base::ErrCanceled},
      {"deadline in the second wait",
       250ms,
       false,
       {100ms, 150ms},
       false,
       2,
       1,
       base::ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double before = counted();
    auto [parent, cancel] = base::WithCancel(base::Background());
    base::Context ctx = parent;
    base::Canceler stop_deadline;
    if (c.timeout) {
      auto timed = base::WithTimeout(parent, *c.timeout, clock_);
      ctx = timed.ctx;
      stop_deadline = timed.cancel;
    }
    if (c.cancel_first) cancel();
    // The deadline is a timer of its own beside the loop's wait.
    const size_t timers = c.timeout ? 2 : 1;

    auto run = start(ctx, {kRetryable});
    for (size_t i = 0; i < c.advances.size(); ++i) {
      // Waiting for a single timer in the deadline case could be satisfied by the deadline alone,
      // and the clock would then move before the loop had started its wait.
      ASSERT_TRUE(clock_.WaitForTimers(timers, 10s));
      clock_.Advance(c.advances[i]);
      // The last advance is left out because in the deadline case no attempt follows it; waiting
      // for one would only return when the loop ends.
      if (i + 1 < c.advances.size()) {
        ASSERT_EQ(run->WaitCalls(i + 1), i + 1);
      }
    }
    if (c.cancel_last) {
      ASSERT_TRUE(clock_.WaitForTimers(timers, 10s));
      cancel();
    }
    auto r = run->WaitResult();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, retryOutcome::Cancelled);
    EXPECT_EQ(r->attempts, c.attempts);
    ASSERT_TRUE(r->err);
    EXPECT_TRUE(base::Is(*r->err, c.want)) << r->err->Text();
    EXPECT_EQ(run->Times().size(), c.made);
    EXPECT_EQ(counted() - before, static_cast<double>(c.made));
    stop_deadline();
  }
}

tolmen::WriteResult ok() { return {}; }
// A duplicate is marked by its flag and carries no error, which is how it can count as a success
// below.
tolmen::WriteResult duplicate() { return {.Duplicate = true}; }
tolmen::WriteResult failed(const base::Error& err, bool retryable) {
  return {.Err = err, .Retryable = retryable};
}

// Doubt leads to another attempt: if the call failed or returned no result, the write may not have
// arrived, so both count as retryable. A result that is present decides for itself through its
// error and its flag.
TEST(SingletonOutcomeTest, ReadsTheOneResult) {
  const base::Error call_err("connection reset");
  struct Case {
    std::string name;
    base::Result<std::vector<tolmen::WriteResult>> results;
    bool retryable;
    std::optional<base::Error> err;  // compared by identity
  };
  const std::vector<Case> cases = {
      {"a failed call is retried", call_err, true, call_err},
      {"no result is retried", std::vector<tolmen::WriteResult>{}, true, ErrNoResult},
      {"a retryable failure", std::vector{failed(kBusy, true)}, true, kBusy},
      {"a permanent failure", std::vector{failed(kBad, false)}, false, kBad},
      {"success", std::vector{ok()}, false, {}},
      {"a duplicate is a success", std::vector{duplicate()}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const attemptResult r = singletonOutcome(c.results);
    ASSERT_EQ(r.err.has_value(), c.err.has_value());
    // For a success the retryable flag has no meaning and is left unchecked.
    if (!c.err) continue;
    EXPECT_EQ(r.retryable, c.retryable);
    // SameAs demands the very error that went in, so wrapping it or building another with equal
    // text would fail here.
    EXPECT_TRUE(r.err->SameAs(*c.err)) << r.err->Text();
  }
  EXPECT_EQ(ErrNoResult.Text(), "destination returned no result for a single-document write");
}

// Result i belongs to item i, and each item leads to one callback: success, permanent or retry.
// Items beyond the end of the results are retried, as with n = 3 and one result, where 1 and 2
// have none. An error from the retry callback ends the walk at once, so in the case that fails at
// item 0 even the success of item 1 goes unreported.
TEST(ResolveBulkResultsTest, SendsEachItemWhereItsResultSays) {
  const base::Error call_err("connection reset");
  const base::Error stop("context canceled while retrying");
  struct Case {
    std::string name;
    size_t n;
    base::Result<std::vector<tolmen::WriteResult>> results;
    std::optional<size_t> retry_fails_at;  // onRetry returns stop for this item
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"a failed call retries every item in order",
       3,
       call_err,
       {},
       {"retry 0", "retry 1", "retry 2"}},
      {"a failed call stops at the first retry error", 3, call_err, 1, {"retry 0", "retry 1"}},
      {"each result decides",
       4,
       std::vector{ok(), duplicate(), failed(kBad, false), failed(kBusy, true)},
       {},
       {"success 0", "success 1", "permanent 2: bad value", "retry 3"}},
      {"items without a result are retried",
       3,
       std::vector{ok()},
       {},
       {"success 0", "retry 1", "retry 2"}},
      {"a retry error leaves later items alone",
       3,
       std::vector{failed(kBusy, true), ok(), failed(kBad, false)},
       0,
       {"retry 0"}},
      {"no items", 0, std::vector<tolmen::WriteResult>{}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    // All three callbacks append to one list, so the comparison covers the order of the items as
    // well as where each was sent.
    auto st = resolveBulkResults(
        c.n, c.results, [&](size_t i) { events.push_back("success " + std::to_string(i)); },
        [&](size_t i, const base::Error& err) {
          events.push_back("permanent " + std::to_string(i) + ": " + err.Text());
        },
        [&](size_t i) -> base::Status {
          events.push_back("retry " + std::to_string(i));
          // An empty optional equals no index, so cases without a failing item get OK for every
          // retry.
          if (c.retry_fails_at == i) return stop;
          return base::OkStatus();
        });
    EXPECT_EQ(events, c.events);
    if (c.retry_fails_at) {
      ASSERT_FALSE(st);
      // The callback's error is passed on unchanged, which lets a caller recognise why the walk
      // stopped.
      EXPECT_TRUE(st.error().SameAs(stop));
    } else {
      EXPECT_TRUE(st) << st.error().Text();
    }
  }
}

// A stream writer's change retried for a minute names itself, then once a
// minute: the waits reach 81.1 s at attempt 10, then 30 s apart, so the
// notices come at attempts 10, 12 and 14. Without a notice nothing is said.
TEST_F(RetryForeverTest, AChangeRetriedForAMinuteIsReportedOnceAMinute) {
  for (const bool with_notice : {true, false}) {
    SCOPED_TRACE(with_notice);
    auto sink = std::make_shared<log::MemorySink>();
    // The key in the notice comes from this logger attribute, while the collection comes from the
    // stuckNotice. A caller that wants both in the record has to supply both.
    log_ = log::Logger(sink, log::Level::Debug).With({{"key", "{\"_id\":1}"}});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto run =
        start(ctx, {kRetryable}, with_notice ? std::optional(stuckNotice{"orders"}) : std::nullopt);
    base::Duration wait = 100ms;
    // Attempt 9 falls at 51.1 s, still under a minute. Attempt 12 is at 141.1 s, exactly 60 s
    // after attempt 10, so the interval counts as reached at equality. A fourth notice would be
    // due at attempt 16, which 15 attempts do not reach.
    for (size_t attempts = 1; attempts <= 15; ++attempts) {
      ASSERT_TRUE(clock_.WaitForTimers(1, 10s));
      clock_.Advance(wait);
      ASSERT_EQ(run->WaitCalls(attempts), attempts);
      wait = std::min<base::Duration>(wait * 2, 30s);
    }
    ASSERT_TRUE(clock_.WaitForTimers(1, 10s));  // the 15th failure has been handled
    cancel();
    ASSERT_TRUE(run->WaitResult());
    // Selected by message, because the ordinary "retry in progress" records go to the same sink.
    const auto stuck =
        Records(*sink, "stream change still retrying; it holds back the checkpointed position");
    if (!with_notice) {
      EXPECT_TRUE(stuck.empty());
      continue;
    }
    ASSERT_EQ(stuck.size(), 3U);
    for (size_t i = 0; i < stuck.size(); ++i) {
      EXPECT_EQ(stuck[i]["level"], "WARN");
      EXPECT_EQ(stuck[i]["attempts"], 10 + 2 * static_cast<int64_t>(i));
      EXPECT_EQ(stuck[i]["key"], "{\"_id\":1}");
      EXPECT_EQ(stuck[i]["collection"], "orders");
      EXPECT_EQ(stuck[i]["err"], "server busy");
    }
  }
}

}  // namespace
}  // namespace ferrolt::migrate
