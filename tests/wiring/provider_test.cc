// The Provider over fake factories: what each opening opens and in which
// order, what a failed opening leaves behind (nothing), and how a release
// closes: order, deadline, detachment from cancellation, and the one warning
// that carries every closing failure.
#include "wiring/provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "log/logger.h"
#include "metrics/noop.h"
#include "support/mongo/busy_port.h"
#include "wiring/fake_factories.h"

namespace ferrolt::wiring {
namespace {

using std::chrono::seconds;
using testing::FakeFactories;
using testing::FakeRuntime;
using Entries = std::vector<std::string>;

// Metrics are left out of both lists, since they open only when enabled; tests splice in "open
// metrics" and "stop metrics" where they belong.
const Entries kOpenAll = {"open source", "open destination", "open checkpoint", "open dlq"};
// Adapters close in the order they opened, not in reverse.
const Entries kCloseAll = {"close source", "close destination", "close checkpoint", "close dlq"};

// Joins journals in the order given: kOpenAll and {"open metrics"} make five entries, with the
// metrics last.
Entries Concat(std::initializer_list<Entries> parts) {
  Entries out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// p_ is built by its member initialiser, before the constructor body fills in the runtime. That
// works because the provider asks the runtime for its configuration at each opening, and it lets a
// test edit cfg() up to the moment it opens something.
class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    rt_->cfg = testing::ValidConfig();
    rt_->logger = log::Logger(sink_, log::Level::Debug);
  }

  // Needs a configuration to be set; after rt_->cfg.reset() it must not be called.
  config::Config& cfg() { return *rt_->cfg; }
  Entries Journal() const { return f_->journal().Entries(); }

  // The "err" of every "adapter shutdown reported errors" record, which must
  // be a warning, in sink.
  static Entries ShutdownWarnings(const log::MemorySink& sink) {
    Entries errs;
    for (const std::string& line : sink.Lines()) {
      // Throws on a line that is not JSON, which fails the test.
      const auto rec = nlohmann::json::parse(line);
      if (rec.at("msg") != "adapter shutdown reported errors") continue;
      // The level is checked here, so each test that reads the warnings checks it as well.
      EXPECT_EQ(rec.at("level"), "WARN") << line;
      errs.push_back(rec.at("err").get<std::string>());
    }
    return errs;
  }
  Entries ShutdownWarnings() const { return ShutdownWarnings(*sink_); }

