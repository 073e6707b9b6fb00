// Whole snapshots through the built binary: every partition strategy copies
// every document byte for byte (an empty collection and one whose _ids are of
// several kinds included), builds the secondary indexes and leaves the run at
// streaming; permanently refused documents are dead-lettered and retryable
// failures retried.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/time.h"
#include "e2e/e2e_fixture.h"

namespace ferrolt::e2e {
namespace {

constexpr int kUsers = 60;
constexpr int kOrders = 45;

std::string OrderID(int i) { return fmt::format("65f1a2b3c4d5e6f70809{:04x}", i); }

// One kind of document per collection, with values of many BSON types, so
// that a re-encoding anywhere on the way would show.
std::vector<std::string> Users() {
  std::vector<std::string> out;
  for (int i = 0; i < kUsers; ++i) {
    out.push_back(fmt::format(
        R"({{"_id": {{"$numberInt": "{0}"}}, "email": "user{0}@example.test", "last": "L{1}",
            "first": "F{0}", "score": {{"$numberDouble": "{0}.25"}},
            "tags": ["t{2}", {{"$numberLong": "{0}"}}, null],
            "created": {{"$date": {{"$numberLong": "{3}"}}}},
            "avatar": {{"$binary": {{"base64": "AAEC", "subType": "00"}}}},
            "address": {{"city": "C{2}", "zip": {{"$numberInt": "{4}"}}}}}})",
        i, i % 7, i % 3, 1700000000000LL + i * 1000LL, 10000 + i));
  }
  return out;
}

std::vector<std::string> Orders() {
  std::vector<std::string> out;
  for (int i = 0; i < kOrders; ++i) {
    out.push_back(fmt::format(
        R"({{"_id": {{"$oid": "{0}"}}, "user": {{"$numberInt": "{1}"}},
            "total": {{"$numberDecimal": "{2}.99"}}, "lines": [{{"sku": "S{1}", "qty": 2}}]}})",
        OrderID(i), i % kUsers, i));
  }
  return out;
}

// _ids of every kind a collection may mix: three widths of numbers, texts,
// ObjectIds, a boolean and a null.
std::vector<std::string> Mixed() {
  return {
      R"({"_id": {"$numberInt": "1"}, "k": "int32"})",
      R"({"_id": {"$numberLong": "2"}, "k": "int64"})",
      R"({"_id": {"$numberDouble": "2.5"}, "k": "double"})",
      R"({"_id": {"$numberInt": "-7"}, "k": "negative"})",
      R"({"_id": "a", "k": "string"})",
      R"({"_id": "b", "k": "string"})",
      R"({"_id": "zz", "k": "string"})",
      R"({"_id": {"$oid": "65f1a2b3c4d5e6f708091a2b"}, "k": "oid"})",
      R"({"_id": {"$oid": "65f1a2b3c4d5e6f708091a2c"}, "k": "oid"})",
      R"({"_id": {"$oid": "65f1a2b3c4d5e6f708091a2d"}, "k": "oid"})",
      R"({"_id": true, "k": "bool"})",
      R"({"_id": null, "k": "null"})",
  };
}

// Kinds that can each bound a range, but not together: the smallest _id is
// a number and the largest an ObjectId.
std::vector<std::string> Kinds() {
  return {
      R"({"_id": {"$numberInt": "3"}})",
      R"({"_id": {"$numberLong": "40"}})",
      R"({"_id": {"$numberDouble": "-0.5"}})",
      R"({"_id": "m"})",
      R"({"_id": "n"})",
      R"({"_id": {"$oid": "65f1a2b3c4d5e6f708091b00"}})",
      R"({"_id": {"$oid": "65f1a2b3c4d5e6f708091b01"}})",
  };
}

class CopyE2E : public SnapshotE2E {
 protected:
  void SetUp() override {
    SnapshotE2E::SetUp();
    if (HasFatalFailure()) return;
    Seed("empty", {});
    Seed("kinds", Kinds());
    Seed("mixed", Mixed());
    Seed("orders", Orders());
    Seed("users", Users());
    CreateIndexes("users", R"([{"key": {"email": 1}, "name": "email_1", "unique": true},
                               {"key": {"last": 1, "first": -1}, "name": "last_1_first_-1"}])");
    CreateIndexes("orders", R"([{"key": {"user": 1}, "name": "user_1"}])");
    CreateIndexes("empty", R"([{"key": {"x": 1}, "name": "x_1"}])");
  }
};

