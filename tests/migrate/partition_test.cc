/*
 * Checks how a strategy name, a collection and a sample count become a plan of _id ranges for
 * copying. Most tests fill an in-memory source, call the fixture's plan(), compare the resulting
 * ranges with expected bounds, and then read the ranges back to count how often each document
 * arrives. Failures are injected through a rule on the source, and the two kinds are kept apart:
 * an ordinary error fails the plan, while an _id kind that cannot bound a range turns it into the
 * single range with a logged warning. The remaining tests call the range-building and
 * range-counting functions directly, with no source.
 */
#include "migrate/partition.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "mongodb/errors.h"
#include "support/migrate/fake_source.h"
#include "support/migrate/json_doc.h"
#include "support/migrate/log_records.h"

namespace ferrolt::migrate {
namespace {

using mongoid::MongoID;

// Tests loop over this list, so a name added here is also run against the empty-collection and
// mixed-_id cases. Those treat "single" specially and expect any other name to fall back.
const std::vector<std::string> kStrategies = {"single", "sampled", "ranged"};

// Documents {_id: <id>, n: <position>} from the Extended JSON of their _ids.
std::vector<bson::Raw> docsWithIDs(const std::vector<std::string>& ids) {
  // The ids are pasted in as raw JSON, so a string _id must bring its own quotes, as in R"("a")".
  // The doubled braces are fmt's escape for literal ones: id "null" at position 2 gives {"_id":
  // null, "n": 2}.
  std::vector<bson::Raw> docs;
  for (size_t i = 0; i < ids.size(); ++i) {
    docs.push_back(JSONDoc(fmt::format(R"({{"_id": {}, "n": {}}})", ids[i], i)));
  }
  return docs;
}

// Both ends are included: intIDs(1, 10) gives ten ids and intIDs(0, 99) a hundred. The $numberInt
// form fixes the width at 32 bits, which matches the int32_t bounds that the tests expect.
std::vector<std::string> intIDs(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i <= to; ++i) ids.push_back(fmt::format(R"({{"$numberInt": "{}"}})", i));
  return ids;
}

// A plan's ranges are the given bounds' ranges: MinKey..b0, b0..b1, ...,
// b(k-1)..MaxKey, numbered from 0, pending and untouched.
void expectRanges(const std::vector<checkpoint::RangeStatus>& ranges,
                  const std::vector<MongoID>& bounds) {
  // Stops the helper before the loop when the counts differ, since bounds is indexed by the range
  // number. No bounds means one range, MinKey..MaxKey.
  ASSERT_EQ(ranges.size(), bounds.size() + 1);
  for (size_t i = 0; i < ranges.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "range " << i);
    // With bounds {1, 3}, range 0 is MinKey..1, range 1 is 1..3 and range 2 is 3..MaxKey. Each
    // upper bound is the next range's lower one, so this also proves there is no gap between
    // neighbours.
    const MongoID lower = i == 0 ? MongoID::Min() : bounds[i - 1];
    const MongoID upper = i == bounds.size() ? MongoID::Max() : bounds[i];
    EXPECT_EQ(ranges[i].Index, static_cast<int64_t>(i));
    EXPECT_TRUE(ranges[i].Lower.Equal(lower));
    EXPECT_TRUE(ranges[i].Upper.Equal(upper));
    EXPECT_EQ(ranges[i].State, checkpoint::RangeState::Pending);
    EXPECT_EQ(ranges[i].Attempts, 0);
    EXPECT_EQ(ranges[i].Copied, 0);
  }
}

class PartitionTest : public ::testing::Test {
 protected:
  // An unknown name and a failed plan both come back as the error of the same result. log_ is read
  // at the time of the call, so a test that wants its own sink must replace log_ before calling
  // this.
  base::Result<partitionPlan> plan(std::string_view strategy, const std::string& collection,
                                   int samples) {
    auto s = newPartitionStrategy(strategy);
    if (!s) return s.error();
    return (*s)->plan(base::Background(), src_, collection, samples, log_);
  }

