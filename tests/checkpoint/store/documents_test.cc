/*
 * Checks how checkpoint documents are built and read back, covering keys, filters, field order,
 * BSON types and error texts. Built documents are compared with layouts written out separately and
 * read through libbson, so a builder and decoder that share a mistake cannot hide it. Reading
 * takes two steps: the decode functions turn bytes into raw fields and reject wrong BSON types,
 * then decodeMeta and decodeRangeStatus convert those fields into phases, ids and states. Tests
 * feed either step directly to show which one reports a failure.
 */
#include "checkpoint/documents.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/strings.h"
#include "checkpoint/store.h"
#include "checkpoint/store/layout.h"
#include "mongoid/marshal.h"

namespace ferrolt::checkpoint {
namespace {

using stored::BinaryOf;
using stored::DateTimeOf;
using stored::kYearOneMillis;
using stored::Layout;
using stored::LayoutOf;
using stored::LeaseDocLayout;
using stored::ProgressDocLayout;
using stored::RangeDocLayout;
using stored::RunDocLayout;
using stored::Slice;
using stored::Utf8Of;

// The fraction has nonzero digits below the millisecond, so a test can tell truncation from an
// exact copy: .123456789 is stored as .123.
const base::Time kNow = base::Time::Unix(1'700'000'000, 123'456'789);

TEST(DocumentsTest, Keys) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Parts are joined with "::" and nothing is escaped. An empty part keeps both its separators, so
  // "a", "", "b" gives "a::::b". The index is plain decimal with its sign, down to the int64
  // minimum.
  const std::vector<Case> cases = {
      {ckptKey("r1"), "ckpt::r1"},
      {leaseKey("r1"), "lease::r1"},
      {progressKey("r1", "users"), "progress::r1::users"},
      {rangeKey("r1", "users", 0), "range::r1::users::0"},
      {rangeKey("r1", "users", 12), "range::r1::users::12"},
      {rangeKey("r1", "users", -3), "range::r1::users::-3"},
      {rangeKey("r1", "users", std::numeric_limits<int64_t>::min()),
       "range::r1::users::-9223372036854775808"},
      {docKey({"a", "", "b"}), "a::::b"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DocumentsTest, NewRunDocLayout) {
  const bson::Doc doc = newRunDoc("r1", "v1", "cluster-a", kNow);
  // The stored document minus the _id that the upsert takes from its filter.
  EXPECT_EQ(LayoutOf(doc.bytes()), Slice(RunDocLayout(), 1));
  EXPECT_EQ(Utf8Of(doc.bytes(), "kind"), "ckpt");
  EXPECT_EQ(Utf8Of(doc.bytes(), "phase"), "idle");
  EXPECT_EQ(Utf8Of(doc.bytes(), "failure_reason"), "");
  // Milliseconds: the nanoseconds are dropped.
  EXPECT_EQ(DateTimeOf(doc.bytes(), "last_updated"), 1'700'000'000'123);
}

TEST(DocumentsTest, RangeDocLayoutAndIntegerWidths) {
  struct Case {
    const char* name;
    RangeStatus range;
    bson_type_t index, state, attempts;
  };
  // 2^40 does not fit in 32 bits, which forces the wide encoding for index and attempts.
  const int64_t big = int64_t{1} << 40;
  // Index and attempts take the narrowest integer type that holds the value, so both int32 limits
  // stay INT32 and 2^40 becomes INT64. Copied is INT64 even for 0, as RangeDocLayout fixes it. The
  // initializers run index, lower, upper, state, attempts, copied.
  const std::vector<Case> cases = {
      {"small",
       {3, mongoid::MongoID::Min(), mongoid::MongoID{int32_t{9}}, RangeState::Done, 2, 0},
       BSON_TYPE_INT32,
       BSON_TYPE_INT32,
       BSON_TYPE_INT32},
      {"int32 limits",
       {std::numeric_limits<int32_t>::max(), mongoid::MongoID{std::string("a")},
        mongoid::MongoID::Max(), RangeState::Pending, std::numeric_limits<int32_t>::min(), 5},
       BSON_TYPE_INT32,
       BSON_TYPE_INT32,
       BSON_TYPE_INT32},
      {"beyond int32",
       {big, mongoid::MongoID::Min(), mongoid::MongoID::Max(), RangeState::Inflight, -big, big},
       BSON_TYPE_INT64,
       BSON_TYPE_INT32,
       BSON_TYPE_INT64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = rangeDoc("r1", "users", c.range);
    ASSERT_TRUE(doc) << doc.error().Text();
    const Layout want = RangeDocLayout(c.index, c.state, c.attempts);
    EXPECT_EQ(LayoutOf(doc->bytes()), want);
    EXPECT_EQ(Utf8Of(doc->bytes(), "_id"), rangeKey("r1", "users", c.range.Index));
    EXPECT_EQ(Utf8Of(doc->bytes(), "kind"), "range");
    auto [subtype, lower] = BinaryOf(doc->bytes(), "lower");
    EXPECT_EQ(subtype, BSON_SUBTYPE_BINARY);
    auto want_lower = mongoid::MarshalID(c.range.Lower);
    ASSERT_TRUE(want_lower);
    // The bound is stored as the bytes MarshalID produces, wrapped in a binary value, rather than
    // as a native BSON id.
    EXPECT_EQ(lower, want_lower->ToVector());

    // Without _id, the same fields in the same order.
    auto fields = rangeFields("r1", "users", c.range);
    ASSERT_TRUE(fields);
    EXPECT_EQ(LayoutOf(fields->bytes()), Slice(want, 1));

    // Both widths must read back to the same values, so the decoder has to accept INT32 and INT64
    // for one field.
    auto decoded = decodeRangeDoc(doc->bytes());
    ASSERT_TRUE(decoded) << decoded.error().Text();
    auto status = decodeRangeStatus(*decoded);
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(decoded->Collection, "users");
    EXPECT_EQ(status->Index, c.range.Index);
    EXPECT_TRUE(status->Lower.Equal(c.range.Lower));
    EXPECT_TRUE(status->Upper.Equal(c.range.Upper));
    EXPECT_EQ(status->State, c.range.State);
    EXPECT_EQ(status->Attempts, c.range.Attempts);
    EXPECT_EQ(status->Copied, c.range.Copied);
  }
}

TEST(DocumentsTest, ProgressAndLeaseLayouts) {
  SnapshotProgress p;
  p.Collection = "users";
  p.Strategy = "sampled";
  p.TotalDocs = 7;
  const bson::Doc progress = progressFields("r1", p);
  // started_at is written only on creation, apart from these.
  EXPECT_EQ(LayoutOf(progress.bytes()), Slice(ProgressDocLayout(), 1, -1));
  // CompletedAt was left unset, and an unset time is stored as a year-one date rather than null or
  // a missing field.
  EXPECT_EQ(DateTimeOf(progress.bytes(), "completed_at"), kYearOneMillis);

  const bson::Doc lease = newLeaseDoc("r1", "host:1", "00ff", kNow);
  EXPECT_EQ(LayoutOf(lease.bytes()), Slice(LeaseDocLayout(), 1));
  EXPECT_EQ(Utf8Of(lease.bytes(), "kind"), "lease");
}

TEST(DocumentsTest, FiltersPutKindFirst) {
  // Layout comparison is ordered, so moving a filter field fails here even though the filter would
  // match the same documents.
  EXPECT_EQ(
      LayoutOf(collScoped("range", "r1", "c").bytes()),
      (Layout{
          {"kind", BSON_TYPE_UTF8}, {"run_id", BSON_TYPE_UTF8}, {"collection", BSON_TYPE_UTF8}}));
  EXPECT_EQ(LayoutOf(runScoped("progress", "r1").bytes()),
            (Layout{{"kind", BSON_TYPE_UTF8}, {"run_id", BSON_TYPE_UTF8}}));
  EXPECT_EQ(Utf8Of(byID("ckpt::r1").bytes(), "_id"), "ckpt::r1");
}

TEST(DocumentsTest, BytesAreBinaryOrNull) {
  bson::Doc doc;
  appendBytes(doc.get(), "empty", bson::Raw());
  // The length of 3 is explicit because the data has a zero byte inside, where a plain C string
  // would end.
  appendBytes(doc.get(), "token", bson::Raw::FromString(std::string_view("\x01\x00\x02", 3)));
  EXPECT_EQ(LayoutOf(doc.bytes()),
            (Layout{{"empty", BSON_TYPE_NULL}, {"token", BSON_TYPE_BINARY}}));
  auto [subtype, data] = BinaryOf(doc.bytes(), "token");
  EXPECT_EQ(subtype, BSON_SUBTYPE_BINARY);
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 0, 2}));
}

// The document is appended by hand instead of with newRunDoc, so it can hold tokens, a narrow
// version and an unknown field, which the decoder skips.
TEST(DocumentsTest, RunDocRoundTrip) {
  bson::Doc doc;
  appendString(doc.get(), "_id", ckptKey("r1"));
  appendString(doc.get(), "kind", "ckpt");
  appendString(doc.get(), "run_id", "stored-id");
  // Readers accept a 32-bit version although writers use 64 bits.
  bson_append_int32(doc.get(), "version", -1, 4);
  appendString(doc.get(), "phase", "streaming");
  appendString(doc.get(), "contract_version", "v1");
  appendBytes(doc.get(), "t0_token", bson::Raw::FromString("t0"));
  appendBytes(doc.get(), "stream_token", bson::Raw());
  appendString(doc.get(), "source_cluster", "c1");
  appendString(doc.get(), "failure_reason", "");
  appendTime(doc.get(), "last_updated", kNow);
  appendString(doc.get(), "extra", "ignored");

  auto raw = decodeRunDoc(doc.bytes());
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(raw->RunID, "stored-id");
  auto s = decodeMeta(*raw, "asked-for");
  ASSERT_TRUE(s) << s.error().Text();
  // The id the caller asked for wins over the run_id stored in the document.
  EXPECT_EQ(s->RunID, "asked-for");
  EXPECT_EQ(s->Version, 4);
  EXPECT_EQ(s->Phase, Phase::Streaming);
  EXPECT_EQ(s->ContractVersion, "v1");
  EXPECT_EQ(s->T0Token, bson::Raw::FromString("t0"));
  EXPECT_TRUE(s->StreamToken.empty());
  EXPECT_EQ(s->SourceCluster, "c1");
  // Only milliseconds survive storage, so the expected time is cut the same way before comparing.
  EXPECT_EQ(s->LastUpdated, base::Time::UnixMilli(kNow.UnixMilli()));
  EXPECT_TRUE(s->Snapshot.empty());
}

TEST(DocumentsTest, YearOneReadsAsUnset) {
  bson::Doc doc;
  appendString(doc.get(), "collection", "users");
  bson_append_date_time(doc.get(), "completed_at", -1, kYearOneMillis);
  // Zero milliseconds is 1970-01-01, which a decoder treating 0 as "no time" would lose.
  bson_append_date_time(doc.get(), "started_at", -1, 0);
  auto p = decodeProgressDoc(doc.bytes());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->CompletedAt.IsZero());
  EXPECT_EQ(p->CompletedAt, base::Time());
  // The Unix epoch is a set time, not unset.
  EXPECT_FALSE(p->StartedAt.IsZero());

