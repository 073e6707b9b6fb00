/*
 * Drives Logger against an in-memory sink and parses the captured lines back as JSON, one object
 * per record. The tests cover field order and value formatting, the minimum level, level names,
 * the replaceable process-wide default, and records written from several threads through child
 * loggers that share one sink.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/time.h"

namespace ferrolt::log {
namespace {

using nlohmann::ordered_json;

// parse throws on a malformed line, so a torn or interleaved record fails the calling test.
// ordered_json keeps keys as written, which the field order check depends on.
std::vector<ordered_json> Records(const MemorySink& sink) {
  std::vector<ordered_json> out;
  for (const auto& line : sink.Lines()) out.push_back(ordered_json::parse(line));
  return out;
}

TEST(Logger, WritesTimeLevelMessageThenAttributesInOrder) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Level::Info);
  // Attributes given to With come before those of the call itself, hence run_id ahead of
  // collection in the expected keys.
  Logger run = logger.With({{"run_id", "r1"}});
  run.Info("snapshot started", {{"collection", "orders"},
                                {"workers", 8},
                                {"ratio", 0.5},
                                {"dry", false},
                                {"wait", base::Duration{1'500'000}},
                                {"err", base::Error("boom \"x\"")},
                                {"none", nullptr}});
  auto recs = Records(*sink);
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "run_id", "collection",
                                            "workers", "ratio", "dry", "wait", "err", "none"}));
  EXPECT_EQ(r["level"], "INFO");
  EXPECT_EQ(r["msg"], "snapshot started");
  EXPECT_EQ(r["run_id"], "r1");
  EXPECT_EQ(r["workers"], 8);
  EXPECT_EQ(r["ratio"], 0.5);
  EXPECT_EQ(r["dry"], false);
  // 1'500'000 nanoseconds are written as text in the largest fitting unit, not as a number.
  EXPECT_EQ(r["wait"], "1.5ms");
  EXPECT_EQ(r["err"], "boom \"x\"");
  EXPECT_TRUE(r["none"].is_null());
  // RFC 3339 with a fraction and a zone.
  const std::string t = r["time"];
  // A date such as 2006-01-02 fills indexes 0 to 9, so T sits at 10 and the fraction's point at
  // 19. A numeric zone like +02:00 takes the last six characters.
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t[19], '.');
  EXPECT_TRUE(t.back() == 'Z' || t[t.size() - 6] == '+' || t[t.size() - 6] == '-') << t;
}

TEST(Logger, MinimumLevelFilters) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Level::Warn);
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  auto recs = Records(*sink);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[1]["level"], "ERROR");
}

TEST(Logger, ParseLevelIsExactAndFallsBackToInfo) {
  struct Case {
    const char* name;
    Level level;
  };
  // Only the exact lower-case names match; other case, a longer word, a trailing space or an empty
  // name gives Info.
  const Case cases[] = {{"debug", Level::Debug}, {"info", Level::Info},    {"warn", Level::Warn},
                        {"error", Level::Error}, {"DEBUG", Level::Info},   {"Warn", Level::Info},
                        {"", Level::Info},       {"warning", Level::Info}, {"debug ", Level::Info}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseLevel(c.name), c.level);
  }
}

TEST(Logger, DefaultIsReplaceable) {
  auto sink = std::make_shared<MemorySink>();
  Logger previous = Default();
  SetDefault(Logger(sink, Level::Debug));
  Debug("via default", {{"k", "v"}});
  // The default is shared by the whole process, so it is put back before the checks; otherwise
  // later tests would log into this sink.
  SetDefault(previous);
  auto recs = Records(*sink);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["msg"], "via default");
}

TEST(Logger, ConcurrentRecordsStayWhole) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Level::Info);
  {
    // Leaving this scope joins the threads, so the sink is read only after 4 * 200 = 800 records
    // are in.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        Logger child = logger.With({{"writer", t}});
        for (int i = 0; i < 200; ++i) child.Info("applied", {{"seq", i}});
      });
    }
  }
  auto recs = Records(*sink);
  EXPECT_EQ(recs.size(), 800u);
}

}  // namespace
}  // namespace ferrolt::log
