/*
 * Checks the Prometheus emitter by what a scrape of it shows and by what it logs. Tests request
 * instruments by name and tags, update them, then look up single series in the exposition text
 * with Sample(). A family that cannot be registered still yields a working instrument, but its
 * values stay out of the scrape and one warning goes to the log, which the fixture captures in a
 * MemorySink. The last test runs lookups, updates and scrapes from several threads at once.
 */
#include "metrics/prom.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"

namespace ferrolt::metrics {
namespace {

// Has to match the emitter's log message word for word. If the two drift apart, Warnings() finds
// nothing, and a check that expects no warnings passes without proving anything.
constexpr std::string_view kRegistrationWarning =
    "metric registration failed; its observations will not be scraped";

// The value of the sample whose name and labels are exactly `series`
// (labels in the exposition's sorted order), if present.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The length check guards the index. Asking for a space right after the series stops "a_b"
    // from matching "a_b_total 1" or "a_b{x="1"} 1".
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

class PromTest : public ::testing::Test {
 protected:
  // A failed scrape is recorded without ending the test, and the empty text then makes the sample
  // checks fail as well.
  std::string Scrape() {
    auto text = prom_->Scrape();
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const std::string& line : sink_->Lines()) {
      if (line.find(kRegistrationWarning) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Declared before prom_, whose initializer hands this sink to the logger; members are
  // initialized in declaration order.
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<Prom> prom_ = NewProm(log::Logger(sink_, log::Level::Debug));
};

TEST_F(PromTest, DotsInNamesBecomeUnderscores) {
  prom_->Counter("a.b")->Inc();
  const std::string text = Scrape();
  EXPECT_NE(text.find("# TYPE a_b counter"), std::string::npos) << text;
  EXPECT_EQ(Sample(text, "a_b"), 1.0) << text;
  EXPECT_EQ(text.find("a.b"), std::string::npos) << text;
}

TEST_F(PromTest, SameNameAndTagsInAnyOrderUpdateOneSeries) {
  prom_->Counter("ferrolt_docs_total", {{"x", "1"}, {"y", "2"}})->Inc();
  prom_->Counter("ferrolt_docs_total", {{"y", "2"}, {"x", "1"}})->Add(2);
  prom_->Counter("ferrolt_docs_total", {{"x", "1"}, {"y", "2"}})->Add(0.5);
  const std::string text = Scrape();
  // The three requests reach one series whatever their tag order: 1 + 2 + 0.5 = 3.5.
  EXPECT_EQ(Sample(text, R"(ferrolt_docs_total{x="1",y="2"})"), 3.5) << text;
}

TEST_F(PromTest, LabelsAreFixedByTheFirstRequest) {
  prom_->Counter("ferrolt_dlq_total", {{"phase", "snapshotting"}, {"collection", "users"}})->Inc();
  // The first request fixed the label names as collection and phase. Here the absent collection is
  // exposed as an empty value and the unknown op is dropped, without a refusal or a warning.
  prom_->Counter("ferrolt_dlq_total", {{"phase", "streaming"}, {"op", "upsert"}})->Add(4);
  const std::string text = Scrape();
  EXPECT_EQ(Sample(text, R"(ferrolt_dlq_total{collection="users",phase="snapshotting"})"), 1.0)
      << text;
  EXPECT_EQ(Sample(text, R"(ferrolt_dlq_total{collection="",phase="streaming"})"), 4.0) << text;
  EXPECT_EQ(text.find("op="), std::string::npos) << text;
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(PromTest, ALaterTagWithTheSameKeyWins) {
  prom_->Counter("ferrolt_keys_total", {{"k", "first"}, {"k", "second"}})->Inc();
  const std::string text = Scrape();
  EXPECT_EQ(Sample(text, R"(ferrolt_keys_total{k="second"})"), 1.0) << text;
  EXPECT_EQ(text.find("first"), std::string::npos) << text;
}

TEST_F(PromTest, AGaugeUnderACounterNameIsNeverExposedAndWarnedOnce) {
  prom_->Counter("ferrolt_writes_total")->Inc();
  auto gauge = prom_->Gauge("ferrolt_writes_total");
  // The refused gauge can still be set, but its 42 must reach neither the counter's series nor the
  // scrape. The second request below must not warn again.
  gauge->Set(42);
  prom_->Gauge("ferrolt_writes_total")->Add(7);

  const std::string text = Scrape();
  EXPECT_EQ(Sample(text, "ferrolt_writes_total"), 1.0) << text;
  EXPECT_EQ(text.find("gauge"), std::string::npos) << text;
  EXPECT_EQ(text.find("42"), std::string::npos) << text;
  const auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(R"("level":"WARN")"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(R"("metric":"ferrolt_writes_total")"), std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find(R"("err":")"), std::string::npos) << warnings[0];
}

TEST_F(PromTest, NamesThatMeetAfterReplacingDotsShareAnEqualFamily) {
  prom_->Counter("ferrolt.shared.total", {{"k", "v"}})->Inc();
  prom_->Counter("ferrolt_shared_total", {{"k", "v"}})->Inc();
  // Same exposed name, other labels: refused.
  prom_->Counter("ferrolt.shared_total", {{"other", "v"}})->Inc();
  const std::string text = Scrape();
  // Both spellings are exposed as ferrolt_shared_total with the label k, so each Inc lands on one
  // series and gives 2.
  EXPECT_EQ(Sample(text, R"(ferrolt_shared_total{k="v"})"), 2.0) << text;
  EXPECT_EQ(text.find("other"), std::string::npos) << text;
  const auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  // The warning carries the name as it was requested, dot included, not the exposed form.
  EXPECT_NE(warnings[0].find(R"("metric":"ferrolt.shared_total")"), std::string::npos)
      << warnings[0];
}

TEST_F(PromTest, RefusedFamiliesStillWorkButAreNotScraped) {
  struct Case {
    std::string name;
    std::function<void(Prom&)> use;
  };
  const std::vector<Case> cases = {
      {"invalid metric name", [](Prom& p) { p.Counter("9lives")->Inc(); }},
      {"dash in metric name", [](Prom& p) { p.Gauge("ferrolt-lag")->Set(3); }},
      {"invalid label name",
       [](Prom& p) {
         p.Counter("ferrolt_bad_total", {{"a-b", "1"}})->Inc();
       }},
      {"reserved label name",
       [](Prom& p) {
         p.Counter("ferrolt_res_total", {{"__x", "1"}})->Inc();
       }},
      {"le on a histogram",
       [](Prom& p) {
         p.Histogram("ferrolt_lat", {{"le", "1"}})->Observe(1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh emitter and sink for each case, so that the empty scrape and the single warning can
    // come only from that case.
    auto sink = std::make_shared<log::MemorySink>();
    auto prom = NewProm(log::Logger(sink, log::Level::Debug));
    c.use(*prom);
    // The second use repeats the same refused request; the line count below shows that it adds no
    // second warning.
    c.use(*prom);
    auto text = prom->Scrape();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "");
    ASSERT_EQ(sink->Lines().size(), 1u);
    EXPECT_NE(sink->Lines()[0].find(kRegistrationWarning), std::string::npos);
  }
}

TEST_F(PromTest, HistogramObservationLandsInItsBucketAndAbove) {
  prom_->Histogram("ferrolt_flush_seconds")->Observe(0.3);
  const std::string text = Scrape();
  // Buckets are cumulative: 0.3 lies above 0.25 and below 0.5, so each bound from 0.5 up to +Inf
  // counts it.
  const std::vector<std::pair<std::string, double>> buckets = {
      {"0.005", 0}, {"0.01", 0}, {"0.025", 0}, {"0.05", 0}, {"0.1", 0}, {"0.25", 0},
      {"0.5", 1},   {"1", 1},    {"2.5", 1},   {"5", 1},    {"10", 1},  {"+Inf", 1}};
  for (const auto& [le, want] : buckets) {
    SCOPED_TRACE(le);
    EXPECT_EQ(Sample(text, "ferrolt_flush_seconds_bucket{le=\"" + le + "\"}"), want) << text;
  }
  EXPECT_EQ(Sample(text, "ferrolt_flush_seconds_count"), 1.0);
  EXPECT_EQ(Sample(text, "ferrolt_flush_seconds_sum"), 0.3);
}

TEST_F(PromTest, InstrumentsUpdateTheirSeries) {
  auto counter = prom_->Counter("ferrolt_c_total");
  counter->Add(2);
  counter->Add(-5);  // counters only go up
  counter->Inc();
  auto gauge = prom_->Gauge("ferrolt_g_ratio");
  gauge->Set(0.75);
  gauge->Add(-0.5);
  const std::string text = Scrape();
  // 2 + 1 = 3, the negative step being ignored. The gauge does accept one: 0.75 - 0.5 = 0.25,
  // exact in binary, so plain equality holds.
  EXPECT_EQ(Sample(text, "ferrolt_c_total"), 3.0) << text;
  EXPECT_EQ(Sample(text, "ferrolt_g_ratio"), 0.25) << text;
  EXPECT_NE(text.find("# TYPE ferrolt_g_ratio gauge"), std::string::npos) << text;
}

TEST_F(PromTest, AnInstrumentOutlivesItsEmitter) {
  auto counter = prom_->Counter("ferrolt_late_total");
  auto histogram = prom_->Histogram("ferrolt_late_seconds");
  // Drops the fixture's reference to the emitter. The instruments must keep alive whatever they
  // write to; the calls below have no expectations and only need to run without touching freed
  // memory.
  prom_.reset();
  counter->Inc();
  histogram->Observe(1);
}

TEST(PromConcurrencyTest, LookupsUpdatesAndScrapesRunTogether) {
  auto prom = NewProm(log::Logger(std::make_shared<log::MemorySink>(), log::Level::Debug));
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::atomic<bool> done{false};
  std::jthread scraper([&] {
    while (!done.load()) {
      auto text = prom->Scrape();
      ASSERT_TRUE(text.has_value());
    }
  });
  {
    // The workers join at the end of this scope, so the scraper keeps running for as long as they
    // register and update.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        // Eight threads share three collections, so threads race on the same series: c0 and c1 get
        // 1500 increments each, c2 gets 1000.
        const std::string coll = fmt::format("c{}", t % 3);
        for (int i = 0; i < kRounds; ++i) {
          prom->Counter("ferrolt_docs_total", {{"collection", coll}})->Inc();
          prom->Gauge("ferrolt.lag", {{"w", std::to_string(t)}})->Set(i);
          prom->Histogram("ferrolt_obs_seconds")->Observe(0.01 * (i % 100));
        }
      });
    }
  }
  // Must come before the join, because the scraper loops until it sees the flag.
  done.store(true);
  scraper.join();

  auto text = prom->Scrape();
  ASSERT_TRUE(text.has_value());
  double total = 0;
  for (int c = 0; c < 3; ++c) {
    total +=
        Sample(*text, "ferrolt_docs_total{collection=\"c" + std::to_string(c) + "\"}").value_or(0);
  }
  // The three series add up to 8 * 500 = 4000; a lost increment, or a series split in two, would
  // show here.
  EXPECT_EQ(total, kThreads * kRounds);
  EXPECT_EQ(Sample(*text, "ferrolt_obs_seconds_count"), kThreads * kRounds);
  // The label w gives each thread a gauge of its own, so the last value set by thread 3, 499, has
  // to remain.
  EXPECT_EQ(Sample(*text, R"(ferrolt_lag{w="3"})"), kRounds - 1);
}

}  // namespace
}  // namespace ferrolt::metrics
