/*
 * Drives a store against the dev server and checks each call from two sides: the value or exact
 * error text it returns, and the documents or commands the server ends up with, read as plain BSON
 * without the store's own reader. The fixture has already opened the store and run Init once
 * before a test body starts, so the command log is not empty at that point. Failures come from
 * server fail points; a "times": 1 setting is used up by the next matching command, so it is armed
 * right before the call it is meant for, while an "alwaysOn" one lasts until changed. Times are
 * compared exactly because the fake clock moves by the amounts the tests advance it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bson/doc.h"
#include "checkpoint/documents.h"
#include "checkpoint/open.h"
#include "checkpoint/store/store_fixture.h"
#include "mongo/error.h"
#include "mongoid/marshal.h"

namespace ferrolt::checkpoint::stored {
namespace {

using namespace std::chrono_literals;
using mongoid::MongoID;

// The message the server gives for a command failed by failCommand. Tests append it to the store's
// own prefix and compare the whole text, so a changed prefix or a second layer of wrapping fails
// them.
constexpr char kFailed[] = "Failing command via 'failCommand' failpoint";

// Leaves StartedAt and CompletedAt unset. On first write the store then fills started_at from its
// clock and stores completed_at as the year-one datetime, which several tests rely on.
SnapshotProgress Plan(std::string collection, std::vector<RangeStatus> ranges) {
  SnapshotProgress p;
  p.Collection = std::move(collection);
  p.Strategy = "sampled";
  p.Ranges = std::move(ranges);
  p.TotalDocs = 1000;
  return p;
}

// n ranges with indexes 0..n-1 over int32 bounds.
std::vector<RangeStatus> Ranges(int n) {
  std::vector<RangeStatus> out;
  // For n = 3 the bounds are 0 to 10, 10 to 20 and 20 to 30, so each upper bound is the next
  // range's lower one. State and counters keep their defaults, and n = 0 gives an empty plan.
  for (int i = 0; i < n; ++i) {
    out.push_back({i, MongoID{int32_t{i * 10}}, MongoID{int32_t{i * 10 + 10}}});
  }
  return out;
}

// Follows a dotted path; array elements are reached by position, since BSON arrays are documents
// keyed "0", "1" and so on. The returned iterator points into the bytes of doc, not into the local
// bson_t, so doc has to outlive it. A missing path records a failure but does not stop the test.
bson_iter_t Descendant(std::span<const uint8_t> doc, const char* path) {
  bson_t b;
  bson_iter_t it{};
  bson_iter_t found{};
  EXPECT_TRUE(bson_init_static(&b, doc.data(), doc.size()));
  EXPECT_TRUE(bson_iter_init(&it, &b) && bson_iter_find_descendant(&it, path, &found)) << path;
  return found;
}

// Renders a document for comparison as text, which also pins the key order. Bytes that can't be
// read become "<bad bson>", so the comparison fails with something legible.
std::string Json(std::span<const uint8_t> doc) {
  bson_t b;
  if (!bson_init_static(&b, doc.data(), doc.size())) return "<bad bson>";
  char* s = bson_as_relaxed_extended_json(&b, nullptr);
  std::string out = s != nullptr ? s : "<bad bson>";
  // libbson allocated the string, so it is copied into out first and then released with libbson's
  // own free.
  bson_free(s);
  return out;
}

TEST_F(StoreTest, NewTolmenChecksItsConfiguration) {
  struct Case {
    const char* name;
    std::string uri, database, password;
    std::string want_prefix;
  };
  // Each row spoils a valid configuration. The "nothing" row lacks both the URI and the database
  // and expects the URI message, which fixes the order of the two checks. The last row passes both
  // checks and fails on the server's authentication instead.
  const std::vector<Case> cases = {
      {"no uri", "", kDatabase, kPassword, "checkpoint-uri required"},
      {"nothing", "", "", kPassword, "checkpoint-uri required"},
      {"no database", Config().URI, "", kPassword, "checkpoint-database required"},
      {"wrong password", Config().URI, kDatabase, "wrong-Pa55word", "tolmen "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::CheckpointConfig cfg = Config();
    cfg.URI = c.uri;
    cfg.Database = c.database;
    cfg.Password = c.password;
    auto store = Open(ctx_, cfg);
    ASSERT_FALSE(store);
    // Just the prefix is compared, since what follows it in the authentication case comes from
    // below the store.
    EXPECT_TRUE(store.error().Text().starts_with(c.want_prefix)) << store.error().Text();
    // The password must not leak into an error that may be logged. Every row carries a non-empty
    // password, because searching for an empty one would match at position 0 and fail the check.
    EXPECT_EQ(store.error().Text().find(c.password), std::string::npos);
  }
  // Open hands out a working store.
  auto store = Open(ctx_, Config());
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_TRUE((*store)->Init(ctx_));
  EXPECT_TRUE((*store)->Close(ctx_));
}

TEST_F(StoreTest, InitRepeatsBothCommandsAndSucceeds) {
  ASSERT_TRUE(store_->Init(ctx_));  // the collection exists now: code 48 is fine
  const auto creates = server().ReceivedCommands("create");
  // One create from the fixture's SetUp and one from the call above: Init does not remember that
  // it ran before, it sends the command again and accepts the answer that the collection exists.
  ASSERT_EQ(creates.size(), 2u);
  for (const auto& c : creates) {
    EXPECT_EQ(c.db, kDatabase);
    EXPECT_EQ(Utf8Of(BytesOf(c.body), "create"), "ferrolt_checkpoints");
  }
  const auto indexes = server().ReceivedCommands("createIndexes");
  ASSERT_EQ(indexes.size(), 2u);
  // Entry 1 is the repeated request, so this also shows that the second Init asks for the same
  // index.
  const auto body = BytesOf(indexes[1].body);
  EXPECT_EQ(Utf8Of(body, "createIndexes"), "ferrolt_checkpoints");
  bson_iter_t spec = Descendant(body, "indexes.0");
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&spec, &len, &data);
  // The span keeps its own pointer and length, which matters because len and data are overwritten
  // below when the nested key document is read.
  const std::span<const uint8_t> spec_bytes(data, len);
  EXPECT_EQ(LayoutOf(spec_bytes), (Layout{{"key", BSON_TYPE_DOCUMENT}, {"name", BSON_TYPE_UTF8}}));
  EXPECT_EQ(Utf8Of(spec_bytes, "name"), "ckpt_kind_run_id");
  bson_iter_t key = Descendant(spec_bytes, "key");
  bson_iter_document(&key, &len, &data);
  // Field order is part of the index: with kind first it can serve lookups by kind alone as well
  // as by kind and run_id. Swapping the two would build a different index under the same name.
  EXPECT_EQ(LayoutOf({data, len}),
            (Layout{{"kind", BSON_TYPE_INT32}, {"run_id", BSON_TYPE_INT32}}));
  EXPECT_TRUE(LogLines("checkpoint lookup index unavailable; run enumeration falls back to a full "
                       "collection scan")
                  .empty());
}

TEST_F(StoreTest, InitWarnsWhenTheIndexFailsButNotWhenCreateFails) {
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": "alwaysOn",
                "data": {"failCommands": ["createIndexes"], "errorCode": 13}})");
  auto st = store_->Init(ctx_);
  ASSERT_TRUE(st) << st.error().Text();
  const auto warned = LogLines(
      "checkpoint lookup index unavailable; run enumeration falls back to a full collection scan");
  // SetUp's Init ran before the fail point was armed and logged no warning, so the single line
  // belongs to the call above.
  ASSERT_EQ(warned.size(), 1u);
  // The error attribute is left without its closing quote on purpose of matching: it accepts
  // whatever follows "Failing command", while the other attributes must match in full.
  for (const char* attr :
       {R"("level":"WARN")", R"("database":"ckdb")", R"("collection":"ferrolt_checkpoints")",
        R"("index":"ckpt_kind_run_id")", R"("error":"Failing command)"}) {
    EXPECT_NE(warned[0].find(attr), std::string::npos) << attr << " in " << warned[0];
  }

  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                "data": {"failCommands": ["create"], "errorCode": 2}})");
  // A failed create ends Init with an error, unlike a failed index, whose loss only makes run
  // enumeration slower.
  st = store_->Init(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            std::string("checkpoint create collection ckdb.ferrolt_checkpoints: ") + kFailed);
  // The server's code survives the added prefix, so callers can branch on the code and need not
  // parse the text.
  EXPECT_TRUE(mongo::IsServerError(st.error(), 2));
}

// Every stored document read back with plain libbson: keys, their order,
// their BSON types and the values that matter.
TEST_F(StoreTest, StoredDocumentsKeepTheirLayout) {
  // Taken before the run is created; the clock stands still in between, so last_updated must equal
  // it to the millisecond.
  const base::Time t0 = clock_.Now();
  ASSERT_TRUE(store_->CreateRun(ctx_, "r1", "v1", "cluster-a"));
  {
    const auto run = StoredDoc("ckpt::r1");
    ASSERT_TRUE(run);
    const auto b = BytesOf(*run);
    EXPECT_EQ(LayoutOf(b), RunDocLayout());
    EXPECT_EQ(Utf8Of(b, "kind"), "ckpt");
    EXPECT_EQ(Utf8Of(b, "run_id"), "r1");
    bson_iter_t v = Field(b, "version");
    EXPECT_EQ(bson_iter_int64(&v), 1);
    EXPECT_EQ(Utf8Of(b, "phase"), "idle");
    EXPECT_EQ(Utf8Of(b, "contract_version"), "v1");
    EXPECT_EQ(Utf8Of(b, "source_cluster"), "cluster-a");
    EXPECT_EQ(Utf8Of(b, "failure_reason"), "");
    EXPECT_EQ(DateTimeOf(b, "last_updated"), t0.UnixMilli());
  }

  // The change below must move last_updated by exactly these 1500 ms and raise the version from 1
  // to 2.
  clock_.Advance(1500ms);
  ASSERT_TRUE(store_->SetT0Token(ctx_, "r1", bson::Raw::FromString("T0")));
  {
    const auto run = StoredDoc("ckpt::r1");
    ASSERT_TRUE(run);
    const auto b = BytesOf(*run);
    // A change keeps the key order and types of the document it changes.
    EXPECT_EQ(LayoutOf(b)[6], (std::pair<std::string, bson_type_t>{"t0_token", BSON_TYPE_BINARY}));
    // The version stays a 64-bit integer even for a value as small as 2, unlike the range numbers
    // further down, whose width depends on the value.
    EXPECT_EQ(LayoutOf(b)[3], (std::pair<std::string, bson_type_t>{"version", BSON_TYPE_INT64}));
    auto [subtype, token] = BinaryOf(b, "t0_token");
    EXPECT_EQ(subtype, BSON_SUBTYPE_BINARY);
    EXPECT_EQ(token, (std::vector<uint8_t>{'T', '0'}));
    bson_iter_t v = Field(b, "version");
    EXPECT_EQ(bson_iter_int64(&v), 2);
    EXPECT_EQ(DateTimeOf(b, "last_updated"), t0.UnixMilli() + 1500);
  }

  // 2^40 is 1099511627776, too large for 32 bits. The second range uses it for its index and for
  // one counter and puts 3 in the other, so one document shows both widths.
  const int64_t big = int64_t{1} << 40;
  SnapshotProgress plan = Plan(
      "users", {{0, MongoID::Min(), MongoID{std::string("m")}},
                {big, MongoID{std::string("m")}, MongoID::Max(), RangeState::Inflight, big, 3}});
  ASSERT_TRUE(store_->PlanSnapshot(ctx_, "r1", plan));
  for (const auto& [index, width] :
       {std::pair{int64_t{0}, BSON_TYPE_INT32}, std::pair{big, BSON_TYPE_INT64}}) {
    SCOPED_TRACE(index);
    const auto range = StoredDoc(rangeKey("r1", "users", index));
    ASSERT_TRUE(range);
    const auto b = BytesOf(*range);
    // Index and one counter share the expected width: 32-bit for range 0, 64-bit for the range at
    // 2^40. The middle argument stays 32-bit in both, as its values are small.
    EXPECT_EQ(LayoutOf(b), RangeDocLayout(width, BSON_TYPE_INT32, width));
    EXPECT_EQ(Utf8Of(b, "kind"), "range");
    EXPECT_EQ(Utf8Of(b, "collection"), "users");
    const RangeStatus& want = index == 0 ? plan.Ranges[0] : plan.Ranges[1];
    auto [lower_subtype, lower] = BinaryOf(b, "lower");
    auto [upper_subtype, upper] = BinaryOf(b, "upper");
    EXPECT_EQ(lower_subtype, BSON_SUBTYPE_BINARY);
    EXPECT_EQ(upper_subtype, BSON_SUBTYPE_BINARY);
    // Bounds may be of different types, here the minimum key, a string and the maximum key, yet
    // they are stored alike as binary holding the marshalled id. Comparing with MarshalID pins
    // those bytes.
    EXPECT_EQ(lower, mongoid::MarshalID(want.Lower).value().ToVector());
    EXPECT_EQ(upper, mongoid::MarshalID(want.Upper).value().ToVector());
  }
  {
    const auto progress = StoredDoc("progress::r1::users");
    ASSERT_TRUE(progress);
    const auto b = BytesOf(*progress);
    EXPECT_EQ(LayoutOf(b), ProgressDocLayout());
    EXPECT_EQ(Utf8Of(b, "kind"), "progress");
    EXPECT_EQ(Utf8Of(b, "strategy"), "sampled");
    // The plan gave neither time: an unset completion is written as the year-one datetime so the
    // field keeps its type, while an unset start becomes the store's current time.
    EXPECT_EQ(DateTimeOf(b, "completed_at"), kYearOneMillis);
    EXPECT_EQ(DateTimeOf(b, "started_at"), clock_.Now().UnixMilli());
  }

  auto lease = store_->AcquireLease(ctx_, "r1", "host-a:42", 60s);
  ASSERT_TRUE(lease) << lease.error().Text();
  {
    const auto doc = StoredDoc("lease::r1");
    ASSERT_TRUE(doc);
    const auto b = BytesOf(*doc);
    EXPECT_EQ(LayoutOf(b), LeaseDocLayout());
    EXPECT_EQ(Utf8Of(b, "kind"), "lease");
    EXPECT_EQ(Utf8Of(b, "owner"), "host-a:42");
    // The token handed to the caller has to be the stored one, since it is what ties the holder to
    // this document.
    EXPECT_EQ(Utf8Of(b, "token"), lease->Token);
    EXPECT_EQ(DateTimeOf(b, "expires_at"), clock_.Now().Add(60s).UnixMilli());
  }
  // The full list in _id order also proves that the calls above wrote no other documents. The two
  // range keys show that the index goes into the key as plain decimal digits.
  EXPECT_EQ(StoredIDs(),
            (std::vector<std::string>{"ckpt::r1", "lease::r1", "progress::r1::users",
                                      "range::r1::users::0", "range::r1::users::1099511627776"}));
}

TEST_F(StoreTest, CreateRunLeavesAnExistingRunUntouched) {
  ASSERT_TRUE(store_->CreateRun(ctx_, "r1", "v1", "cluster-a"));
  ASSERT_TRUE(store_->SetPhase(ctx_, "r1", Phase::Snapshotting));
  ASSERT_TRUE(store_->SetT0Token(ctx_, "r1", bson::Raw::FromString("t0")));
  const auto before = StoredDoc("ckpt::r1");
  // Moving the clock makes a hidden rewrite visible: if the second CreateRun touched the document,
  // last_updated would differ by an hour and the byte comparison below would fail.
  clock_.Advance(1h);
  auto st = store_->CreateRun(ctx_, "r1", "v2", "cluster-b");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(StoredDoc("ckpt::r1"), before);
  auto s = store_->Load(ctx_, "r1");
  ASSERT_TRUE(s);
  // Creation gives version 1 and the two changes make it 3; the second CreateRun adds nothing.
  EXPECT_EQ(s->Version, 3);
  EXPECT_EQ(s->Phase, Phase::Snapshotting);
  EXPECT_EQ(s->T0Token, bson::Raw::FromString("t0"));
  EXPECT_EQ(s->ContractVersion, "v1");
}

TEST_F(StoreTest, RunDocumentMutations) {
  const base::Time created = clock_.Now();
  ASSERT_TRUE(store_->CreateRun(ctx_, "r1", "v1", "cluster-a"));
  clock_.Advance(5s);
  ASSERT_TRUE(store_->SetPhase(ctx_, "r1", Phase::Snapshotting));
  auto s = store_->Load(ctx_, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Version, 2);
  EXPECT_EQ(s->Phase, Phase::Snapshotting);
  // BSON datetimes hold whole milliseconds, so the expected time is cut to milliseconds the same
  // way before comparing.
  EXPECT_EQ(s->LastUpdated, base::Time::UnixMilli(created.Add(5s).UnixMilli()));
  EXPECT_GT(s->LastUpdated, created);

  ASSERT_TRUE(store_->UpdateStreamToken(ctx_, "r1", bson::Raw::FromString("s1")));
  ASSERT_TRUE(store_->SetT0Token(ctx_, "r1", bson::Raw()));  // an empty token is stored as null
  ASSERT_TRUE(store_->MarkFailed(ctx_, "r1", "disk on fire"));
  s = store_->Load(ctx_, "r1");
  ASSERT_TRUE(s);
  // Creation is 1, then the phase, the stream token, the cleared T0 token and the failure each add
  // one, which gives 5. Clearing a token counts as a change like any other.
  EXPECT_EQ(s->Version, 5);
  EXPECT_EQ(s->Phase, Phase::Failed);
  EXPECT_EQ(s->FailureReason, "disk on fire");
  EXPECT_EQ(s->StreamToken, bson::Raw::FromString("s1"));
  EXPECT_TRUE(s->T0Token.empty());
  EXPECT_EQ(LayoutOf(BytesOf(*StoredDoc("ckpt::r1")))[6],
            (std::pair<std::string, bson_type_t>{"t0_token", BSON_TYPE_NULL}));

  // A phase number outside the table is written as "unknown", which no
  // build can load.
  ASSERT_TRUE(store_->SetPhase(ctx_, "r1", static_cast<Phase>(7)));
  EXPECT_EQ(Utf8Of(BytesOf(*StoredDoc("ckpt::r1")), "phase"), "unknown");
  s = store_->Load(ctx_, "r1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unknown phase \"unknown\"");
}

TEST_F(StoreTest, MutationsOfAMissingRun) {
  struct Case {
    const char* name;
    // Held as a callable because each case runs twice: once against the missing run, and once with
    // the update command made to fail.
    std::function<base::Status()> call;
    const char* keys;
  };
  const std::vector<Case> cases = {
      {"SetPhase", [&] { return store_->SetPhase(ctx_, "nope", Phase::Streaming); }, "phase"},
      {"SetT0Token", [&] { return store_->SetT0Token(ctx_, "nope", bson::Raw::FromString("x")); },
       "t0_token"},
      {"UpdateStreamToken",
       [&] { return store_->UpdateStreamToken(ctx_, "nope", bson::Raw::FromString("x")); },
       "stream_token"},
      {"MarkFailed", [&] { return store_->MarkFailed(ctx_, "nope", "why"); },
       "phase,failure_reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.call();
    ASSERT_FALSE(st);
    // The sentinel itself, not a wrapper around it.
    EXPECT_TRUE(st.error().SameAs(ErrNotFound)) << st.error().Text();

    // A client failure names the keys it was setting.
    FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                  "data": {"failCommands": ["update"], "errorCode": 2}})");
    st = c.call();
    ASSERT_FALSE(st);
    // The prefix lists the keys in the order they are set, joined by commas, so MarkFailed reads
    // "set phase,failure_reason: " before the server's message.
    EXPECT_EQ(st.error().Text(), std::string("set ") + c.keys + ": " + kFailed);
    EXPECT_TRUE(mongo::IsServerError(st.error(), 2));
  }
  // Changing a run never creates it. Were these updates upserts, a mistyped run id would leave a
  // partial run document behind.
  EXPECT_TRUE(Stored().empty());
}

TEST_F(StoreTest, PlanSnapshotReplacesOnlyThatCollectionsRanges) {
  ASSERT_TRUE(store_->CreateRun(ctx_, "r1", "v1", "c"));
  ASSERT_TRUE(store_->PlanSnapshot(ctx_, "r1", Plan("users", Ranges(5))));
  ASSERT_TRUE(store_->PlanSnapshot(ctx_, "r1", Plan("orders", Ranges(2))));
  ASSERT_TRUE(store_->PlanSnapshot(ctx_, "r2", Plan("users", Ranges(1))));
  // Its keys share the prefix of users' keys; the plan of users is not its.
  ASSERT_TRUE(store_->PlanSnapshot(ctx_, "r1", Plan("users::x", Ranges(1))));

  // Shrinks the plan from 5 ranges to 3, so the documents with indexes 3 and 4 have to go; left
  // behind, they would be loaded as part of the new plan.
  auto st = store_->PlanSnapshot(ctx_, "r1", Plan("users", Ranges(3)));
  ASSERT_TRUE(st) << st.error().Text();
  // The key range::r1::users::x::0 starts with range::r1::users::, so a delete by key prefix would
  // have taken it too. The orders ranges and run r2 are also unchanged.
  EXPECT_EQ(StoredIDs(),
            (std::vector<std::string>{
                "ckpt::r1", "progress::r1::orders", "progress::r1::users", "progress::r1::users::x",
                "progress::r2::users", "range::r1::orders::0", "range::r1::orders::1",
                "range::r1::users::0", "range::r1::users::1", "range::r1::users::2",
                "range::r1::users::x::0", "range::r2::users::0"}));

  // An empty plan clears the old ranges and sends no insert.
  server().ClearReceivedCommands();
  st = store_->PlanSnapshot(ctx_, "r1", Plan("orders", {}));
  ASSERT_TRUE(st) << st.error().Text();
  // An insert command needs at least one document, so an empty plan has to skip it. The log was
  // cleared above to leave out the inserts of the earlier plans.
  EXPECT_TRUE(server().ReceivedCommands("insert").empty());
  const auto ids = StoredIDs();
  EXPECT_EQ(
      std::count_if(ids.begin(), ids.end(),
                    [](const std::string& id) { return id.starts_with("range::r1::orders"); }),
      0);
  // The progress document remains, so Load reports orders as a collection with no ranges and not
  // as one that was never planned.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "progress::r1::orders"), ids.end());
  auto s = store_->Load(ctx_, "r1");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Snapshot.at("orders").Ranges.empty());
  EXPECT_EQ(s->Snapshot.at("users").Ranges.size(), 3u);
}

TEST_F(StoreTest, PlanSnapshotToleratesDuplicateRangesOnly) {
  // One range document of the plan fails alone, with the given code.
  const char* dup_on_one = R"({"configureFailPoint": "failDocumentWrite", "mode": "alwaysOn",
      "data": {"filter": {"_id": {"$in": ["range::r1::%s::1"]}}, "errorCode": %d,
               "operations": ["insert"]}})";
  struct Case {
    const char* coll;
    int code;
    bool write_concern_error;
    bool ok;
  };
  // A duplicate key (11000) on a range is tolerated, another code is not. The third row has the
  // same duplicate plus a write concern error, and must fail: a tolerated duplicate may not hide a
  // second problem in the same reply.
  const std::vector<Case> cases = {
      {"dups", 11000, false, true},
      {"bad", 2, false, false},
      {"dupswc", 11000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coll);
    // The two placeholders are filled by hand. For "dups" and 11000 the filter becomes
    // range::r1::dups::1, the middle one of the three ranges, so there is a neighbour on each side
    // to check.
    std::string json = dup_on_one;
    json.replace(json.find("%s"), 2, c.coll);
    json.replace(json.find("%d"), 2, std::to_string(c.code));
    FailPoint(json);
    // A separate fail point, so it works together with the per-document one: the same insert reply
    // then carries both a write error and a write concern error.
    if (c.write_concern_error) {
      FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                    "data": {"failCommands": ["insert"],
                             "writeConcernError": {"code": 64, "errmsg": "waiting timed out"}}})");
    }
    auto st = store_->PlanSnapshot(ctx_, "r1", Plan(c.coll, Ranges(3)));
    const auto progress = StoredDoc(progressKey("r1", c.coll));
    if (c.ok) {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(progress);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Text().starts_with("plan snapshot ranges: ")) << st.error().Text();
      // The plan is not complete, so no progress document claims it is.
      EXPECT_FALSE(progress);
    }
    // The other ranges were inserted all the same (unordered).
    EXPECT_TRUE(StoredDoc(rangeKey("r1", c.coll, 0)));
    // Range 2 comes after the refused one, so its presence shows that the insert did not stop at
    // the first error.
    EXPECT_TRUE(StoredDoc(rangeKey("r1", c.coll, 2)));
    // An "alwaysOn" setting does not run out by itself, so it is switched off before the next
    // case.
    FailPoint(R"({"configureFailPoint": "failDocumentWrite", "mode": "off"})");
  }
}

TEST_F(StoreTest, PlanSnapshotFailures) {
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                "data": {"failCommands": ["delete"], "errorCode": 2}})");
  auto st = store_->PlanSnapshot(ctx_, "r1", Plan("users", Ranges(2)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), std::string("clear stale plan ranges: ") + kFailed);
  // Clearing the old ranges is the first step. When it fails, neither ranges nor progress may be
  // written, or old and new ranges could end up mixed.
  EXPECT_TRUE(Stored().empty());

  // The progress upsert's own error comes back as it is.
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                "data": {"failCommands": ["update"], "errorCode": 2}})");
  st = store_->PlanSnapshot(ctx_, "r1", Plan("users", Ranges(2)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), std::string("upsert snapshot progress: ") + kFailed);
}

TEST_F(StoreTest, UpsertSnapshotProgressSetsStartedAtOnce) {
  const base::Time first = clock_.Now();
  SnapshotProgress p = Plan("users", {});
  ASSERT_TRUE(store_->UpsertSnapshotProgress(ctx_, "r1", p));
  EXPECT_EQ(DateTimeOf(BytesOf(*StoredDoc("progress::r1::users")), "started_at"),
            first.UnixMilli());

  clock_.Advance(1h);
  // This start time is ignored because the document exists already, while total_docs and
  // completed_at from the same call are replaced. A resumed snapshot thus keeps its original
  // start.
  p.StartedAt = base::Time::Unix(1'600'000'000);
  p.TotalDocs = 5;
  p.CompletedAt = clock_.Now();
  ASSERT_TRUE(store_->UpsertSnapshotProgress(ctx_, "r1", p));
  const auto doc = StoredDoc("progress::r1::users");
  EXPECT_EQ(DateTimeOf(BytesOf(*doc), "started_at"), first.UnixMilli());
  EXPECT_EQ(DateTimeOf(BytesOf(*doc), "completed_at"), clock_.Now().UnixMilli());
  bson_iter_t total = Field(BytesOf(*doc), "total_docs");
  EXPECT_EQ(bson_iter_int64(&total), 5);

  // A start time given on creation is the one kept.
  p.Collection = "orders";
  // No document exists for orders yet, so the given 1600000000 seconds are stored, as
  // 1600000000000 ms, in place of the clock's time.
  ASSERT_TRUE(store_->UpsertSnapshotProgress(ctx_, "r1", p));
  EXPECT_EQ(DateTimeOf(BytesOf(*StoredDoc("progress::r1::orders")), "started_at"),
            p.StartedAt.UnixMilli());

  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                "data": {"failCommands": ["update"], "errorCode": 2}})");
  auto st = store_->UpsertSnapshotProgress(ctx_, "r1", p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), std::string("upsert snapshot progress: ") + kFailed);
}

TEST_F(StoreTest, UpdateSnapshotRangeCreatesThenReplaces) {
  RangeStatus r{4, MongoID{int64_t{100}}, MongoID{std::string("zz")}, RangeState::Inflight, 1, 0};
  ASSERT_TRUE(store_->UpdateSnapshotRange(ctx_, "r1", "users", r));
  r.State = RangeState::Done;
  r.Attempts = 2;
  r.Copied = 77;
  ASSERT_TRUE(store_->UpdateSnapshotRange(ctx_, "r1", "users", r));
  // Load needs a run document and leaves out ranges without a progress document, so both are added
  // before reading the range back. The range itself could be written without either.
  ASSERT_TRUE(store_->CreateRun(ctx_, "r1", "v1", "c"));
  ASSERT_TRUE(store_->UpsertSnapshotProgress(ctx_, "r1", Plan("users", {})));
  auto s = store_->Load(ctx_, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  const auto& ranges = s->Snapshot.at("users").Ranges;
  // Both writes used index 4 and so the same key, which leaves one document. Its place in the
  // vector is 0 while its Index stays 4: position and index are different things.
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].Index, 4);
  EXPECT_TRUE(ranges[0].Lower.Equal(MongoID{int64_t{100}}));
  EXPECT_TRUE(ranges[0].Upper.Equal(MongoID{std::string("zz")}));
  EXPECT_EQ(ranges[0].State, RangeState::Done);
  EXPECT_EQ(ranges[0].Attempts, 2);
  EXPECT_EQ(ranges[0].Copied, 77);

  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                "data": {"failCommands": ["update"], "errorCode": 2}})");
  auto st = store_->UpdateSnapshotRange(ctx_, "r1", "users", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), std::string("upsert snapshot range: ") + kFailed);
}

TEST_F(StoreTest, WriteSnapshotRecordsGivesEachRecordItsOutcome) {
  ASSERT_TRUE(store_->CreateRun(ctx_, "r1", "v1", "c"));
  const auto range = [](int64_t i) {
    return RangeStatus{
        i, MongoID{int64_t{i * 10}}, MongoID{int64_t{i * 10 + 10}}, RangeState::Done, 1, 10};
  };
  // Results come back in input order, ranges first and then progress: entries 0 to 2 belong to
  // these ranges and entry 3 to the progress record.
  const std::vector<RunWriter::RangeRecord> ranges = {
      {"users", range(0)}, {"users", range(1)}, {"users", range(2)}};
  const std::vector<SnapshotProgress> progress = {Plan("users", {})};

  // One statement refused: the others are written all the same.
  FailPoint(R"({"configureFailPoint": "failDocumentWrite", "mode": "alwaysOn",
      "data": {"filter": {"_id": {"$in": ["range::r1::users::1"]}}, "errorCode": 2,
               "operations": ["update"]}})");
  server().ClearReceivedCommands();
  auto results = store_->WriteSnapshotRecords(ctx_, "r1", ranges, progress);
  FailPoint(R"({"configureFailPoint": "failDocumentWrite", "mode": "off"})");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_TRUE(results[1].error().Text().starts_with("upsert snapshot range: "))
      << results[1].error().Text();
  EXPECT_TRUE(results[2]);
  EXPECT_TRUE(results[3]);
  // Four records travel in one update command. The log was cleared just before the call, so the
  // count covers this batch alone.
  EXPECT_EQ(server().ReceivedCommands("update").size(), 1u);
  auto s = store_->Load(ctx_, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  const auto& stored = s->Snapshot.at("users").Ranges;
  // Range 1 was refused, so positions 0 and 1 hold indexes 0 and 2. Finding "users" in the
  // snapshot also confirms that the progress record after the refused one was written.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Index, 0);
  EXPECT_EQ(stored[1].Index, 2);

  // The command refused as a whole: every record carries its error.
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                "data": {"failCommands": ["update"], "errorCode": 2}})");
  results = store_->WriteSnapshotRecords(ctx_, "r1", ranges, progress);
  ASSERT_EQ(results.size(), 4u);
  // A failure of the whole command is copied to each record under the prefix of its own kind, so
  // the range entries and the progress entry read differently.
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(results[i]) << i;
    EXPECT_EQ(results[i].error().Text(), std::string("upsert snapshot range: ") + kFailed);
  }
  ASSERT_FALSE(results[3]);
  EXPECT_EQ(results[3].error().Text(), std::string("upsert snapshot progress: ") + kFailed);
}

TEST_F(StoreTest, LoadAssemblesTheRun) {
  ASSERT_TRUE(store_->CreateRun(ctx_, "r1", "v1", "cluster-a"));
  // The bounds run from the minimum key through an integer and a string to the maximum key, so the
  // round trip covers mixed types; the middle range relies on the default state and counters.
  SnapshotProgress users =
      Plan("users", {{0, MongoID::Min(), MongoID{int32_t{5}}, RangeState::Done, 1, 5},
                     {1, MongoID{int32_t{5}}, MongoID{std::string("k")}},
                     {2, MongoID{std::string("k")}, MongoID::Max(), RangeState::Failed, 3, 0}});
  // 999000000 ns is 999 ms, so the stored value keeps its fraction; a store that kept whole
  // seconds would fail the comparison below.
  users.CompletedAt = base::Time::Unix(1'700'000'100, 999'000'000);
  ASSERT_TRUE(store_->PlanSnapshot(ctx_, "r1", users));
  ASSERT_TRUE(store_->UpsertSnapshotProgress(ctx_, "r1", users));
  ASSERT_TRUE(store_->PlanSnapshot(ctx_, "r1", Plan("orders", {})));
  // Ranges without a progress document, and another run's plan, stay out.
  ASSERT_TRUE(store_->UpdateSnapshotRange(ctx_, "r1", "ghost", users.Ranges[0]));
  ASSERT_TRUE(store_->PlanSnapshot(ctx_, "r2", Plan("users", Ranges(4))));

  auto s = store_->Load(ctx_, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->RunID, "r1");
  EXPECT_EQ(s->SourceCluster, "cluster-a");
  // Just users and orders: "ghost" has a range but no progress document, and r2's plan belongs to
  // another run.
  ASSERT_EQ(s->Snapshot.size(), 2u);
  const SnapshotProgress& u = s->Snapshot.at("users");
  EXPECT_EQ(u.Collection, "users");
  EXPECT_EQ(u.Strategy, "sampled");
  EXPECT_EQ(u.TotalDocs, 1000);
  EXPECT_EQ(u.StartedAt, base::Time::UnixMilli(clock_.Now().UnixMilli()));
  EXPECT_EQ(u.CompletedAt, base::Time::UnixMilli(users.CompletedAt.UnixMilli()));
  ASSERT_EQ(u.Ranges.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(u.Ranges[i].Index, users.Ranges[i].Index);
    EXPECT_TRUE(u.Ranges[i].Lower.Equal(users.Ranges[i].Lower));
    EXPECT_TRUE(u.Ranges[i].Upper.Equal(users.Ranges[i].Upper));
    EXPECT_EQ(u.Ranges[i].State, users.Ranges[i].State);
    EXPECT_EQ(u.Ranges[i].Attempts, users.Ranges[i].Attempts);
    EXPECT_EQ(u.Ranges[i].Copied, users.Ranges[i].Copied);
  }
  const SnapshotProgress& o = s->Snapshot.at("orders");
  EXPECT_TRUE(o.Ranges.empty());
  // Stored as the year-1 datetime, read back as unset.
  EXPECT_EQ(DateTimeOf(BytesOf(*StoredDoc("progress::r1::orders")), "completed_at"),
            kYearOneMillis);
  EXPECT_TRUE(o.CompletedAt.IsZero());

  // The queries select by kind and run, kind first.
  const auto finds = server().ReceivedCommands("find");
  ASSERT_GE(finds.size(), 3u);
  const auto& last = finds.back();
  bson_iter_t filter = Descendant(BytesOf(last.body), "filter");
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&filter, &len, &data);
  // The last find is the one for the ranges. Comparing text fixes the order of the two fields,
  // which matches the order of the lookup index.
  EXPECT_EQ(Json({data, len}), R"({ "kind" : "range", "run_id" : "r1" })");
}

TEST_F(StoreTest, LoadWithoutRunDocumentIsNotFound) {
  // Planning does not ask for a run document, so ranges and progress exist here; Load must still
  // report the run as not found and not return a half-filled state.
  ASSERT_TRUE(store_->PlanSnapshot(ctx_, "orphan", Plan("users", Ranges(2))));
  auto s = store_->Load(ctx_, "orphan");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(ErrNotFound)) << s.error().Text();
}

TEST_F(StoreTest, LoadFailsOnAnUndecodableBound) {
  ASSERT_TRUE(store_->CreateRun(ctx_, "r1", "v1", "c"));
  ASSERT_TRUE(store_->PlanSnapshot(ctx_, "r1", Plan("users", Ranges(2))));
  for (const char* which : {"lower", "upper"}) {
    SCOPED_TRACE(which);
    // The plan holds indexes 0 and 1, so index 2 gets a key of its own and the insert below cannot
    // clash.
    auto doc = rangeDoc("r1", "users", {2, MongoID::Min(), MongoID::Max()});
    ASSERT_TRUE(doc);
    // Replace one bound by {v: true}: a type no range can be bounded by.
    bson::Doc bad;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init(&it, doc->get()));
    auto bool_bound = bson::Doc::FromJSON(R"({"v": true})");
    // Copies the fields one by one to keep their order and swaps just the chosen bound. A null key
    // makes libbson reuse the key the iterator stands on.
    while (bson_iter_next(&it)) {
      if (std::string_view(bson_iter_key(&it)) == which) {
        appendBytes(bad.get(), which, bool_bound->ToRaw());
      } else {
        bson_append_iter(bad.get(), nullptr, 0, &it);
      }
    }
    // Written straight to the server, around the store. The length is passed along because BSON
    // contains zero bytes, which would cut short a string built from the pointer alone.
    ASSERT_TRUE(server().Insert(
        kDatabase, kDefaultCollection,
        {std::string(reinterpret_cast<const char*>(bad.bytes().data()), bad.bytes().size())}));
    auto s = store_->Load(ctx_, "r1");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), fmt::format("decode range {} bound (users idx 2): unmarshal _id: "
                                            "unsupported bound type bool",
                                            which));
    // Planning again removes the collection's ranges, the bad one included, so the next round can
    // insert index 2 anew.
    ASSERT_TRUE(store_->PlanSnapshot(ctx_, "r1", Plan("users", Ranges(2))));
  }
}

TEST_F(StoreTest, UnknownPhaseFailsLoadAndIsSkippedByList) {
  ASSERT_TRUE(store_->CreateRun(ctx_, "r1", "v1", "c"));
  auto paused = bson::Doc::FromJSON(R"({"_id": "ckpt::r2", "kind": "ckpt", "run_id": "r2",
      "version": {"$numberLong": "3"}, "phase": "paused", "contract_version": "v1",
      "t0_token": null, "stream_token": null, "source_cluster": "c", "failure_reason": "",
      "last_updated": {"$date": {"$numberLong": "1800000000000"}}})");
  ASSERT_TRUE(paused);
  ASSERT_TRUE(server().Insert(kDatabase, kDefaultCollection,
                              {std::string(reinterpret_cast<const char*>(paused->bytes().data()),
                                           paused->bytes().size())}));

  // Asked for by name, a run with an unknown phase is an error; the listing below leaves it out
  // with a warning, so one unreadable run does not hide the others.
  auto s = store_->Load(ctx_, "r2");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unknown phase \"paused\"");

  auto runs = store_->List(ctx_);
  ASSERT_TRUE(runs) << runs.error().Text();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].RunID, "r1");
  const auto warned = LogLines("checkpoint list: skipping run that failed to load");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(R"("level":"WARN")"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find(R"("run_id":"r2")"), std::string::npos) << warned[0];
  // The quotes around the phase are escaped in the JSON log line, so the backslashes in this raw
  // string are literal characters to match.
  EXPECT_NE(warned[0].find(R"("error":"unknown phase \"paused\"")"), std::string::npos)
      << warned[0];
}

TEST_F(StoreTest, ListNewestFirstWithoutSnapshots) {
  for (const char* run : {"r1", "r2", "r3"}) {
    ASSERT_TRUE(store_->CreateRun(ctx_, run, "v1", "c"));
    ASSERT_TRUE(store_->PlanSnapshot(ctx_, run, Plan("users", Ranges(2))));
    clock_.Advance(1s);
  }
  // The runs were created at 0, 1 and 2 seconds; this change happens at 3 and moves r1 ahead. The
  // order is therefore by last update, r1, r3, r2, and not by creation.
  ASSERT_TRUE(store_->SetPhase(ctx_, "r1", Phase::Snapshotting));
  auto runs = store_->List(ctx_);
  ASSERT_TRUE(runs) << runs.error().Text();
  std::vector<std::string> ids;
  for (const State& s : *runs) {
    ids.push_back(s.RunID);
    // Each run has a plan of two ranges on the server, yet a listing carries the run documents
    // alone; Load is the call that fills the snapshot.
    EXPECT_TRUE(s.Snapshot.empty());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r3", "r2"}));
  EXPECT_EQ((*runs)[0].Phase, Phase::Snapshotting);
  // Creation and the phase change make 2. The plan stored in between does not raise the run's
  // version.
  EXPECT_EQ((*runs)[0].Version, 2);

  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                "data": {"failCommands": ["find"], "errorCode": 2}})");
  runs = store_->List(ctx_);
  // A failed query fails the whole listing; only single runs that can't be decoded are skipped.
  ASSERT_FALSE(runs);
  EXPECT_EQ(runs.error().Text(), std::string("list checkpoints: ") + kFailed);
}

TEST_F(StoreTest, DeleteRemovesEveryDocumentOfTheRun) {
  for (const char* run : {"r1", "r2"}) {
    ASSERT_TRUE(store_->CreateRun(ctx_, run, "v1", "c"));
    ASSERT_TRUE(store_->PlanSnapshot(ctx_, run, Plan("users", Ranges(2))));
  }
  // The lease goes too, whoever holds it.
  auto other = OpenStore();
  ASSERT_NE(other, nullptr);
  auto held = other->AcquireLease(ctx_, "r1", "someone-else", 60s);
  ASSERT_TRUE(held);

  // PlanSnapshot sends deletes of its own, so without clearing the log the first delete examined
  // at the end would be one of those.
  server().ClearReceivedCommands();
  auto st = store_->Delete(ctx_, "r1");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(StoredIDs(), (std::vector<std::string>{"ckpt::r2", "progress::r2::users",
                                                   "range::r2::users::0", "range::r2::users::1"}));
  auto s = store_->Load(ctx_, "r1");
  EXPECT_TRUE(!s && s.error().SameAs(ErrNotFound));
  // Deleting an unknown run succeeds, so a delete can be repeated without first checking what is
  // left.
  EXPECT_TRUE(store_->Delete(ctx_, "never-was"));

  // The per-run records go first; when that fails the run document stays.
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                "data": {"failCommands": ["delete"], "errorCode": 2}})");
  st = store_->Delete(ctx_, "r2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), std::string("delete run records: ") + kFailed);
  EXPECT_EQ(StoredIDs().size(), 4u);
  // Lets the first delete through and fails the next, which is the one for the run document.
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"skip": 1},
                "data": {"failCommands": ["delete"], "errorCode": 2}})");
  st = store_->Delete(ctx_, "r2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), std::string("delete checkpoint: ") + kFailed);
  // With the run document removed last, an interrupted delete leaves a run that can still be found
  // and deleted again, and no records without an owner.
  EXPECT_EQ(StoredIDs(), (std::vector<std::string>{"ckpt::r2"}));

  const auto deletes = server().ReceivedCommands("delete");
  ASSERT_FALSE(deletes.empty());
  bson_iter_t q = Descendant(BytesOf(deletes.front().body), "deletes.0.q");
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&q, &len, &data);
  // The run document's own kind, "ckpt", is missing from this list because it is removed by the
  // second delete.
  EXPECT_EQ(
      Json({data, len}),
      R"({ "kind" : { "$in" : [ "range", "progress", "index", "cutover", "lease", "claim" ] }, "run_id" : "r1" })");
}

TEST_F(StoreTest, ClosedStoreRefusesWork) {
  ASSERT_TRUE(store_->Close(ctx_));
  // Closing twice succeeds, which the fixture depends on too, as its TearDown closes the same
  // store once more.
  ASSERT_TRUE(store_->Close(ctx_));
  auto s = store_->Load(ctx_, "r1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "checkpoint store is closed");
  auto st = store_->CreateRun(ctx_, "r1", "v1", "c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "checkpoint store is closed");
}

TEST_F(StoreTest, CancelledContextIsReportedAsSuch) {
  ASSERT_TRUE(store_->CreateRun(ctx_, "r1", "v1", "c"));
  auto cancelled = base::WithCancel(ctx_);
  cancelled.cancel();
  // Only the derived context is cancelled; ctx_ stays usable, so the Load below can check what was
  // stored.
  auto st = store_->SetPhase(cancelled.ctx, "r1", Phase::Snapshotting);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "set phase: context canceled");
  // The prefix does not hide the cause: callers can still tell a cancellation from a server
  // failure.
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  auto s = store_->Load(ctx_, "r1");
  ASSERT_TRUE(s);
  // The run is still idle, so the cancelled change did not reach the stored document.
  EXPECT_EQ(s->Phase, Phase::Idle);
}

}  // namespace
}  // namespace ferrolt::checkpoint::stored
