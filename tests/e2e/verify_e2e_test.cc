// verify --full through the built binary: every document of both sides,
// _ids of kinds no range can bound, indexes, and a pass beside a streaming
// run whose differences in flight are read again before they count.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/stream_fixture.h"

namespace ferrolt::e2e {
namespace {

using OrderedJson = nlohmann::ordered_json;

class VerifyFullE2E : public StreamE2E {
 protected:
  // The same documents on both sides, written directly.
  void SeedBoth(std::string_view collection, const std::vector<std::string>& json_docs) const {
    Seed(collection, json_docs);
    std::vector<std::string> docs;
    docs.reserve(json_docs.size());
    for (const std::string& j : json_docs) docs.push_back(Bson(j));
    const auto st = destination_->Insert(kDatabase, collection, docs);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // verify --full -o json; the report (null when none was printed).
  OrderedJson FullJSON(testing::ProcessResult& r, const Args& extra = {}) const {
    Args args = {"--full", "-o", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    r = Run(Verify(args));
    try {
      return OrderedJson::parse(r.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no JSON report: " << e.what() << "\n" << r.out << r.err;
      return nullptr;
    }
  }

  static std::vector<std::string> Keys(const OrderedJson& examples) {
    std::vector<std::string> keys;
    for (const OrderedJson& e : examples) keys.push_back(e.at("Key"));
    return keys;
  }
};

// One document missing, one extra and one different among 100,000, each
// found with its key and digests, in the documented key order; the table
// an operator reads says the same.
TEST_F(VerifyFullE2E, FindsOneMissingOneExtraOneDifferentAmongAHundredThousand) {
  constexpr int kDocs = 100'000;
  std::vector<std::string> docs;
  docs.reserve(kDocs);
  for (int i = 0; i < kDocs; ++i) {
    docs.push_back(fmt::format(R"({{"_id": {}, "name": "item {}", "n": {}}})", i, i, i % 97));
  }
  SeedBoth("items", docs);
  SeedBoth("small", Numbered(3));
  DestinationCommand(R"({"delete": "items", "deletes": [{"q": {"_id": 31337}, "limit": 1}]})");
  DestinationCommand(R"({"insert": "items", "documents": [{"_id": 100000, "name": "stray"}]})");
  DestinationCommand(
      R"({"update": "items", "updates": [{"q": {"_id": 77777}, "u": {"$set": {"n": -1}}}]})");

  testing::ProcessResult r;
  const OrderedJson report = FullJSON(r);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err),
            "ferrolt: verify: 1 missing, 1 extra, 1 different, 0 unchecked collections, 0 index "
            "and 0 option differences");
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "Matches", "Checked", "Matched", "Missing", "Extra", "Different", "Rechecked",
                      "RecheckedAway", "Collections", "MissingExamples", "ExtraExamples",
                      "DifferentExamples", "IndexDifferences", "DeferredIndexes",
                      "CollectionDifferences", "StartedAt", "FinishedAt", "Elapsed"}));
  EXPECT_EQ(report.at("Matches"), false);
  EXPECT_EQ(report.at("Checked"), kDocs + 3);
  EXPECT_EQ(report.at("Matched"), kDocs + 3 - 2);
  EXPECT_EQ(report.at("Missing"), 1);
  EXPECT_EQ(report.at("Extra"), 1);
  EXPECT_EQ(report.at("Different"), 1);
  // Each difference outlived its rechecks: nothing is streaming here.
  EXPECT_EQ(report.at("Rechecked"), 3);
  EXPECT_EQ(report.at("RecheckedAway"), 0);
  EXPECT_EQ(Keys(report.at("MissingExamples")),
            std::vector<std::string>{R"({"_id": {"$numberInt":"31337"}})"});
  EXPECT_EQ(Keys(report.at("ExtraExamples")),
            std::vector<std::string>{R"({"_id": {"$numberInt":"100000"}})"});
  EXPECT_EQ(Keys(report.at("DifferentExamples")),
            std::vector<std::string>{R"({"_id": {"$numberInt":"77777"}})"});
  const OrderedJson& different = report.at("DifferentExamples").at(0);
  EXPECT_EQ(different.at("Collection"), "items");
  EXPECT_EQ(different.at("SrcSHA").get<std::string>().size(), 16U);
  EXPECT_EQ(different.at("DstSHA").get<std::string>().size(), 16U);
  EXPECT_NE(different.at("SrcSHA"), different.at("DstSHA"));
  EXPECT_EQ(report.at("MissingExamples").at(0).at("DstSHA"), "");
  EXPECT_EQ(report.at("ExtraExamples").at(0).at("SrcSHA"), "");
  ASSERT_EQ(report.at("Collections").size(), 2U);
  for (const OrderedJson& c : report.at("Collections")) {
    const bool items = c.at("Collection") == "items";
    EXPECT_EQ(c.at("Checked"), items ? kDocs : 3) << c.dump();
    EXPECT_EQ(c.at("Missing"), items ? 1 : 0) << c.dump();
    EXPECT_EQ(c.at("Unchecked"), "") << c.dump();
  }