  // Time moves only when a test advances it, so deadlines can be compared exactly. It is declared
  // before p_, which is built with it and destroyed before it.
  base::FakeClock clock_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<FakeRuntime> rt_ = std::make_shared<FakeRuntime>();
  std::shared_ptr<FakeFactories> f_ = std::make_shared<FakeFactories>();
  std::shared_ptr<Provider> p_ = newProvider(rt_, f_, clock_);
  base::Context ctx_ = base::Background();
};

struct OpenFailureCase {
  std::string name;
  std::function<void(config::Config&, FakeFactories&)> arrange;
  std::string want_prefix;  // of the error text
  Entries want_journal;
  bool wraps_injected = true;  // the error wraps the factory's own
};

TEST_F(ProviderTest, AFailedEngineOpeningLeavesNothingOpen) {
  // Lives until the test ends, so its address stays taken while the last case tries to listen
  // there.
  const support::BusyPort busy;
  const base::Error boom("boom");
  // The adapter name is captured by value because the returned function outlives this call; boom
  // can be a reference since it outlives the table.
  const auto fails = [&boom](const std::string& adapter) {
    return [&boom, adapter](config::Config&, FakeFactories& f) { f[adapter].open_failure = boom; };
  };
  // In each row the adapters opened before the failing one are closed, in opening order, and the
  // failing one is not. For "checkpoint" that is three openings, then the closings of source and
  // destination. An invalid configuration is refused before anything opens, hence its empty
  // journal.
  const std::vector<OpenFailureCase> cases = {
      {"invalid config",
       [](config::Config& c, FakeFactories&) { c.Destination.URI = "http://proxy:27017"; },
       "invalid config: destination.uri must be a mongodb:// URI pointing at the morrant-tolmen "
       "proxy, got scheme \"http\"",
       {},
       false},
      {"source", fails("source"), "source: boom", {"open source"}},
      {"destination",
       fails("destination"),
       "destination: boom",
       {"open source", "open destination", "close source"}},
      {"checkpoint",
       fails("checkpoint"),
       "checkpoint: boom",
       {"open source", "open destination", "open checkpoint", "close source", "close destination"}},
      {"dlq", fails("dlq"), "dlq: boom",
       Concat({kOpenAll, {"close source", "close destination", "close checkpoint"}})},
      {"metrics factory",
       [&boom](config::Config& c, FakeFactories& f) {
         // Metrics open last, so their failure closes all four adapters. No "stop metrics" is
         // expected, as no server was handed over.
         c.Observability.Metrics.Enabled = true;
         f["metrics"].open_failure = boom;
       },
       "metrics serve: boom", Concat({kOpenAll, {"open metrics"}, kCloseAll})},
      {"metrics address in use",
       [&busy](config::Config& c, FakeFactories&) {
         // Here the fake's script lets the opening pass and the real listen fails. The error is
         // therefore not boom, and wraps_injected is false.
         c.Observability.Metrics.Enabled = true;
         c.Observability.Metrics.Address = busy.Address();
       },
       "metrics serve: metrics listen on " + busy.Address() + ": ",
       Concat({kOpenAll, {"open metrics"}, kCloseAll}), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Fresh fakes for each case, so every journal starts empty. The logger is shared, which lets
    // the single check after the loop cover all cases.
    auto rt = std::make_shared<FakeRuntime>();
    rt->cfg = testing::ValidConfig();
    rt->logger = rt_->logger;
    auto f = std::make_shared<FakeFactories>();
    // Runs after ValidConfig has applied the defaults, so a bad value set here is not filled in
    // again by that call.
    tc.arrange(*rt->cfg, *f);

    const auto opened = newProvider(rt, f, clock_)->OpenEngine(ctx_);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().Text().starts_with(tc.want_prefix)) << opened.error().Text();
    // The text alone could come from a new error with the same words; Is checks that the factory's
    // own error can still be found in the one returned.
    if (tc.wraps_injected) {
      EXPECT_TRUE(base::Is(opened.error(), boom));
    }
    EXPECT_EQ(f->journal().Entries(), tc.want_journal);
  }
  EXPECT_EQ(ShutdownWarnings(), Entries{});
}

TEST_F(ProviderTest, WithoutALoadedConfigurationNothingOpens) {
  // Cleared after p_ was built, so the provider has to notice at the opening. The expected text is
  // the runtime's own, with no prefix added.
  rt_->cfg.reset();
  EXPECT_EQ(p_->OpenEngine(ctx_).error().Text(), "configuration not loaded");
  EXPECT_EQ(p_->OpenReports(ctx_).error().Text(), "configuration not loaded");
  EXPECT_EQ(p_->OpenCheckpoint(ctx_).error().Text(), "configuration not loaded");
  EXPECT_EQ(Journal(), Entries{});
}

TEST_F(ProviderTest, EngineOpensEverythingAndClosesMetricsFirstThenInOpeningOrder) {
  cfg().Observability.Metrics.Enabled = true;
  // Differs from the source's "shop", so the locator below shows which one is used: "orders" has
  // to map to scope1, not to shop.
  cfg().Destination.Database = "scope1";
  auto opened = p_->OpenEngine(ctx_);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(Journal(), Concat({kOpenAll, {"open metrics"}}));
  // The provider hands on the configured address unchanged; port 0 becomes a real port only when
  // the server listens.
  EXPECT_EQ(f_->metrics_address(), "127.0.0.1:0");

  const migrate::Deps& deps = opened->deps;
  ASSERT_NE(deps.Source, nullptr);
  ASSERT_NE(deps.Destination, nullptr);
  ASSERT_NE(deps.Checkpoint, nullptr);
  ASSERT_NE(deps.DeadLetter, nullptr);
  ASSERT_NE(deps.Metrics, nullptr);
  EXPECT_EQ(dynamic_cast<metrics::Noop*>(deps.Metrics.get()), nullptr);
  ASSERT_NE(deps.Transformer, nullptr);
  EXPECT_EQ(deps.Transformer->ContractVersion(), "v1");
  EXPECT_EQ(deps.Transformer->DestinationLocator("orders"),
            (std::pair<std::string, std::string>{"scope1", "orders"}));
  // The engine has to log through the runtime's logger, so this line must arrive in sink_.
  deps.Logger.Info("through the engine's logger");
  ASSERT_FALSE(sink_->Lines().empty());
  EXPECT_NE(sink_->Lines().back().find("through the engine's logger"), std::string::npos);

  opened->release();
  // Journal entries accumulate, so the openings are expected again ahead of the closings.
  EXPECT_EQ(Journal(), Concat({kOpenAll, {"open metrics", "stop metrics"}, kCloseAll}));
  EXPECT_EQ(ShutdownWarnings(), Entries{});
}

TEST_F(ProviderTest, MetricsDisabledStartsNoServerAndUsesTheNoopEmitter) {
  cfg().Observability.Metrics.Enabled = false;
  auto opened = p_->OpenEngine(ctx_);
  ASSERT_TRUE(opened) << opened.error().Text();
  // ServeMetrics stores the address before it does anything else, so an empty one means it was not
  // called at all.
  EXPECT_EQ(f_->metrics_address(), std::nullopt);
  EXPECT_NE(dynamic_cast<metrics::Noop*>(opened->deps.Metrics.get()), nullptr);
  opened->release();
  EXPECT_EQ(Journal(), Concat({kOpenAll, kCloseAll}));
}

TEST_F(ProviderTest, ReportsAndCheckpointNeedOnlyTheCheckpointSettings) {
  // No source at all: status and reset do not read one.
  cfg().Source = {};
  auto reports = p_->OpenReports(ctx_);
  ASSERT_TRUE(reports) << reports.error().Text();
  EXPECT_NE(reports->deps.Checkpoint, nullptr);
  EXPECT_NE(reports->deps.DeadLetter, nullptr);
  reports->release();
  // Neither source nor destination appears: reports need only these two adapters.
  EXPECT_EQ(Journal(), (Entries{"open checkpoint", "open dlq", "close checkpoint", "close dlq"}));

  auto store = p_->OpenCheckpoint(ctx_);
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_NE(store->deps, nullptr);
  store->release();
  // The same fakes serve both openings, so this journal still begins with the four entries of the
  // reports; only the last two are new.
  EXPECT_EQ(Journal(), (Entries{"open checkpoint", "open dlq", "close checkpoint", "close dlq",
                                "open checkpoint", "close checkpoint"}));
  EXPECT_EQ(ShutdownWarnings(), Entries{});
}

TEST_F(ProviderTest, FailedReportAndCheckpointOpenings) {
  const base::Error boom("boom");
  struct Case {
    std::string name;
    bool reports;  // OpenReports, else OpenCheckpoint
    std::function<void(config::Config&, FakeFactories&)> arrange;
    std::string want;
    Entries want_journal;
  };
  // These rows compare the whole error text. When the store itself fails there is nothing to
  // close; when the dead letters fail after it, the store has to be closed again.
  const std::vector<Case> cases = {
      {"reports, invalid config",
       true,
       [](config::Config& c, FakeFactories&) { c.Checkpoint.URI = ""; },
       "invalid config: checkpoint-uri required (set it, or destination-uri for it to follow)",
       {}},
      {"checkpoint, invalid config",
       false,
       [](config::Config& c, FakeFactories&) { c.Checkpoint.URI = "couchbase://db"; },
       "invalid config: checkpoint-uri must be a mongodb:// URI pointing at the morrant-tolmen "
       "proxy, got scheme \"couchbase\"",
       {}},
      {"reports, store",
       true,
       [&boom](config::Config&, FakeFactories& f) { f["checkpoint"].open_failure = boom; },
       "checkpoint: boom",
       {"open checkpoint"}},
      {"checkpoint, store",
       false,
       [&boom](config::Config&, FakeFactories& f) { f["checkpoint"].open_failure = boom; },
       "checkpoint: boom",
       {"open checkpoint"}},
      {"reports, dlq after the store",
       true,
       [&boom](config::Config&, FakeFactories& f) { f["dlq"].open_failure = boom; },
       "dlq: boom",
       {"open checkpoint", "open dlq", "close checkpoint"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rt = std::make_shared<FakeRuntime>();
    // No logger is set, so Logger() gives null here, and an opening has to cope with that.
    rt->cfg = testing::ValidConfig();
    auto f = std::make_shared<FakeFactories>();
    tc.arrange(*rt->cfg, *f);
    const auto p = newProvider(rt, f, clock_);
    // The error is copied out before the temporary result is destroyed at the end of the
    // statement.
    const base::Error err =
        tc.reports ? p->OpenReports(ctx_).error() : p->OpenCheckpoint(ctx_).error();
    EXPECT_EQ(err.Text(), tc.want);
    EXPECT_EQ(f->journal().Entries(), tc.want_journal);
  }
}

TEST_F(ProviderTest, ShutdownDeadlineComesFromTheLimitOr30Seconds) {
  // A positive limit is used as it is; zero and negative ones fall back to 30 seconds instead of
  // giving a deadline that has already passed.
  const struct {
    base::Duration limit;
    base::Duration want;
  } cases[] = {
      {seconds(2), seconds(2)},
      {base::Duration::zero(), seconds(30)},
      {-seconds(1), seconds(30)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(base::FormatDuration(tc.limit));
    cfg().Limits.ShutdownTimeout = tc.limit;
    auto opened = p_->OpenEngine(ctx_);
    ASSERT_TRUE(opened) << opened.error().Text();
    opened->release();
    // The clock stands still, so the deadline is exactly now plus the expected duration, 2 seconds
    // in the first case. The source closes first and the dlq last, and both have to see that same
    // deadline.
    EXPECT_EQ((*f_)["source"].close_deadline, clock_.Now().Add(tc.want));
    EXPECT_EQ((*f_)["dlq"].close_deadline, clock_.Now().Add(tc.want));
  }
}

TEST_F(ProviderTest, ReleaseAfterCancellationStillClosesEverything) {
  // All three kinds of opening get the same context, and it is cancelled only after they have
  // succeeded.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto engine = p_->OpenEngine(ctx);
  ASSERT_TRUE(engine) << engine.error().Text();
  auto reports = p_->OpenReports(ctx);
  ASSERT_TRUE(reports) << reports.error().Text();
  auto store = p_->OpenCheckpoint(ctx);
  ASSERT_TRUE(store) << store.error().Text();
  cancel();

  engine->release();
  reports->release();
  store->release();
  // Every closing needs a live context: a cancelled one would have failed
  // them all and been logged.
  EXPECT_EQ(Journal(), Concat({kOpenAll,
                               {"open checkpoint", "open dlq", "open checkpoint"},
                               kCloseAll,
                               {"close checkpoint", "close dlq", "close checkpoint"}}));
  EXPECT_EQ(ShutdownWarnings(), Entries{});
}

TEST_F(ProviderTest, AClosingPastTheDeadlineSeesItExpireAndIsLogged) {
  cfg().Limits.ShutdownTimeout = seconds(3);
  (*f_)["dlq"].close_waits_for_end = true;
  auto opened = p_->OpenEngine(ctx_);
  ASSERT_TRUE(opened) << opened.error().Text();

  // Read before the release starts. The clock does not move until Advance, so this is also the
  // moment the deadline is counted from.
  const base::Time start = clock_.Now();
  // The release blocks inside the dlq's closing, so it runs on its own thread while this one moves
  // the clock.
  std::jthread release([&opened] { opened->release(); });
  // Only the deadline ends the dlq's closing, and only the clock moves it.
  ASSERT_TRUE(f_->journal().WaitFor("close dlq", seconds(30)));
  // Exactly the limit is enough to end the context. It does not matter whether the closing has
  // begun to wait yet, since the context is past its deadline either way.
  clock_.Advance(seconds(3));
  // The closings are complete only after the join, so the checks on the journal and the warnings
  // come after it.
  release.join();

  EXPECT_EQ((*f_)["dlq"].close_deadline, start.Add(seconds(3)));
  EXPECT_EQ(Journal(), Concat({kOpenAll, kCloseAll}));
  // The other three closed before the clock moved, so only the dlq is reported.
  EXPECT_EQ(ShutdownWarnings(), Entries{"dlq: context deadline exceeded"});
}

TEST_F(ProviderTest, ClosingFailuresAreJoinedIntoOneWarning) {
  const base::Error source_failed("source pool busy");
  const base::Error ckpt_failed("checkpoint socket reset");
  const base::Error dlq_failed("dlq fsync failed");
  struct Case {
    std::string name;
    bool runtime_logger;  // else the process-wide default logs
    bool reports;         // OpenReports, else OpenEngine
    std::vector<std::pair<std::string, base::Error>> failures;
    std::string want;
  };
  // The text lists failures in closing order, joined by newlines, whatever order they were
  // scripted in: the first case names checkpoint before source, yet the source's failure comes
  // first. Engine failures carry the adapter's name as a prefix; report failures do not.
  const std::vector<Case> cases = {
      {"engine, source and checkpoint",
       true,
       false,
       {{"checkpoint", ckpt_failed}, {"source", source_failed}},
       "source: source pool busy\ncheckpoint: checkpoint socket reset"},
      {"engine, through the default logger",
       false,
       false,
       {{"dlq", dlq_failed}},
       "dlq: dlq fsync failed"},
      {"reports, without names",
       true,
       true,
       {{"dlq", dlq_failed}, {"checkpoint", ckpt_failed}},
       "checkpoint socket reset\ndlq fsync failed"},
  };
  // The default logger is process-wide, so it is kept here and put back after the loop for the
  // tests that follow.
  const log::Logger previous = log::Default();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Two sinks per case tell where the warning went: one has to receive it and the other has to
    // stay empty.
    auto runtime_sink = std::make_shared<log::MemorySink>();
    auto default_sink = std::make_shared<log::MemorySink>();
    log::SetDefault(log::Logger(default_sink, log::Level::Info));
    auto rt = std::make_shared<FakeRuntime>();
    rt->cfg = testing::ValidConfig();
    // Left unset, the runtime's Logger() is null and the warning has to go to the default logger.
    if (tc.runtime_logger) rt->logger = log::Logger(runtime_sink, log::Level::Info);
    auto f = std::make_shared<FakeFactories>();
    for (const auto& [adapter, err] : tc.failures) (*f)[adapter].close_failure = err;
    const auto p = newProvider(rt, f, clock_);

    if (tc.reports) {
      auto opened = p->OpenReports(ctx_);
      ASSERT_TRUE(opened) << opened.error().Text();
      opened->release();
    } else {
      auto opened = p->OpenEngine(ctx_);
      ASSERT_TRUE(opened) << opened.error().Text();
      opened->release();
      // A failed closing does not stop the later ones: all four are journalled even when the
      // source, which closes first, fails.
      EXPECT_EQ(f->journal().Entries(), Concat({kOpenAll, kCloseAll}));
    }
    const auto& logged = tc.runtime_logger ? *runtime_sink : *default_sink;
    const auto& quiet = tc.runtime_logger ? *default_sink : *runtime_sink;
    // One entry is expected even when two adapters failed, as their errors share a single record.
    EXPECT_EQ(ShutdownWarnings(logged), Entries{tc.want});
    EXPECT_EQ(quiet.Lines(), Entries{});
  }
  log::SetDefault(previous);
}

}  // namespace
}  // namespace ferrolt::wiring
