// Verify over the fakes: what counts as matched, missing and different,
// how the sample is spread, and what the report keeps.
#include <gtest/gtest.h>

#include <limits>

#include "tests/migrate/engine_fixture.h"

namespace ferrolt::migrate {
namespace {

// Each test seeds the fake source, fills the fake destination or leaves it empty, and checks the
// counts of a pass by a real engine. An engine is made anew for each pass, after the test has set
// its config, rules and hooks.
class VerifyTest : public EngineFixture {
 public:
  // Copies every document of the collection to the destination unchanged.
  void Copy(std::string_view collection) {
    for (const bson::Raw& doc : src->Documents(collection))
      dst->Put(DestDoc(kDestDB, collection, doc));
  }

  // An empty collection name takes in every collection in scope. The status is only EXPECTed, so
  // the report comes back even from a pass that ended the wrong way.
  VerifyReport Verify(const std::string& collection, int64_t sample, bool want_ok = true) {
    VerifyReport report;
    const auto st = NewEngine()->Verify(base::Background(), collection, sample, report);
    EXPECT_EQ(st.has_value(), want_ok) << (st ? "" : st.error().Text());
    return report;
  }
};

TEST_F(VerifyTest, IdenticalCopyMatches) {
  Seed("a", IntDocs(0, 50));
  Seed("b", IntDocs(0, 50));
  Copy("a");
  Copy("b");
  const VerifyReport r = Verify("", 40);
  EXPECT_EQ(r.SampleSize, 40);  // 20 per collection
  EXPECT_EQ(r.Matched, 40);
  EXPECT_EQ(r.MissingInDest + r.Mismatched + r.Errors, 0);
  EXPECT_TRUE(r.Mismatches.empty());
  EXPECT_FALSE(r.StartedAt.IsZero());
  EXPECT_FALSE(r.FinishedAt.IsZero());
}

TEST_F(VerifyTest, MissingAndDifferentDocumentsAreReported) {
  Seed("c", {JSONDoc(R"({"_id": 1, "a": 1, "b": 2})"), JSONDoc(R"({"_id": 2, "a": 1})"),
             JSONDoc(R"({"_id": 3, "a": 1})")});
  // 1: the same fields in another order; 2: absent; 3: identical.
  dst->Put(DestDoc(kDestDB, "c", JSONDoc(R"({"_id": 1, "b": 2, "a": 1})")));
  dst->Put(DestDoc(kDestDB, "c", src->Documents("c")[2]));
  // Ten are asked for and three exist: SampleSize counts the keys drawn, not the number requested.
  const VerifyReport r = Verify("c", 10);
  EXPECT_EQ(r.SampleSize, 3);
  EXPECT_EQ(r.Matched, 1);
  EXPECT_EQ(r.MissingInDest, 1);
  EXPECT_EQ(r.Mismatched, 1);
  ASSERT_EQ(r.Mismatches.size(), 2U);
  // The entries are told apart by key, so the test does not depend on the order in which the
  // sample was probed.
  for (const Mismatch& m : r.Mismatches) {
    SCOPED_TRACE(m.Key);
    EXPECT_EQ(m.Collection, "c");
    if (m.Key == KeyOf(src->Documents("c")[0]).String()) {
      EXPECT_EQ(m.Reason, "document differs");
      EXPECT_EQ(m.SrcSHA.size(), 16U);
      EXPECT_EQ(m.DstSHA.size(), 16U);
      EXPECT_NE(m.SrcSHA, m.DstSHA);
      // The digest covers the raw BSON bytes, which is why a mere change of field order counts as
      // a difference.
      EXPECT_EQ(m.SrcSHA, sha(src->Documents("c")[0].bytes()));
    } else {
      EXPECT_EQ(m.Key, KeyOf(src->Documents("c")[1]).String());
      EXPECT_EQ(m.Reason, "missing in destination");
      // Unlike the full verify, a sampled pass gives no source digest for a missing document.
      EXPECT_TRUE(m.SrcSHA.empty());
      EXPECT_TRUE(m.DstSHA.empty());
    }
  }
}

TEST_F(VerifyTest, DigestIsTheFirstEightBytesOfSHA256) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223...
  const std::string abc = "abc";
  EXPECT_EQ(sha(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea");
}

TEST_F(VerifyTest, OnlyTheFirstHundredDifferencesAreListed) {
  Seed("c", IntDocs(0, 150));
  // Nothing was copied, so all 150 are missing. The counter must go on after the list of examples
  // is full.
  const VerifyReport r = Verify("c", 150);
  EXPECT_EQ(r.MissingInDest, 150);
  EXPECT_EQ(r.Mismatches.size(), 100U);
}

TEST_F(VerifyTest, SampleIsSplitOverCollectionsAndDefaultsToAThousand) {
  for (const char* c : {"a", "b", "c"}) Seed(c, IntDocs(0, 500));
  src->AddCollection("empty");
  // Excluded collections must drop out before the split: over four collections the share would be
  // 250, and the total 500.
  cfg.Source.Collections.Exclude = {"c"};
  // 1000 over a, b and empty: 333 each, the empty one adds nothing.
  for (int64_t n : {0, -5}) {
    SCOPED_TRACE(n);
    const VerifyReport r = Verify("", n);
    EXPECT_EQ(r.SampleSize, 666);
  }
  // 2 / 3 is 0 in integers, so each share is raised to 1; a and b give one key each and the empty
  // collection none.
  EXPECT_EQ(Verify("", 2).SampleSize, 2);  // at least one per collection
}

TEST_F(VerifyTest, SampleSizesPastTheSourceCallsRangeAreClampedNotWrapped) {
  Seed("c", IntDocs(0, 300));
  // The first value is one past the largest int. The second, cut to 32 bits, would be 256, fewer
  // than the 300 documents, so a wrapped size would also show in SampleSize.
  for (const int64_t n : {int64_t{1} << 31, (int64_t{1} << 32) + 256}) {
    SCOPED_TRACE(n);
    const VerifyReport r = Verify("c", n);
    EXPECT_EQ(r.SampleSize, 300);
    const auto samples = src->Calls(SourceOp::SampleKeys);
    ASSERT_FALSE(samples.empty());
    // The fake keeps its calls across both rounds, so the last one belongs to this round.
    EXPECT_EQ(samples.back().n, std::numeric_limits<int>::max());
  }
}

TEST_F(VerifyTest, DocumentGoneFromTheSourceCountsOnlyAsSampled) {
  Seed("c", IntDocs(0, 4));
  Copy("c");
  // Deleted after the sample, by the time of the first probe's read.
  src->SetHook([this](const SourceCall& c) {
    if (c.op == SourceOp::Get) src->Remove("c", KeyOf(IntDocs(1, 2)[0]));
  });
  const VerifyReport r = Verify("c", 4);
  EXPECT_EQ(r.SampleSize, 4);
  EXPECT_EQ(r.Matched, 3);
  // The counters need not add up to SampleSize: four keys were drawn, three matched, and the
  // vanished one is in no other counter.
  EXPECT_EQ(r.MissingInDest + r.Mismatched + r.Errors, 0);
}

TEST_F(VerifyTest, ProbeFailureCountsAsAnErrorAndIsLogged) {
  Seed("c", IntDocs(0, 4));
  Copy("c");
  const mongoid::DocID two = KeyOf(IntDocs(2, 3)[0]);
  src->SetRule([&](const SourceCall& c) -> base::Status {
    if (c.op == SourceOp::Get && c.key == two) return base::Error("read failed");
    return base::OkStatus();
  });
  // One failed probe does not fail the pass: the helper still expects an OK status.
  const VerifyReport r = Verify("c", 4);
  EXPECT_EQ(r.SampleSize, 4);
  EXPECT_EQ(r.Matched, 3);
  EXPECT_EQ(r.Errors, 1);
  const auto logged = Logged("verify: source probe failed");
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0]["collection"], "c");
  EXPECT_EQ(logged[0]["err"], "read failed");
}

// An operator's interrupt fails every probe left; the pass must end with the
// cancellation, not with a report of errors that passes for a clean check.
TEST_F(VerifyTest, ACancelledPassEndsWithTheCancellation) {
  Seed("a", IntDocs(0, 10));
  Seed("b", IntDocs(0, 10));
  Copy("a");
  Copy("b");
  // Each collection gives 10 keys, 20 reads in all. The 3rd comes early, the 13th is more than one
  // collection can supply, and the 20th is the last, with no later probe to notice the
  // cancellation.
  for (const int cancel_at : {3, 13, 20}) {
    SCOPED_TRACE(cancel_at);
    auto run = base::WithCancel(base::Background());
    int reads = 0;
    src->SetRule([&](const SourceCall& c) -> base::Status {
      if (c.op == SourceOp::Get && ++reads == cancel_at) run.cancel();
      // The rule itself reports no failure, so the error can come only from the cancelled context.
      return base::OkStatus();
    });
    VerifyReport r;
    const auto st = NewEngine()->Verify(run.ctx, "", 20, r);
    ASSERT_FALSE(st) << "matched " << r.Matched << ", errors " << r.Errors;
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().Text();
    EXPECT_TRUE(r.FinishedAt.IsZero());
    EXPECT_LT(r.Matched, 20);
  }
}

TEST_F(VerifyTest, Failures) {
  Seed("c", IntDocs(0, 3));
  // The destination is still empty here: missing documents are a finding in the report, not a
  // failed pass.
  EXPECT_EQ(Verify("", 10).SampleSize, 3);
  cfg.Source.Collections.Include = {"none"};
  VerifyReport r;
  auto st = NewEngine()->Verify(base::Background(), "", 10, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no collections to verify");

  // A collection that cannot be sampled is reported with its reason, and
  // the others are still checked.
  cfg.Source.Collections.Include = {};
  Seed("d", IntDocs(0, 3));
  Copy("d");
  src->SetRule([](const SourceCall& c) -> base::Status {
    if (c.op == SourceOp::SampleKeys && c.collection == "c") return base::Error("boom");
    return base::OkStatus();
  });
  st = NewEngine()->Verify(base::Background(), "", 10, r);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(r.Unchecked.size(), 1U);
  EXPECT_EQ(r.Unchecked[0].Collection, "c");
  EXPECT_EQ(r.Unchecked[0].Reason, "boom");
  // Only the three documents of d count; c was never sampled.
  EXPECT_EQ(r.Matched, 3);
}

}  // namespace
}  // namespace ferrolt::migrate