  const auto table = Run(Verify({"--full"}));
  EXPECT_EQ(table.exit_code, 1);
  for (const std::string& line :
       {std::string("result:     NOT matched (see below)"),
        fmt::format("checked:    {} documents in 2 collections", kDocs + 3),
        std::string("missing on the destination (the first 1):"),
        std::string(R"(items       {"_id": {"$numberInt":"31337"}})")}) {
    EXPECT_NE(table.out.find(line), std::string::npos) << line << "\n" << table.out;
  }
}

// _ids that no range can bound (dates, embedded documents, and a mix of
// kinds) are checked whole, by the full and the sampled verify alike.
TEST_F(VerifyFullE2E, DateAndEmbeddedDocumentIDsAreChecked) {
  std::vector<std::string> dates;
  std::vector<std::string> embedded;
  for (int i = 0; i < 200; ++i) {
    dates.push_back(fmt::format(R"({{"_id": {{"$date": {{"$numberLong": "{}"}}}}, "i": {}}})",
                                1'700'000'000'000LL + i * 60'000LL, i));
    embedded.push_back(fmt::format(R"({{"_id": {{"a": {}, "b": "x{}"}}, "i": {}}})", i % 7, i, i));
  }
  SeedBoth("dates", dates);
  SeedBoth("embedded", embedded);
  // Every kind MongoDB takes as an _id (not arrays, regular expressions or
  // undefined).
  SeedBoth("mixed",
           {R"({"_id": null})", R"({"_id": true})", R"({"_id": {"$numberDecimal": "1.5"}})",
            R"({"_id": {"$minKey": 1}})", R"({"_id": {"$maxKey": 1}})",
            R"({"_id": {"$binary": {"base64": "AQI=", "subType": "00"}}})",
            R"({"_id": {"$timestamp": {"t": 5, "i": 1}}})", R"({"_id": "text"})", R"({"_id": 3})"});

  testing::ProcessResult r;
  OrderedJson report = FullJSON(r);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(report.at("Matches"), true);
  EXPECT_EQ(report.at("Checked"), 200 + 200 + 9);
  EXPECT_EQ(report.at("Matched"), 200 + 200 + 9);

  const auto sampled = Run(Verify());
  EXPECT_EQ(sampled.exit_code, 0) << sampled.out << sampled.err;
  const OrderedJson sample = OrderedJson::parse(sampled.out);
  EXPECT_GT(sample.at("SampleSize").get<int>(), 0);
  EXPECT_EQ(sample.at("Matched"), sample.at("SampleSize"));
  EXPECT_FALSE(sample.contains("Unchecked")) << sampled.out;

  // A date and an embedded document gone from the destination are found.
  DestinationCommand(
      R"({"delete": "dates", "deletes": [{"q": {"_id": {"$date": {"$numberLong": "1700000060000"}}}, "limit": 1}]})");
  DestinationCommand(
      R"({"delete": "embedded", "deletes": [{"q": {"_id": {"a": 3, "b": "x10"}}, "limit": 1}]})");
  report = FullJSON(r);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(report.at("Missing"), 2);
  EXPECT_EQ(Keys(report.at("MissingExamples")),
            (std::vector<std::string>{
                R"({"_id": {"$date":{"$numberLong":"1700000060000"}}})",
                R"({"_id": {"a": {"$numberInt":"3"},"b": "x10"}})",
            }));
}

// An index dropped on the destination is a difference; a unique index a
// run has deferred until its cut-over is told apart and is not.
TEST_F(VerifyFullE2E, IndexDifferencesAndDeferredIndexes) {
  Seed("users", {R"({"_id": 1, "email": "a@x", "city": "Oslo"})",
                 R"({"_id": 2, "email": "b@x", "city": "Rome"})"});
  CreateIndexes("users", R"([{"key": {"email": 1}, "name": "email_1", "unique": true},
      {"key": {"city": 1}, "name": "city_1"}])");
  const std::string run = "indexed";
  auto p = StartStreaming(Streaming("run", run));
  ASSERT_NE(p, nullptr);
  Interrupt(*p, run);

  testing::ProcessResult r;
  OrderedJson report = FullJSON(r, {"--run-id", run});
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(report.at("IndexDifferences").empty()) << report.dump();
  ASSERT_EQ(report.at("DeferredIndexes").size(), 1U) << report.dump();
  EXPECT_EQ(report.at("DeferredIndexes").at(0).at("Name"), "email_1");
  EXPECT_TRUE(report.at("DeferredIndexes")
                  .at(0)
                  .at("Difference")
                  .get<std::string>()
                  .starts_with("deferred until cut-over"))
      << report.dump();

  // Without the run the unenforced index is a difference like any other.
  report = FullJSON(r);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(report.at("IndexDifferences").size(), 1U) << report.dump();
  EXPECT_EQ(report.at("IndexDifferences").at(0).at("Name"), "email_1");

  DestinationCommand(R"({"dropIndexes": "users", "index": "city_1"})");
  report = FullJSON(r, {"--run-id", run});
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(report.at("IndexDifferences").size(), 1U) << report.dump();
  EXPECT_EQ(report.at("IndexDifferences").at(0).at("Name"), "city_1");
  EXPECT_EQ(report.at("IndexDifferences").at(0).at("Difference"), "missing on the destination");
  EXPECT_EQ(report.at("Matched"), 2);
}

// Beside a run that streams while the application writes, what the pass
// sees differ is changes in flight: read again once the stream has applied
// them, they are gone, and the pass says how many it rechecked.
TEST_F(VerifyFullE2E, BesideAStreamingRunChangesInFlightAreRecheckedAway) {
  Seed("a", Numbered(2000));
  Seed("b", Numbered(2000));
  const std::string run = "live";
  auto p = StartStreaming(Streaming("run", run, 4, 500, "1s"));
  ASSERT_NE(p, nullptr);
  // The stream's first writes are held 3 s on the destination, so every
  // change made before the pass reads is still in flight when it reads,
  // however fast or slow this machine is; the rechecks, 2 s apart, outlast
  // the hold. Without it the stream could apply a quiet writer's changes
  // before the pass, and it would meet none.
  FailPoint(*destination_, R"({"configureFailPoint": "failCommand", "mode": {"times": 4},
      "data": {"failCommands": ["bulkWrite"], "blockConnection": true, "blockTimeMS": 3000}})");
  const auto writer = Writer({"a", "b"}, 2000, 23);
  writer->Start(200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto verify = Start(Verify({"--full", "-o", "json", "--run-id", run}));
  ASSERT_NE(verify, nullptr);
  std::this_thread::sleep_for(seconds(1));
  const auto writes = writer->Stop();
  const auto r = Finish(*verify);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const OrderedJson report = OrderedJson::parse(r.out);
  EXPECT_EQ(report.at("Matches"), true) << r.out;
  EXPECT_GT(report.at("Rechecked").get<int>(), 0) << r.out;
  EXPECT_EQ(report.at("RecheckedAway"), report.at("Rechecked")) << r.out;
  EXPECT_GT(writes.at("update") + writes.at("insert"), 0);
  WaitCaughtUp(run, *p);
  Interrupt(*p, run);
  ExpectSameAsSource();
}

}  // namespace
}  // namespace ferrolt::e2e