  bson::Doc written;
  appendTime(written.get(), "t", base::Time());
  EXPECT_EQ(DateTimeOf(written.bytes(), "t"), kYearOneMillis);
}

TEST(DocumentsTest, DecodeRejectsWrongTypes) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  };
  // Each document holds just the field under test. That works because missing fields are not
  // errors, so the wrong type is the first thing that can fail. The message names the field and
  // the C++ type found, or the subtype for a binary value that is not generic.
  const std::vector<Case> cases = {
      {"string version", R"({"version": "1"})",
       R"(decode run document: field "version" has type std::string)"},
      {"numeric phase", R"({"phase": {"$numberInt": "2"}})",
       R"(decode run document: field "phase" has type int32_t)"},
      {"string token", R"({"t0_token": "abc"})",
       R"(decode run document: field "t0_token" has type std::string)"},
      {"uuid token",
       R"({"stream_token": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "04"}}})",
       R"(decode run document: field "stream_token" has binary subtype 4)"},
      {"numeric time", R"({"last_updated": {"$numberLong": "5"}})",
       R"(decode run document: field "last_updated" has type int64_t)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = bson::Doc::FromJSON(c.json);
    ASSERT_TRUE(doc);
    auto got = decodeRunDoc(doc->bytes());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // No bytes at all is not a BSON document, whose minimum is five. Just the prefix is checked,
  // leaving the detail after it free to change.
  auto bad = decodeRangeDoc(std::span<const uint8_t>());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("decode range document: ")) << bad.error().Text();
}