TEST_F(CopyE2E, EveryStrategyCopiesEverythingAndEndsAtStreaming) {
  const std::map<std::string, size_t> counts = {{"empty", 0},
                                                {"kinds", Kinds().size()},
                                                {"mixed", Mixed().size()},
                                                {"orders", kOrders},
                                                {"users", kUsers}};
  using IndexList = std::map<std::string, std::string>;
  const std::map<std::string, IndexList> indexes = {
      {"users",
       {{"email_1", R"({"email":1} unique)"}, {"last_1_first_-1", R"({"last":1,"first":-1})"}}},
      {"orders", {{"user_1", R"({"user":1})"}}},
      {"empty", {{"x_1", R"({"x":1})"}}},
  };
  // Until the cut-over the destination has each unique index with the same
  // name and keys, but not enforced.
  std::map<std::string, IndexList> deferred = indexes;
  deferred["users"]["email_1"] = R"({"email":1})";
  // Why a collection that cannot be cut is planned as one range.
  const std::map<std::string, std::string> fallbacks = {
      {"kinds", "partition bounds span several _id types; planning the collection as one range"},
      {"mixed",
       "an _id of a kind that cannot bound a range; planning the collection as one range"}};
  // users and orders can be cut into ranges; the empty collection and those
  // of several _id kinds are planned as one range whatever the strategy.
  const std::set<std::string> cuttable = {"users", "orders"};
  bool first = true;
  for (const std::string strategy : {"single", "sampled", "ranged"}) {
    SCOPED_TRACE(strategy);
    const bool cuts = strategy != "single";
    if (!first) RestartDestination();
    first = false;
    const std::string run = "copy-" + strategy;
    const auto r =
        Run(Pipeline("snapshot", run,
                     {"--snapshot-partition-strategy", strategy, "--snapshot-range-samples", "6",
                      "--snapshot-write-batch-size", "7", "--snapshot-workers-per-collection", "3",
                      "--snapshot-range-min-batches", "0"}));
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Count(r.err, "ferrolt: "), 0U) << r.err;
    EXPECT_EQ(LogRecords(r.err, "snapshot complete; transitioning to streaming").size(), 1U);

    for (const auto& [collection, n] : counts) {
      SCOPED_TRACE(collection);
      ExpectCopied(collection);
      const auto progress = Checkpoints("progress", run);
      const auto it = std::find_if(progress.begin(), progress.end(),
                                   [&](const Json& p) { return p.at("collection") == collection; });
      ASSERT_NE(it, progress.end());
      const bool cut = cuts && cuttable.contains(collection);
      EXPECT_EQ(it->at("strategy"), cut ? strategy : "single");
      const auto ranges = Ranges(run, collection);
      int64_t copied = 0;
      for (const Json& range : ranges) {
        EXPECT_EQ(range.at("state"), 2) << range.dump();
        copied += range.at("copied").get<int64_t>();
      }
      EXPECT_EQ(copied, static_cast<int64_t>(n));
      if (cut) {
        EXPECT_GT(ranges.size(), 1U);
      } else {
        EXPECT_EQ(ranges.size(), 1U);
      }
    }

    // Each fallback to one range is explained, and only those.
    std::map<std::string, std::string> explained;
    for (const Json& rec : LogRecords(r.err)) {
      const std::string msg = rec.at("msg");
      if (rec.at("level") == "WARN" && msg.ends_with("planning the collection as one range")) {
        explained[rec.at("collection")] = msg;
      }
    }
    const std::map<std::string, std::string> none;
    EXPECT_EQ(explained, cuts ? fallbacks : none) << r.err;

    for (const auto& [collection, want] : indexes) {
      SCOPED_TRACE(collection);
      EXPECT_EQ(Indexes(*source_, collection), want);
      EXPECT_EQ(Indexes(*destination_, collection), deferred.at(collection));
    }

    const auto runs = Checkpoints("ckpt", run);
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].at("phase"), "streaming");
    EXPECT_EQ(runs[0].at("source_cluster"), "rs0");
    EXPECT_TRUE(Checkpoints("lease", run).empty()) << "the lease outlived the run";

    // The operator's view agrees.
    const auto status = Run(Status(run));
    ASSERT_EQ(status.exit_code, 0) << status.err;
    const Json report = Json::parse(status.out);
    EXPECT_EQ(report.at("Phase"), 2);
    EXPECT_EQ(report.at("T0Captured"), true);
    EXPECT_EQ(report.at("DLQCount"), 0);
    ASSERT_EQ(report.at("Snapshot").size(), counts.size());
    for (const Json& c : report.at("Snapshot")) {
      EXPECT_EQ(c.at("Copied"), counts.at(c.at("Collection"))) << c.dump();
      EXPECT_EQ(c.at("Pending"), 0) << c.dump();
      EXPECT_EQ(c.at("Inflight"), 0) << c.dump();
      EXPECT_EQ(c.at("Failed"), 0) << c.dump();
      EXPECT_GE(c.at("Done"), 1) << c.dump();
    }
  }
}

