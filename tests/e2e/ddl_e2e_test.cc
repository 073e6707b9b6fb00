// Collections dropped, renamed, rebuilt with $out, and _ids that change
// numeric kind, through the built binary: mirrored on the destination at
// their place in the stream, or the run failed with the reason, never a
// silently wrong copy. Views and time-series collections are not copied.
#include <fmt/format.h>

#include "devserver/mongoc_util.h"
#include "e2e/stream_fixture.h"

namespace ferrolt::e2e {
namespace {

namespace tu = devserver::testutil;

class DdlE2E : public StreamE2E {
 protected:
  // renameCollection runs against admin.
  void Rename(std::string_view from, std::string_view to, bool drop_target = false) const {
    const tu::ClientPtr client = tu::Connect(source_->DirectURI());
    const std::string cmd =
        fmt::format(R"({{"renameCollection": "shop.{}", "to": "shop.{}", "dropTarget": {}}})", from,
                    to, drop_target);
    const auto r = tu::RunCommand(client.get(), "admin", cmd);
    ASSERT_TRUE(r.ok) << cmd << ": " << r.error.message;
  }
};

// A dropped collection goes from the destination too, old documents and
// all; recreated, it arrives through its inserts, reused _ids included.
TEST_F(DdlE2E, ADroppedCollectionIsDroppedAndItsRecreationArrives) {
  Seed("carts", Numbered(20));
  Seed("kept", Numbered(3));
  const std::string run = "dropped";
  auto p = StartStreaming(Streaming("run", run));
  ASSERT_NE(p, nullptr);
  SourceCommand(R"({"drop": "carts"})");
  SourceCommand(R"({"insert": "carts", "documents": [{"_id": 1, "new": true}, {"_id": 50}]})");
  WaitCaughtUp(run, *p);
  ExpectSameAsSource();
  EXPECT_EQ(Metric(R"(ferrolt_stream_ddl_total{type="drop"})").value_or(0), 1);
  p->Signal(SIGINT);
  const auto r = Finish(*p);
  const auto dropped =
      LogRecords(r.err, "collection dropped on the source; dropped on the destination");
  ASSERT_EQ(dropped.size(), 1U) << r.err;
  EXPECT_EQ(dropped[0].at("collection"), "carts");
}

// A drop while the collection is still being copied needs nothing more: the
// copy ends with what it read, the replayed drop removes it, and the
// inserts after the drop bring the new documents.
TEST_F(DdlE2E, ADropDuringTheCopyIsSettledByTheStream) {
  Seed("big", Numbered(120));
  const std::string run = "drop-copy";
  auto p = StartHeld(Streaming("run", run, 4, 16, "100ms", Copying(6, 2)), 70, "big");
  ASSERT_NE(p, nullptr);
  SourceCommand(R"({"drop": "big"})");
  SourceCommand(R"({"insert": "big", "documents": [{"_id": 5, "again": true}]})");
  Release();
  ASSERT_TRUE(
      p->WaitForStderr("\"msg\":\"snapshot complete; transitioning to streaming\"", seconds(60)));
  WaitCaughtUp(run, *p);
  ExpectSameAsSource();
  Interrupt(*p, run);
}

// A rename while the collection is still being copied may have cut the copy
// short, and no change would ever bring what it missed: the run fails
// rather than rename a partial copy into place.
TEST_F(DdlE2E, ARenameDuringTheCopyFailsTheRun) {
  Seed("big", Numbered(120));
  const std::string run = "rename-copy";
  auto p = StartHeld(Streaming("run", run, 4, 16, "100ms", Copying(6, 2)), 70, "big");
  ASSERT_NE(p, nullptr);
  Rename("big", "bigger");
  Release();
  const auto r = Finish(*p);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(LastLine(r.err).starts_with(
      "ferrolt: collection \"big\" was renamed to \"bigger\" while it was being copied"))
      << r.err;
  EXPECT_EQ(Checkpoints("ckpt", run).at(0).at("phase"), "failed");
  EXPECT_TRUE(destination_->Documents(kDatabase, "bigger").empty());
}

struct RenameCase {
  std::string name;
  Args options;  // the run's scope
  std::string from;
  std::string to;
  std::string failure;  // the run's failure reason starts so; empty: the run goes on
};

class RenameE2E : public DdlE2E, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(RenameE2E, IsMirroredOrFailsTheRunWithTheReason) {
  const RenameCase& c = GetParam();
  Seed("orders", Numbered(10));
  Seed("archive", {});
  Seed("other", Numbered(2));
  CreateIndexes("orders", R"([{"key": {"n": 1}, "name": "n_1", "unique": true}])");
  const std::string run = "renamed";
  auto p = StartStreaming(Streaming("run", run, 4, 16, "100ms", c.options));
  ASSERT_NE(p, nullptr);
  const auto before = destination_->Documents(kDatabase, "orders");
  Rename(c.from, c.to);
  if (!c.failure.empty()) {
    const auto r = Finish(*p);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(LastLine(r.err).starts_with("ferrolt: " + c.failure)) << r.err;
    EXPECT_EQ(Checkpoints("ckpt", run).at(0).at("phase"), "failed");
    // Nothing else changed.
    EXPECT_TRUE(destination_->Documents(kDatabase, "orders") == before);
    return;
  }
  SourceCommand(fmt::format(R"({{"insert": "{}", "documents": [{{"_id": 99}}]}})", c.to));
  WaitCaughtUp(run, *p);
  Interrupt(*p, run);
  // The run's scope as the destination should hold it.
  for (const std::string coll : {"orders", "archive", "other", "sales"}) {
    SCOPED_TRACE(coll);
    const bool in_scope = c.options.empty() ||
                          ("," + c.options.at(1) + ",").find("," + coll + ",") != std::string::npos;
    if (in_scope) {
      ExpectCopied(coll);
    } else {
      EXPECT_TRUE(destination_->Documents(kDatabase, coll).empty());
    }
  }
  if (c.options.empty()) {
    // The deferred unique index moved with the collection.
    const auto status = Json::parse(Run(Status(run)).out);
    EXPECT_EQ(status.at("DeferredIndexes"), 1);
    const auto cut = Run(Pipeline("cutover", run));
    EXPECT_EQ(cut.exit_code, 0) << cut.out << cut.err;
    EXPECT_NE(cut.out.find("sales       n_1    enforced"), std::string::npos) << cut.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Renames, RenameE2E,
    ::testing::Values(
        RenameCase{"WithinScope", {}, "orders", "sales", ""},
        RenameCase{
            "OutOfScopeIsADrop", {"--source-collections-include", "orders"}, "orders", "sales", ""},
        RenameCase{"IntoScopeFailsTheRun",
                   {"--source-collections-include", "orders,sales"},
                   "other",
                   "sales",
                   "collection \"other\" was renamed to \"sales\", which this run copies, from "
                   "outside its scope"}),
    [](const ::testing::TestParamInfo<RenameCase>& p) { return p.param.name; });

// How applications rebuild a collection with $out: a temporary collection
// filled, then renamed over the target. The target's old documents vanish
// without delete events; the destination follows.
TEST_F(DdlE2E, AnOutStyleRebuildIsMirrored) {
  Seed("stats", Numbered(30));
  const std::string run = "out";
  auto p = StartStreaming(Streaming("run", run));
  ASSERT_NE(p, nullptr);
  SourceCommand(R"({"insert": "tmp.agg_out.1", "documents": [{"_id": 1, "total": 10},
      {"_id": "fresh", "total": 20}]})");
  Rename("tmp.agg_out.1", "stats", /*drop_target=*/true);
  WaitCaughtUp(run, *p);
  ExpectSameAsSource();
  EXPECT_EQ(destination_->Documents(kDatabase, "stats").size(), 2U);
  Interrupt(*p, run);
}

// The source deletes integer _ids and inserts the doubles and 64-bit
// integers MongoDB holds equal to them: every writer, and nothing lost or
// dead-lettered.
TEST_F(DdlE2E, IDsThatChangeNumericKindKeepTheirOrder) {
  Seed("nums", Numbered(100));
  const std::string run = "kinds";
  auto p = StartStreaming(Streaming("run", run, 16, 8, "100ms"));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) {
    SourceCommand(
        fmt::format(R"({{"delete": "nums", "deletes": [{{"q": {{"_id": {}}}, "limit": 1}}]}})", i));
    const std::string id = i % 2 == 0 ? fmt::format(R"({{"$numberDouble": "{}.0"}})", i)
                                      : fmt::format(R"({{"$numberLong": "{}"}})", i);
    SourceCommand(
        fmt::format(R"({{"insert": "nums", "documents": [{{"_id": {}, "kind": "new"}}]}})", id));
  }
  WaitCaughtUp(run, *p);
  ExpectSameAsSource();
  EXPECT_EQ(destination_->Documents(kDatabase, "nums").size(), 100U);
  EXPECT_FALSE(std::filesystem::exists(DeadLetterFile(run)));
  Interrupt(*p, run);
}