  // Reads every range of the plan as the snapshot would and counts how
  // often each document arrives: a sound plan brings each exactly once.
  void expectEveryDocumentOnce(const partitionPlan& p, const std::string& collection) {
    // Counts by the printed key, over all ranges together. A document returned by two neighbouring
    // ranges, for example one that sits exactly on their shared bound, therefore shows up as 2.
    std::map<std::string, int> seen;
    for (const checkpoint::RangeStatus& r : p.ranges) {
      auto q = src_.ReadRange(base::Background(), collection, p.strategy, r.Lower, r.Upper);
      for (;;) {
        auto item = q->Recv(base::Background());
        // Recv has three outcomes to tell apart: a failed result, an empty optional that ends the
        // range, and an item that carries either a document or its own error.
        ASSERT_TRUE(item);
        if (!item->has_value()) break;
        ASSERT_TRUE((*item)->Doc) << (*item)->Err->Text();
        ++seen[KeyOf((*item)->Doc->BSON).String()];
      }
    }
    const auto all = src_.Documents(collection);
    // The two checks complement each other. The size comparison shows missing or surplus keys; the
    // loop then names the document, since operator[] yields 0 for a key that was not read and more
    // than 1 for a repeated one.
    EXPECT_EQ(seen.size(), all.size()) << "documents lost";
    for (const bson::Raw& doc : all) EXPECT_EQ(seen[KeyOf(doc).String()], 1);
  }

  FakeSource src_;
  // Must stay declared before log_, whose initializer uses it. A test that needs an empty sink
  // replaces both, because log_ is built around the sink it was given.
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger log_{sink_, log::Level::Debug};
};

TEST(NewPartitionStrategyTest, NamesAreExact) {
  // Near misses: wrong case, a missing last letter and a trailing space. Names are compared as
  // given, without trimming or folding, and the empty name selects no default.
  for (const std::string name : {"", "Single", "range", "sampled ", "random"}) {
    SCOPED_TRACE(name);
    auto s = newPartitionStrategy(name);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(),
              fmt::format("unknown partition strategy \"{}\", want sampled|ranged|single", name));
  }
}

// Ten documents and four samples are enough for "sampled" and "ranged" to keep their plans. On an
// empty collection both would report "single", and the name check would prove nothing.
TEST_F(PartitionTest, EachNameSelectsItsStrategy) {
  ASSERT_TRUE(src_.Insert("c", docsWithIDs(intIDs(1, 10))));
  for (const std::string& name : kStrategies) {
    SCOPED_TRACE(name);
    auto p = plan(name, "c", 4);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->strategy, name);
    expectEveryDocumentOnce(*p, "c");
  }
}

TEST(RangesTest, SingleRangeAndRangesFromBoundaries) {
  // singleRange() has to equal what an empty list of bounds describes, because the fallback and
  // empty-collection tests check for it that way.
  expectRanges({singleRange()}, {});
  for (const std::vector<MongoID>& bounds :
       {std::vector<MongoID>{int32_t{7}},
        std::vector<MongoID>{std::string("b"), std::string("k"), std::string("t")}}) {
    SCOPED_TRACE(bounds.size());
    expectRanges(rangesFromBoundaries(bounds), bounds);
  }
}