// A resume warns only about what the operator changed: a collection that
// could only be planned as one range (its _ids are of several kinds) is no
// change of theirs. A name in the include list that the source lacks is
// logged once.
TEST_F(SnapshotE2E, ResumesWarnOnlyAboutWhatTheOperatorChanged) {
  Seed("mixed",
       {R"({"_id": 1})", R"({"_id": "a"})", R"({"_id": {"$oid": "65f1a2b3c4d5e6f708090a0b"}})"});
  const std::string run = "drift";
  const auto first =
      Run(Pipeline("snapshot", run, {"--source-collections-include", "mixed,nothere"}));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto missing =
      LogRecords(first.err, "included collection not found on the source; nothing copied for it");
  ASSERT_EQ(missing.size(), 1U) << first.err;
  EXPECT_EQ(missing[0].at("collection"), "nothere");
  EXPECT_EQ(Checkpoints("progress", run).at(0).at("strategy"), "single");

  constexpr char kDrift[] =
      "snapshot partition strategy changed since this run was planned; the persisted plan governs "
      "the resume and the new value is ignored until the run is reset";
  // The same options again: the run is past its snapshot, so the command is
  // refused after the bootstrap, which is where the plan is compared.
  const auto same = Run(Pipeline("snapshot", run));
  EXPECT_EQ(same.exit_code, 1);
  EXPECT_TRUE(LogRecords(same.err, kDrift).empty()) << same.err;
  const auto changed = Run(Pipeline("snapshot", run, {"--snapshot-partition-strategy", "ranged"}));
  const auto drift = LogRecords(changed.err, kDrift);
  ASSERT_EQ(drift.size(), 1U) << changed.err;
  EXPECT_EQ(drift[0].at("collection"), "mixed");
  EXPECT_EQ(drift[0].at("configured"), "ranged");
}

const std::string kRefused = "refused by the e2e fail point";

// Documents the destination refuses for good are recorded, one line each, in
// the run's own dead-letter file; the run goes on and completes. A write
// that fails retryably is retried alone until it succeeds.
TEST_F(SnapshotE2E, DeadLettersAndRetriesLetTheRunComplete) {
  std::vector<std::string> items;
  for (int i = 0; i < 20; ++i) {
    items.push_back(fmt::format(R"({{"_id": {{"$numberInt": "{0}"}}, "v": {0}}})", i));
  }
  for (int i = 0; i < 5; ++i) items.push_back(fmt::format(R"({{"_id": "s-{0}", "v": {0}}})", i));
  for (int i = 0; i < 3; ++i) {
    items.push_back(fmt::format(R"({{"_id": {{"$oid": "65f1a2b3c4d5e6f70809aa0{}"}}}})", i));
  }
  Seed("items", items);
  Seed("other", Numbered(25));

  FailPoint(*destination_, fmt::format(R"({{"configureFailPoint": "failDocumentWrite",
      "mode": "alwaysOn", "data": {{"filter": {{"_id": {{"$in": [
        {{"$numberInt": "7"}}, "s-3", {{"$oid": "65f1a2b3c4d5e6f70809aa01"}}]}}}},
      "errorCode": 10334, "errmsg": "{}", "namespace": "shop.items",
      "operations": ["insert"]}}}})",
                                       kRefused));
  // The first bulk insert into other fails as a whole, then the first
  // document's own first retry.
  FailPoint(*destination_, R"({"configureFailPoint": "failCommand", "mode": {"times": 2},
      "data": {"failCommands": ["insert"], "errorCode": 91, "namespace": "shop.other"}})");

  const std::string run = "dlq-run";
  const auto r = Run(
      Pipeline("snapshot", run,
               {"--snapshot-partition-strategy", "single", "--snapshot-write-batch-size", "10"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Checkpoints("ckpt", run).at(0).at("phase"), "streaming");

  // One file, named after the run, beside the lock its writers share.
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dlq_)) {
    files.insert(entry.path().filename());
  }
  EXPECT_EQ(files, (std::set<std::string>{".lock", run + ".jsonl"}));

  std::ifstream in(DeadLetterFile(run));
  std::map<std::string, Json> by_key;
  for (std::string line; std::getline(in, line);) {
    const Json e = Json::parse(line);
    by_key[e.at("Key")] = e;
  }
  const std::vector<std::string> keys = {R"({"_id": {"$numberInt":"7"}})", R"({"_id": "s-3"})",
                                         R"({"_id": {"$oid":"65f1a2b3c4d5e6f70809aa01"}})"};
  ASSERT_EQ(by_key.size(), keys.size()) << "dead letters keyed " << Json(by_key).dump();
  std::set<std::string> ids;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(by_key.contains(key));
    const Json& e = by_key.at(key);
    EXPECT_EQ(e.at("RunID"), run);
    EXPECT_EQ(e.at("Phase"), 1);
    EXPECT_EQ(e.at("Collection"), "items");
    EXPECT_EQ(e.at("Error"), kRefused);
    EXPECT_EQ(e.at("Attempts"), 1);
    EXPECT_TRUE(e.at("BSON").is_null());
    EXPECT_TRUE(e.at("Event").is_null());
    EXPECT_EQ(e.at("Resolved"), false);
    EXPECT_TRUE(e.at("FailedAt").get<std::string>().ends_with("Z"));
    ids.insert(e.at("ID").get<std::string>());
  }
  EXPECT_EQ(ids.size(), keys.size()) << "dead-letter ids repeat";

  // Everything else of items arrived unchanged.
  std::vector<std::string> want;
  for (const std::string& doc : source_->Documents(kDatabase, "items")) {
    const Json id = ToJson(doc).at("_id");
    if (id == 7 || id == "s-3" || id == Json{{"$oid", "65f1a2b3c4d5e6f70809aa01"}}) continue;
    want.push_back(doc);
  }
  EXPECT_EQ(want.size(), items.size() - keys.size());
  EXPECT_TRUE(destination_->Documents(kDatabase, "items") == want);

  // The retried documents all arrived, after a logged retry.
  ExpectCopied("other");
  const auto retrying = LogRecords(r.err, "retry in progress");
  ASSERT_EQ(retrying.size(), 1U) << r.err;
  EXPECT_EQ(retrying[0].at("collection"), "other");
  EXPECT_EQ(retrying[0].at("op"), "snapshot insert");
  EXPECT_EQ(retrying[0].at("attempts"), 1);
  const auto succeeded = LogRecords(r.err, "retry succeeded");
  ASSERT_EQ(succeeded.size(), 1U) << r.err;
  EXPECT_EQ(succeeded[0].at("attempts"), 2);
  EXPECT_EQ(succeeded[0].at("key"), retrying[0].at("key"));

  const auto status = Run(Status(run));
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(Json::parse(status.out).at("DLQCount"), 3);
}

