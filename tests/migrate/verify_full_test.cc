// The full verify over the fakes: what it finds in both directions, that a
// destination sorting _ids otherwise still gets a right answer, rechecks of
// differences in flight, collections it cannot check, and definitions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "migrate/full_verify_report.h"
#include "tests/migrate/engine_fixture.h"

namespace ferrolt::migrate {
namespace {

using namespace std::chrono_literals;

class VerifyFullTest : public EngineFixture {
 public:
  void Copy(std::string_view collection) {
    for (const bson::Raw& doc : src->Documents(collection))
      dst->Put(DestDoc(kDestDB, collection, doc));
  }

  // The pass on a fake clock moved on whenever the pass waits, so rechecks
  // cost no real time.
  base::Status Verify(FullVerifyReport& report, const std::string& run_id = "",
                      const base::Context& ctx = base::Background()) {
    base::FakeClock clock;
    std::atomic<bool> done{false};
    std::jthread ticker([&] {
      while (!done) {
        if (clock.WaitForTimers(1, 10ms)) clock.Advance(2s);
      }
    });
    auto st = NewEngine(clock)->VerifyFull(ctx, "", run_id, report);
    done = true;
    return st;
  }

  FullVerifyReport Verified() {
    FullVerifyReport report;
    auto st = Verify(report);
    EXPECT_TRUE(st) << st.error().Text();
    return report;
  }
};

std::vector<std::string> Keys(const std::vector<DocumentDifference>& examples) {
  std::vector<std::string> keys;
  for (const DocumentDifference& d : examples) keys.push_back(d.Key);
  return keys;
}

// One missing, one extra and one different document in a collection, found
// with their keys and digests, whatever order the destination sorts in and
// however many ranges the collection is checked in.
TEST_F(VerifyFullTest, FindsEachKindOfDifferenceWithItsKey) {
  struct variant {
    std::string name;
    bool bytewise;
    int64_t estimate;  // drives the number of ranges
  };
  for (const variant& v :
       {variant{"merged", false, 0}, variant{"ranged", false, 400'000},
        variant{"bytewise order", true, 0}, variant{"bytewise order, ranged", true, 400'000}}) {
    SCOPED_TRACE(v.name);
    src = std::make_shared<FakeSource>();
    dst = std::make_shared<FakeDestination>();
    sink = std::make_shared<log::MemorySink>();
    Seed("c", IntDocs(0, 600));  // 32-bit keys past 255 sort otherwise by their bytes
    Seed("other", IntDocs(0, 10));
    Copy("c");
    Copy("other");
    if (v.estimate > 0) src->SetEstimate("c", v.estimate);
    dst->SortIDsBytewise(v.bytewise);
    src->Remove("c", KeyOf(IntDocs(300, 301)[0]));  // extra on the destination
    const bson::Raw gone = IntDocs(7, 8)[0];
    dst->Put(DestDoc(kDestDB, "c", IntDocs(600, 601)[0]));  // extra too, past the source's last
    // Of a kind no range bound of 32-bit keys matches.
    const bson::Raw text = JSONDoc(R"({"_id": "zzz"})");
    dst->Put(DestDoc(kDestDB, "c", text));
    ASSERT_TRUE(dst->BulkDelete(base::Background(), kDestDB, "c", std::vector{KeyOf(gone)}));
    const bson::Raw changed = JSONDoc(R"({"_id": {"$numberInt": "450"}, "n": -1})");
    dst->Put(DestDoc(kDestDB, "c", changed));

    const FullVerifyReport r = Verified();
    EXPECT_EQ(r.Checked, 599 + 10);
    EXPECT_EQ(r.Matched, 597 + 10);
    EXPECT_EQ(r.Missing, 1);
    EXPECT_EQ(r.Extra, 3);
    EXPECT_EQ(r.Different, 1);
    EXPECT_EQ(Keys(r.MissingExamples), std::vector<std::string>{KeyOf(gone).String()});
    EXPECT_EQ(Keys(r.ExtraExamples), (std::vector<std::string>{KeyOf(IntDocs(300, 301)[0]).String(),
                                                               KeyOf(IntDocs(600, 601)[0]).String(),
                                                               KeyOf(text).String()}));
    ASSERT_EQ(r.DifferentExamples.size(), 1U);
    const DocumentDifference& d = r.DifferentExamples[0];
    EXPECT_EQ(d.Collection, "c");
    EXPECT_EQ(d.Key, KeyOf(changed).String());
    EXPECT_EQ(d.SrcSHA, sha(IntDocs(450, 451)[0].bytes()));
    EXPECT_EQ(d.DstSHA, sha(changed.bytes()));
    EXPECT_EQ(r.MissingExamples[0].SrcSHA, sha(gone.bytes()));
    EXPECT_TRUE(r.MissingExamples[0].DstSHA.empty());
    EXPECT_TRUE(r.ExtraExamples[0].SrcSHA.empty());
    ASSERT_EQ(r.Collections.size(), 2U);
    EXPECT_EQ(r.Collections[0].Collection, "c");
    EXPECT_EQ(r.Collections[0].Missing + r.Collections[0].Extra + r.Collections[0].Different, 5);
    // A range checked by point reads is read a second time: count ranges.
    std::set<std::string> ranges;
    for (const SourceCall& call : src->Calls(SourceOp::Scan)) {
      const auto b = call.filter.bytes();
      if (call.collection == "c") ranges.emplace(b.begin(), b.end());
    }
    EXPECT_EQ(ranges.size() > 1, v.estimate > 0) << ranges.size() << " ranges";
    EXPECT_EQ(r.Collections[1].Matched, 10);
    // Nothing differed in flight: every difference outlived its rechecks.
    EXPECT_EQ(r.Rechecked, 5);
    EXPECT_EQ(r.RecheckedAway, 0);
    EXPECT_FALSE(r.Matches());
    EXPECT_EQ(Logged("verify: a range is checked by point reads").empty(), !v.bytewise);
  }
}

TEST_F(VerifyFullTest, IdenticalSidesMatch) {
  Seed("a", IntDocs(0, 300));
  Seed("b", {JSONDoc(R"({"_id": "x", "v": {"$numberDecimal": "1.5"}})")});
  Copy("a");
  Copy("b");
  const FullVerifyReport r = Verified();
  EXPECT_EQ(r.Checked, 301);
  EXPECT_EQ(r.Matched, 301);
  EXPECT_EQ(r.Rechecked, 0);
  EXPECT_TRUE(r.Matches());
  EXPECT_FALSE(r.FinishedAt.IsZero());
}

// A change the stream had not applied when the pass read it is gone by the
// recheck and not reported; one that stays is.
TEST_F(VerifyFullTest, DifferencesInFlightAreRecheckedAway) {
  Seed("c", IntDocs(0, 20));
  Copy("c");
  const bson::Raw late = IntDocs(5, 6)[0];
  const bson::Raw lost = IntDocs(9, 10)[0];
  ASSERT_TRUE(
      dst->BulkDelete(base::Background(), kDestDB, "c", std::vector{KeyOf(late), KeyOf(lost)}));
  // The stream catches up once the pass is over (the first point read).
  std::atomic<bool> applied{false};
  dst->SetHook([&](const DestinationCall& c) {
    if (c.op == DestinationOp::Get && !applied.exchange(true)) {
      dst->Put(DestDoc(kDestDB, "c", late));
    }
  });
  const FullVerifyReport r = Verified();
  EXPECT_EQ(r.Missing, 1);
  EXPECT_EQ(Keys(r.MissingExamples), std::vector<std::string>{KeyOf(lost).String()});
  EXPECT_EQ(r.Rechecked, 2);
  EXPECT_EQ(r.RecheckedAway, 1);
  EXPECT_EQ(r.Matched, 19);
}

TEST_F(VerifyFullTest, ACollectionThatCannotBeReadIsReportedAndTheOthersChecked) {
  Seed("a", IntDocs(0, 5));
  Seed("b", IntDocs(0, 5));
  Copy("a");
  Copy("b");
  dst->SetRule([](const DestinationCall& c) -> base::Status {
    if (c.op == DestinationOp::Scan && c.collection == "a") return base::Error("scan refused");
    return base::OkStatus();
  });
  const FullVerifyReport r = Verified();
  ASSERT_EQ(r.Collections.size(), 2U);
  EXPECT_EQ(r.Collections[0].Unchecked, "scan refused");
  EXPECT_EQ(r.Collections[1].Matched, 5);
  EXPECT_TRUE(r.Collections[1].Unchecked.empty());
  EXPECT_FALSE(r.Matches());
}

// Documents of a collection the run copied and the source has since lost
// are extra on the destination.
TEST_F(VerifyFullTest, ACollectionTheRunCopiedAndTheSourceLostIsChecked) {
  Seed("kept", IntDocs(0, 3));
  Copy("kept");
  for (const bson::Raw& doc : IntDocs(0, 2)) dst->Put(DestDoc(kDestDB, "gone", doc));
  const auto ctx = base::Background();
  ASSERT_TRUE(store->CreateRun(ctx, kRun, "v1", "fake-cluster"));
  for (const char* c : {"kept", "gone"}) {
    ASSERT_TRUE(
        store->UpsertSnapshotProgress(ctx, kRun, checkpoint::SnapshotProgress{.Collection = c}));
  }
  FullVerifyReport without;
  ASSERT_TRUE(Verify(without));
  EXPECT_TRUE(without.Matches());
  FullVerifyReport r;
  ASSERT_TRUE(Verify(r, std::string(kRun)));
  EXPECT_EQ(r.Extra, 2);
  ASSERT_EQ(r.Collections.size(), 2U);
  EXPECT_EQ(r.Collections[1].Collection, "gone");
  EXPECT_EQ(r.Collections[1].Extra, 2);
}

TEST_F(VerifyFullTest, IndexDifferencesAndDeferredIndexes) {
  Seed("c", IntDocs(0, 3));
  Copy("c");
  const bson::Raw email =
      JSONDoc(R"({"v": 2, "key": {"email": 1}, "name": "email_1", "unique": true})");
  const bson::Raw age = JSONDoc(R"({"v": 2, "key": {"age": -1}, "name": "age_-1"})");
  src->AddIndex("c", email);
  src->AddIndex("c", age);
  // The destination holds email_1 relaxed, as a run builds it, and no age_-1.
  const bson::Raw relaxed = JSONDoc(R"({"v": 2, "key": {"email": 1}, "name": "email_1"})");
  const auto ctx = base::Background();
  ASSERT_TRUE(dst->BuildIndexes(ctx, kDestDB, "c", std::vector{relaxed}));
  ASSERT_TRUE(store->CreateRun(ctx, kRun, "v1", "fake-cluster"));
  ASSERT_TRUE(
      store->DeferIndex(ctx, kRun, checkpoint::DeferredIndex{"c", "email_1", email, false}));

  FullVerifyReport r;
  ASSERT_TRUE(Verify(r, std::string(kRun)));
  ASSERT_EQ(r.IndexDifferences.size(), 1U);
  EXPECT_EQ(r.IndexDifferences[0].Name, "age_-1");
  EXPECT_EQ(r.IndexDifferences[0].Difference, "missing on the destination");
  ASSERT_EQ(r.DeferredIndexes.size(), 1U);
  EXPECT_EQ(r.DeferredIndexes[0].Name, "email_1");
  EXPECT_TRUE(r.DeferredIndexes[0].Difference.starts_with("deferred until cut-over ("))
      << r.DeferredIndexes[0].Difference;
  EXPECT_FALSE(r.Matches());

  // Without the run, the relaxed index is a difference like any other.
  FullVerifyReport bare;
  ASSERT_TRUE(Verify(bare));
  EXPECT_EQ(bare.IndexDifferences.size(), 2U);
  EXPECT_TRUE(bare.DeferredIndexes.empty());
}

// Collation, validator and capped size are compared; a size written as a
// 32-bit integer on one side and a 64-bit one on the other is one size.
TEST_F(VerifyFullTest, CollectionOptionDifferences) {
  Seed("c", IntDocs(0, 3));
  Seed("same", IntDocs(0, 1));
  Copy("c");
  Copy("same");
  src->SetOptions("c", JSONDoc(R"({"collation": {"locale": "fr", "strength": 2},
      "validator": {"age": {"$gte": 0}}, "capped": true, "size": {"$numberInt": "4096"}})"));
  dst->SetOptions(kDestDB, "c", JSONDoc(R"({"capped": true, "size": {"$numberLong": "8192"}})"));
  src->SetOptions("same", JSONDoc(R"({"capped": true, "size": {"$numberInt": "4096"}})"));
  dst->SetOptions(kDestDB, "same", JSONDoc(R"({"capped": true, "size": {"$numberLong": "4096"}})"));

  const FullVerifyReport r = Verified();
  std::vector<std::string> found;
  for (const CollectionDifference& d : r.CollectionDifferences) {
    found.push_back(d.Collection + ": " + d.Difference);
  }
  EXPECT_EQ(found,
            (std::vector<std::string>{
                R"(c: collation: source { "locale" : "fr", "strength" : 2 }, destination none)",
                R"(c: validator: source { "age" : { "$gte" : 0 } }, destination none)",
                R"(c: size: source 4096, destination 8192)",
            }));
  EXPECT_EQ(r.Matched, 4);
  EXPECT_FALSE(r.Matches());
}

TEST_F(VerifyFullTest, ACancelledPassEndsWithTheCancellation) {
  Seed("c", IntDocs(0, 50));
  Copy("c");
  auto run = base::WithCancel(base::Background());
  src->SetRule([&](const SourceCall& c) -> base::Status {
    if (c.op == SourceOp::Scan) run.cancel();
    return base::OkStatus();
  });
  FullVerifyReport r;
  const auto st = Verify(r, "", run.ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().Text();
  EXPECT_TRUE(r.FinishedAt.IsZero());
}

TEST_F(VerifyFullTest, NothingInScope) {
  cfg.Source.Collections.Include = {"none"};
  Seed("c", IntDocs(0, 3));
  FullVerifyReport r;
  const auto st = Verify(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no collections to verify");
}

}  // namespace
}  // namespace ferrolt::migrate