// The answer is the documents divided by those needed for min_batches full batches, rounded down.
// With 500 per batch and 8 batches a range needs 4000 documents, so 7999 give 1, 8000 give 2 and
// 100000 give 25. Fewer than one range's worth gives 0, not 1.
TEST(WorthwhileRangesTest, EachRangeHoldsTheFewestBatches) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct Case {
    const char* name;
    int64_t docs;
    // The total size of the collection, from which the average document follows; nullopt leaves
    // only the document count to limit a batch.
    std::optional<int64_t> bytes;
    int64_t batch_docs;
    int64_t min_batches;
    int64_t want;
  };
  // Where size limits the batch: at 1 MiB a batch holds 16, a range needs 16 * 8 = 128, and 5000 /
  // 128 gives 39. At 32 MiB a single document exceeds the batch bytes, so a batch counts as one
  // document and 100 / 8 gives 12. In the last row 2^62 * 2^62 does not fit in int64_t; the
  // product has to saturate, not wrap, for the result to be 0.
  for (const Case& c : std::vector<Case>{
           {"empty", 0, 0, 500, 8, 0},
           {"ten small documents", 10, 1000, 500, 8, 0},
           {"just under two ranges", 7999, 7999 * 100, 500, 8, 1},
           {"two ranges", 8000, 8000 * 100, 500, 8, 2},
           {"size unknown: documents only", 100000, std::nullopt, 500, 8, 25},
           // 1 MiB documents fill a 16 MiB batch with 16 of them.
           {"large documents", 5000, 5000 * kMiB, 500, 8, 39},
           {"documents over the batch bytes", 100, 100 * 32 * kMiB, 500, 8, 12},
           {"batch size below one counts as one", 100, 100, 0, 8, 12},
           {"absurd option saturates", 100, 100, int64_t{1} << 62, int64_t{1} << 62, 0},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(worthwhileRanges(c.docs, c.bytes, c.batch_docs, c.min_batches), c.want);
  }
}

// A collection that was never added is planned like one with no documents, not reported as an
// error. The plan names "single" whichever strategy was asked for, and this ordinary case logs
// nothing, unlike the fallback for mixed _ids.
TEST_F(PartitionTest, AnEmptyCollectionIsOneRange) {
  src_.AddCollection("empty");
  for (const std::string collection : {"empty", "absent"}) {
    for (const std::string& name : kStrategies) {
      SCOPED_TRACE(collection + " under " + name);
      auto p = plan(name, collection, 8);
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(p->strategy, "single");
      expectRanges(p->ranges, {});
    }
  }
  // Holds for the whole test: an empty collection is recognised before any sampling is requested.
  EXPECT_EQ(src_.Calls(SourceOp::SampleIDBoundaries).size(), 0u);
  EXPECT_TRUE(Records(*sink_).empty());
}

// The smallest and largest _id are the same value here. It must become one bound, not two, or the
// plan would contain an extra range from "only" to "only".
TEST_F(PartitionTest, OneDocumentUnderRangedIsTwoRanges) {
  ASSERT_TRUE(src_.Insert("c", docsWithIDs({R"("only")"})));
  auto p = plan("ranged", "c", 8);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->strategy, "ranged");
  expectRanges(p->ranges, {std::string("only")});
  expectEveryDocumentOnce(*p, "c");
}