// A copy long enough for the periodic progress records: every insert into
// the collection waits a second at the destination, so 23 batches take more
// than 20 s. The records come every 10 s and once more at the end; the time
// left shrinks and the count only grows, up to what was copied.
TEST_F(SnapshotE2E, ProgressRecordsTellHowFarALongCopyHasGot) {
  constexpr int kDocs = 460;
  Seed("slow", Numbered(kDocs));
  FailPoint(*destination_, R"({"configureFailPoint": "failCommand", "mode": "alwaysOn",
      "data": {"failCommands": ["insert"], "blockConnection": true, "blockTimeMS": 1000,
               "namespace": "shop.slow"}})");
  const auto r = Run(
      Pipeline("snapshot", "progress",
               {"--snapshot-partition-strategy", "single", "--snapshot-write-batch-size", "20"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectCopied("slow");

  const auto records = LogRecords(r.err, "snapshot progress");
  ASSERT_GE(records.size(), 3U) << "two periodic records and the completion:\n" << r.err;
  const Json& last = records.back();
  EXPECT_EQ(last.at("level"), "INFO");
  EXPECT_EQ(last.at("collection"), "slow");
  EXPECT_EQ(last.at("copied"), kDocs);
  EXPECT_EQ(last.at("total"), kDocs);
  EXPECT_EQ(last.at("eta"), "0s");

  int64_t copied_before = 0;
  std::vector<base::Duration> etas;
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    const Json& rec = records[i];
    SCOPED_TRACE(rec.dump());
    EXPECT_EQ(rec.at("level"), "INFO");
    EXPECT_EQ(rec.at("collection"), "slow");
    EXPECT_EQ(rec.at("total"), kDocs);
    const int64_t copied = rec.at("copied");
    EXPECT_GT(copied, 0);
    EXPECT_GE(copied, copied_before);
    EXPECT_LE(copied, last.at("copied").get<int64_t>());
    copied_before = copied;
    EXPECT_GT(rec.at("docs_per_s").get<double>(), 0);
    ASSERT_TRUE(rec.contains("eta"));
    const auto eta = base::ParseDuration(rec.at("eta").get<std::string>());
    ASSERT_TRUE(eta.has_value());
    EXPECT_GT(*eta, base::Duration::zero());
    etas.push_back(*eta);
  }
  EXPECT_LT(etas.back(), etas.front()) << "the time left did not shrink";
}

}  // namespace
}  // namespace ferrolt::e2e