TEST(DocumentsTest, NullAndMissingFieldsReadAsEmpty) {
  // Null and absent both read as the empty value: version is null here and last_updated is
  // missing. The phase is given a real name because decodeMeta fails on one that ParsePhase does
  // not know.
  auto doc = bson::Doc::FromJSON(
      R"({"phase": "idle", "t0_token": null, "failure_reason": null, "version": null})");
  ASSERT_TRUE(doc);
  auto raw = decodeRunDoc(doc->bytes());
  ASSERT_TRUE(raw) << raw.error().Text();
  auto s = decodeMeta(*raw, "r");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->T0Token.empty());
  EXPECT_EQ(s->FailureReason, "");
  EXPECT_EQ(s->Version, 0);
  EXPECT_TRUE(s->LastUpdated.IsZero());
}

TEST(DocumentsTest, UnknownPhaseFailsConversion) {
  runDoc raw;
  // The raw document keeps the phase as text, so an unknown name passes decoding and fails here,
  // with ParsePhase's own message and no added prefix.
  raw.Phase = "paused";
  auto s = decodeMeta(raw, "r");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unknown phase \"paused\"");
}

TEST(DocumentsTest, UndecodableBoundNamesCollectionAndIndex) {
  rangeDocFields f;
  f.Collection = "users";
  f.Index = 4;
  auto bool_bound = bson::Doc::FromJSON(R"({"v": true})");
  ASSERT_TRUE(bool_bound);
  // A boolean is valid BSON but not an accepted id, so the failure comes from unmarshalling the
  // bound, not from parsing its bytes.
  f.Lower = bool_bound->ToRaw();
  f.Upper = *mongoid::MarshalID(mongoid::MongoID::Max());
  auto s = decodeRangeStatus(f);
  ASSERT_FALSE(s);
  EXPECT_TRUE(
      s.error().Text().starts_with("decode range lower bound (users idx 4): unmarshal _id: "))
      << s.error().Text();

  // The lower bound is now valid, leaving the upper one as the sole cause of the second failure.
  f.Lower = f.Upper;
  f.Upper = bson::Raw();  // stored as null
  s = decodeRangeStatus(f);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("decode range upper bound (users idx 4): "))
      << s.error().Text();
}

TEST(DocumentsTest, RangeStateOutsideInt32Fails) {
  bson::Doc doc;
  // 2^33 has all its low 32 bits zero, so a silent cut to int32 would give 0, which is Pending,
  // and the range would look unstarted. The range check has to come before narrowing.
  bson_append_int64(doc.get(), "state", -1, int64_t{1} << 33);
  auto got = decodeRangeDoc(doc.bytes());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "decode range document: field \"state\" holds 8589934592, out of range");
}

}  // namespace
}  // namespace ferrolt::checkpoint