// The expected bounds are the middles of equal parts. A hundred documents in four parts of 25 give
// 12, 37, 62 and 87; five documents in one part give 2. Asking for 10 samples of 3 documents gives
// just the 3 values, without repeats.
TEST_F(PartitionTest, SampledCutsAtEachSampledValue) {
  struct Case {
    std::string name;
    int docs;
    int samples;
    std::vector<MongoID> bounds;  // the fake's sample: evenly spread over the _id order
  };
  const std::vector<Case> cases = {
      {"four of a hundred", 100, 4, {int32_t{12}, int32_t{37}, int32_t{62}, int32_t{87}}},
      {"more samples than documents", 3, 10, {int32_t{0}, int32_t{1}, int32_t{2}}},
      {"one sample", 5, 1, {int32_t{2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source lives for the whole test, so each case needs a collection of its own or it would
    // also sample the documents of the cases before it.
    const std::string collection = fmt::format("c{}_{}", c.docs, c.name);
    ASSERT_TRUE(src_.Insert(collection, docsWithIDs(intIDs(0, c.docs - 1))));
    auto p = plan("sampled", collection, c.samples);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->strategy, "sampled");
    expectRanges(p->ranges, c.bounds);
    expectEveryDocumentOnce(*p, collection);
    // The smallest and largest _id are looked up first.
    const auto edges = src_.Calls(SourceOp::PlanPartitions);
    // Calls accumulate over the cases, so the last entry is the one that belongs to this case. The
    // n of 1 shows that the lookup requests a single partition, whatever the sample count.
    ASSERT_FALSE(edges.empty());
    EXPECT_EQ(edges.back().collection, collection);
    EXPECT_EQ(edges.back().n, 1);
  }
}

TEST_F(PartitionTest, RangedCutsAtTheEndsAndTheWalk) {
  // Ten _ids 1..10 in four partitions: the walk finds 3, 5 and 7.
  ASSERT_TRUE(src_.Insert("c", docsWithIDs(intIDs(1, 10))));
  auto p = plan("ranged", "c", 4);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->strategy, "ranged");
  // Five bounds make six ranges: the smallest and largest _id are bounds too, with open-ended
  // ranges below 1 and above 10. The inner bounds lie 10 / 4 = 2 apart, rounded down.
  expectRanges(p->ranges, {int32_t{1}, int32_t{3}, int32_t{5}, int32_t{7}, int32_t{10}});
  expectEveryDocumentOnce(*p, "c");
}

// A sample count of 0 is accepted because this strategy has no use for it. Zero calls also means
// that it does not notice whether the collection is empty.
TEST_F(PartitionTest, SingleNeverAsksTheSource) {
  ASSERT_TRUE(src_.Insert("c", docsWithIDs(intIDs(1, 10))));
  for (int samples : {0, 1, 1000}) {
    auto p = plan("single", "c", samples);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->strategy, "single");
    expectRanges(p->ranges, {});
  }
  EXPECT_EQ(src_.CallCount(), 0u);
}

// The caller sees which step failed from the prefix and can still find the original error with
// base::Is. The first two cases share a strategy and separate its steps: the lookup of the ends,
// then the sample.
TEST_F(PartitionTest, SourceFailuresAreWrapped) {
  const base::Error boom("connection reset");
  struct Case {
    std::string strategy;
    SourceOp failing;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"sampled", SourceOp::PlanPartitions, "plan partitions: connection reset"},
      {"sampled", SourceOp::SampleIDBoundaries, "sample boundaries: connection reset"},
      {"ranged", SourceOp::PlanPartitions, "plan partitions: connection reset"},
  };
  ASSERT_TRUE(src_.Insert("c", docsWithIDs(intIDs(1, 10))));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The rule refers to this iteration's case, which is enough because plan() runs before the
    // next iteration installs another rule.
    src_.SetRule([&](const SourceCall& call) -> base::Status {
      if (call.op == c.failing) return boom;
      return base::OkStatus();
    });
    auto p = plan(c.strategy, "c", 4);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), c.text);
    EXPECT_TRUE(base::Is(p.error(), boom));
  }
}