// A view and a time-series collection are no collections to copy: skipped,
// logged, and absent from the destination.
TEST_F(DdlE2E, ViewsAndTimeSeriesCollectionsAreSkipped) {
  Seed("readings", Numbered(4));
  SourceCommand(R"({"create": "recent", "viewOn": "readings", "pipeline": [{"$match": {}}]})");
  SourceCommand(R"({"create": "metrics", "timeseries": {"timeField": "at"}})");
  SourceCommand(
      R"({"insert": "metrics", "documents": [{"_id": 1, "at": {"$date": "2026-01-01T00:00:00Z"}}]})");
  const auto r = Run(Pipeline("snapshot", "views"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> skipped;
  for (const Json& rec : LogRecords(r.err, "not a collection: skipped, not copied")) {
    skipped[rec.at("collection")] = rec.at("type");
  }
  EXPECT_EQ(skipped,
            (std::map<std::string, std::string>{{"recent", "view"}, {"metrics", "timeseries"}}));
  ExpectCopied("readings");
  EXPECT_TRUE(destination_->Documents(kDatabase, "recent").empty());
  EXPECT_TRUE(destination_->Documents(kDatabase, "metrics").empty());
  const auto listed = DestinationCommand(R"({"listCollections": 1, "nameOnly": true})");
  std::set<std::string> names;
  for (const Json& c : listed.at("cursor").at("firstBatch")) names.insert(c.at("name"));
  EXPECT_EQ(names, (std::set<std::string>{"readings", kCheckpoints}));
}

}  // namespace
}  // namespace ferrolt::e2e