// Range bounds compare only within one _id type group, so a collection
// whose _ids are of several groups, or whose bounds include NaN or a kind
// that cannot bound a range, is planned as the single range under every
// strategy, with a warning; one group of any number widths keeps its plan.
TEST_F(PartitionTest, MixedIDKindsArePlannedAsOneRange) {
  // Compared in full with the logged msg below, so rewording a warning means changing it here as
  // well.
  constexpr std::string_view kMixed =
      "partition bounds span several _id types; planning the collection as one range";
  constexpr std::string_view kNaN =
      "partition bounds include a NaN _id; planning the collection as one range";
  constexpr std::string_view kUnsupported =
      "an _id of a kind that cannot bound a range; planning the collection as one range";
  const std::string oid1 = R"({"$oid": "5f0000000000000000000001"})";
  const std::string oid2 = R"({"$oid": "5f0000000000000000000002"})";
  const std::string bin1 = R"({"$binary": {"base64": "AQI=", "subType": "00"}})";
  const std::string bin2 = R"({"$binary": {"base64": "AQID", "subType": "00"}})";

  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::string_view warning;  // empty: the strategy keeps its plan
    std::string min;           // the warning's attributes
    std::string max;
    std::string err;  // for the unsupported kind: part of the warning's err
  };
  // Nine _ids of one group in three widths. The double -0.5 sorts first and 7.5 last, so the ends
  // and the inner values mix widths without causing a fallback.
  std::vector<std::string> numbers = intIDs(1, 6);
  numbers.push_back(R"({"$numberLong": "7"})");
  numbers.push_back(R"({"$numberDouble": "7.5"})");
  numbers.push_back(R"({"$numberDouble": "-0.5"})");
  std::vector<std::string> numbers_and_strings = intIDs(1, 6);
  for (const char* s : {R"("a")", R"("b")", R"("c")"}) numbers_and_strings.push_back(s);
  // NaN belongs to the numbers, so a check of type groups alone would let it through. It sorts
  // below every other number, which is why the warning shows it as min with 6 as max.
  std::vector<std::string> with_nan = intIDs(1, 6);
  with_nan.push_back(R"({"$numberDouble": "NaN"})");
  // In the BSON order null comes before numbers, booleans after strings and dates after ObjectIds.
  // Each of these three lists thus has its unsupported _id at one end, where the lookup of the
  // smallest and largest meets it.
  std::vector<std::string> with_null = intIDs(1, 6);
  with_null.push_back("null");
  std::vector<std::string> with_true = {R"("a")", R"("b")", R"("c")", R"("d")", "true"};
  std::vector<std::string> with_date = {oid1, oid2, R"({"$date": {"$numberLong": "0"}})"};
  // Nine _ids: the sample (the middles of four parts) holds only strings.
  std::vector<std::string> number_below_strings = {R"({"$numberInt": "1"})"};
  // The mirror case, with the odd _id at the top. Middles of parts leave out the first and last
  // place, so in both lists only the lookup of the ends can reveal the second type group.
  std::vector<std::string> strings_below_oid;
  for (char ch = 'a'; ch <= 'h'; ++ch) {
    number_below_strings.push_back(fmt::format(R"("{}")", ch));
    strings_below_oid.push_back(fmt::format(R"("{}")", ch));
  }
  strings_below_oid.push_back(oid1);

  const std::vector<Case> cases = {
      {"numbers of three widths", numbers, "", "", "", ""},
      {"strings only", {R"("a")", R"("b")", R"("c")", R"("d")", R"("e")"}, "", "", "", ""},
      {"numbers and strings", numbers_and_strings, kMixed, R"({"$numberInt":"1"})", R"("c")", ""},
      {"one number below the strings", number_below_strings, kMixed, R"({"$numberInt":"1"})",
       R"("h")", ""},
      {"one ObjectId above the strings", strings_below_oid, kMixed, R"("a")",
       R"({"$oid":"5f0000000000000000000001"})", ""},
      {"one number and one string",
       {R"({"$numberLong": "1"})", R"("z")"},
       kMixed,
       R"({"$numberLong":"1"})",
       R"("z")",
       ""},
      {"strings and ObjectIds",
       {R"("a")", R"("b")", oid1, oid2},
       kMixed,
       R"("a")",
       R"({"$oid":"5f0000000000000000000002"})",
       ""},
      {"binaries and ObjectIds",
       {bin1, bin2, oid1},
       kMixed,
       R"({"$binary":{"base64":"AQI=","subType":"00"}})",
       R"({"$oid":"5f0000000000000000000001"})",
       ""},
      {"NaN among numbers", with_nan, kNaN, R"({"$numberDouble":"NaN"})", R"({"$numberInt":"6"})",
       ""},
      {"a null _id below the numbers", with_null, kUnsupported, "", "", "_id type std::nullptr_t"},
      {"a boolean _id above the strings", with_true, kUnsupported, "", "", "_id type bool"},
      {"a date _id above the ObjectIds", with_date, kUnsupported, "", "",
       "_id type bson::DateTime"},
  };
  for (const Case& c : cases) {
    const std::string collection = c.name;
    ASSERT_TRUE(src_.Insert(collection, docsWithIDs(c.ids))) << c.name;
    for (const std::string& strategy : kStrategies) {
      SCOPED_TRACE(c.name + " under " + strategy);
      // A new sink for every strategy keeps the record count below to this one plan.
      sink_ = std::make_shared<log::MemorySink>();
      log_ = log::Logger(sink_, log::Level::Debug);

      // Every case runs, whichever fails.
      auto p = plan(strategy, collection, 4);
      EXPECT_TRUE(p) << p.error().Text();
      if (!p) continue;
      // "single" has no bounds to compare, so it must stay silent even on mixed _ids; a warning
      // there would announce a change of plan that did not happen.
      const bool falls_back = !c.warning.empty() && strategy != "single";
      EXPECT_EQ(p->strategy, falls_back ? "single" : strategy);
      if (falls_back) expectRanges(p->ranges, {});
      // Runs after a fallback too: the single range has to return every kind of _id, including
      // those that could not serve as bounds.
      expectEveryDocumentOnce(*p, collection);

      const auto records = Records(*sink_);
      if (!falls_back) {
        EXPECT_TRUE(records.empty());
        continue;
      }
      EXPECT_EQ(records.size(), 1u);
      if (records.size() != 1) continue;
      EXPECT_EQ(records[0]["level"], "WARN");
      EXPECT_EQ(records[0]["msg"], c.warning);
      EXPECT_EQ(records[0]["collection"], collection);
      // A warning has one of two shapes. Mixed groups and NaN report both ends as min and max; an
      // unsupported kind reports the error that names the type.
      if (c.err.empty()) {
        EXPECT_EQ(records[0]["min"], c.min);
        EXPECT_EQ(records[0]["max"], c.max);
      } else {
        // A missing attribute reads as an empty string, so the checks below fail with a message
        // and the remaining cases still run.
        const std::string err = records[0].value("err", "");
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        EXPECT_NE(err.find(mongodb::ErrUnsupportedType.Text()), std::string::npos) << err;
      }
    }
  }
}

// An _id kind that cannot bound a range but sorts among the others (a
// decimal among numbers) shows up only in the sample or in the walk.
TEST_F(PartitionTest, AnUnsupportedKindInsideTheCollectionFallsBack) {
  // Built around ErrUnsupportedType, which is what separates it from the plain error in
  // SourceFailuresAreWrapped: the same two operations fail there and the plan fails with them.
  const base::Error decimal =
      base::Errorf("{}: _id type bson::Decimal128", mongodb::ErrUnsupportedType);
  struct Case {
    std::string strategy;
    SourceOp failing;
    base::Error err;
  };
  // The second error wraps the first once more, so the kind has to be recognised through a chain
  // of errors, not by direct comparison.
  const std::vector<Case> cases = {
      {"sampled", SourceOp::SampleIDBoundaries, decimal},
      {"ranged", SourceOp::PlanPartitions, base::Errorf("boundary _id: {}", decimal)},
  };
  // The stored _ids are plain integers; the unsupported kind exists only in the error that the
  // rule returns.
  ASSERT_TRUE(src_.Insert("c", docsWithIDs(intIDs(1, 10))));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy);
    sink_ = std::make_shared<log::MemorySink>();
    log_ = log::Logger(sink_, log::Level::Debug);
    src_.SetRule([&](const SourceCall& call) -> base::Status {
      if (call.op == c.failing) return c.err;
      return base::OkStatus();
    });
    auto p = plan(c.strategy, "c", 4);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->strategy, "single");
    expectRanges(p->ranges, {});
    const auto warnings = Records(*sink_,
                                  "an _id of a kind that cannot bound a range; planning the "
                                  "collection as one range");
    ASSERT_EQ(warnings.size(), 1u);
    // The warning carries the source's error as it was, without the "plan partitions: " or "sample
    // boundaries: " prefix that a failed plan adds.
    EXPECT_EQ(warnings[0]["err"], c.err.Text());
  }
}

}  // namespace
}  // namespace ferrolt::migrate
