// The fakes' own rules, where a mistake would mislead the engine's tests:
// the _id order and type bracketing of range reads, and duplicates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "support/migrate/fake_destination.h"
#include "support/migrate/fake_source.h"
#include "support/migrate/json_doc.h"
#include "support/migrate/memory_dead_letter.h"

namespace ferrolt::migrate {
namespace {

using mongoid::MongoID;

// What one range read delivered, split so that a test can check the documents and the errors
// separately.
struct readOutcome {
  std::vector<std::string> keys;  // the documents' keys, in the order read
  std::vector<std::string> errors;
};

// Drains the queue to its end. An item that carries an error doesn't stop the loop, so documents
// sent after an error would show up too.
readOutcome readAll(base::TaskQueue<mongodb::SourceItem>& q) {
  readOutcome out;
  for (;;) {
    auto item = q.Recv(base::Background());
    if (!item) {
      // The prefix tells a failure of the queue itself from an error the source sent as an item.
      out.errors.push_back("receive: " + item.error().Text());
      break;
    }
    // A successful receive without an item means the queue is closed and drained.
    if (!item->has_value()) break;
    if ((*item)->Doc) out.keys.push_back(KeyOf((*item)->Doc->BSON).String());
    if ((*item)->Err) out.errors.push_back((*item)->Err->Text());
  }
  return out;
}

// Builds the expected key through the same KeyOf as readAll, so both sides have one text form and
// tests needn't spell it out.
std::string key(std::string_view id_json) {
  return KeyOf(JSONDoc(std::string(R"({"_id": )") + std::string(id_json) + "}")).String();
}

// Covers two rules of range reads: documents come in BSON's order across types, and a bound
// matches values of its own type group only, with all number widths forming one group.
TEST(FakeSourceTest, RangeReadsBracketTypesAsTheServerDoes) {
  FakeSource src;
  // Inserted out of order; kept in _id order.
  const std::vector<std::string> ids = {
      R"({"$oid": "5f0000000000000000000001"})",
      R"("b")",
      R"({"$numberDouble": "2.5"})",
      "true",
      R"({"$numberLong": "2"})",
      "null",
      R"({"$binary": {"base64": "AQI=", "subType": "00"}})",
      R"({"$numberDouble": "NaN"})",
      R"("a")",
      R"({"$date": {"$numberLong": "0"}})",
      R"({"$numberInt": "1"})",
  };
  std::vector<bson::Raw> docs;
  for (const std::string& id : ids) docs.push_back(JSONDoc(R"({"_id": )" + id + "}"));
  ASSERT_TRUE(src.Insert("c", docs));

  // Null sorts first, then numbers with NaN below the rest, strings, binary, ObjectId, booleans
  // and dates. Numbers compare by value, so int64 2 falls between int32 1 and double 2.5.
  const std::vector<std::string> in_order = {
      key("null"),
      key(R"({"$numberDouble": "NaN"})"),
      key(R"({"$numberInt": "1"})"),
      key(R"({"$numberLong": "2"})"),
      key(R"({"$numberDouble": "2.5"})"),
      key(R"("a")"),
      key(R"("b")"),
      key(R"({"$binary": {"base64": "AQI=", "subType": "00"}})"),
      key(R"({"$oid": "5f0000000000000000000001"})"),
      key("true"),
      key(R"({"$date": {"$numberLong": "0"}})"),
  };
  const double nan = std::nan("");
  struct Case {
    std::string name;
    std::string strategy;
    MongoID lower;
    MongoID upper;
    std::vector<std::string> keys;
    std::vector<std::string> errors;
  };
  // The lower bound is inclusive and the upper exclusive: from 2 up gives 2 and 2.5, while up to
  // 2.5 gives 1 and 2. Equal bounds are the exception and read that one value. MinKey or MaxKey
  // leaves an end open, and the other bound then decides the type group.
  const std::vector<Case> cases = {
      {"open at both ends", "ranged", MongoID::Min(), MongoID::Max(), in_order, {}},
      {"single ignores the bounds", "single", int32_t{1}, int32_t{2}, in_order, {}},
      {"no strategy reads everything", "", int32_t{1}, int32_t{2}, in_order, {}},
      {"from a number up: numbers only",
       "sampled",
       int32_t{2},
       MongoID::Max(),
       {key(R"({"$numberLong": "2"})"), key(R"({"$numberDouble": "2.5"})")},
       {}},
      {"up to a number: numbers only, NaN excluded",
       "ranged",
       MongoID::Min(),
       double{2.5},
       {key(R"({"$numberInt": "1"})"), key(R"({"$numberLong": "2"})")},
       {}},
      {"bounds of two groups match nothing", "ranged", int32_t{1}, std::string("b"), {}, {}},
      {"from a string up: strings only",
       "ranged",
       std::string("a"),
       MongoID::Max(),
       {key(R"("a")"), key(R"("b")")},
       {}},
      {"a point read matches across number widths",
       "ranged",
       int32_t{2},
       int32_t{2},
       {key(R"({"$numberLong": "2"})")},
       {}},
      {"from NaN up: NaN only",
       "ranged",
       nan,
       MongoID::Max(),
       {key(R"({"$numberDouble": "NaN"})")},
       {}},
      {"up to NaN: nothing", "ranged", MongoID::Min(), nan, {}, {}},
      {"an unknown strategy",
       "bogus",
       MongoID::Min(),
       MongoID::Max(),
       {},
       {"unknown strategy \"bogus\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = src.ReadRange(base::Background(), "c", c.strategy, c.lower, c.upper);
    // Reading leaves the source unchanged, so all cases share one.
    const readOutcome got = readAll(*q);
    EXPECT_EQ(got.keys, c.keys);
    EXPECT_EQ(got.errors, c.errors);
  }
}

// An _id is unique by value, not by encoding: int32 5, int64 5 and double 5.0 are the same _id.
TEST(FakeSourceTest, OneIDOfEachValueAcrossNumberWidths) {
  FakeSource src;
  ASSERT_TRUE(src.Insert("c", {JSONDoc(R"({"_id": {"$numberInt": "5"}})")}));
  for (const std::string twin :
       {R"({"_id": {"$numberLong": "5"}})", R"({"_id": {"$numberDouble": "5.0"}})"}) {
    SCOPED_TRACE(twin);
    auto st = src.Insert("c", {JSONDoc(twin)});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("duplicate _id"), std::string::npos) << st.error().Text();
  }
  // Within one call too, and nothing of a refused call is kept.
  ASSERT_FALSE(src.Insert("c", {JSONDoc(R"({"_id": 7})"), JSONDoc(R"({"_id": 7.0})")}));
  EXPECT_EQ(src.Documents("c").size(), 1u);
}

TEST(FakeSourceTest, AReadFailsAfterItsDocuments) {
  FakeSource src;
  std::vector<bson::Raw> docs;
  for (int i = 1; i <= 5; ++i) docs.push_back(JSONDoc(R"({"_id": )" + std::to_string(i) + "}"));
  ASSERT_TRUE(src.Insert("c", docs));
  // The rule matches a read by collection and lower bound, lets two documents through, then fails.
  // It is used up after one read.
  src.FailRead({.collection = "c",
                .lower = int32_t{2},
                .after = 2,
                .err = base::Error("cursor lost"),
                .times = 1});

  auto failing = src.ReadRange(base::Background(), "c", "ranged", int32_t{2}, MongoID::Max());
  const readOutcome first = readAll(*failing);
  // From 2 up there are 2, 3, 4 and 5; the error takes the place of 4 and ends the read.
  EXPECT_EQ(first.keys, (std::vector{key("2"), key("3")}));
  EXPECT_EQ(first.errors, std::vector<std::string>{"cursor lost"});

  auto again = src.ReadRange(base::Background(), "c", "ranged", int32_t{2}, MongoID::Max());
  const readOutcome second = readAll(*again);
  // A repeated read starts over at its lower bound instead of going on after 3, so it delivers all
  // four.
  EXPECT_EQ(second.keys.size(), 4u);
  EXPECT_TRUE(second.errors.empty());
}

TEST(FakeDestinationTest, InsertReportsKeysAlreadyThereAsDuplicates) {
  FakeDestination dst;
  const bson::Raw old_b = JSONDoc(R"({"_id": "b", "v": "old"})");
  // Put places the document without an insert, so the batch below meets a key that is already
  // there.
  dst.Put(DestDoc("db", "c", old_b));

  const std::vector<tolmen::Document> batch = {
      DestDoc("db", "c", JSONDoc(R"({"_id": "a", "v": 1})")),
      DestDoc("db", "c", JSONDoc(R"({"_id": "b", "v": "new"})")),
      DestDoc("db", "c", JSONDoc(R"({"_id": "a", "v": 2})")),
      // Another key: the destination addresses documents by their key's bytes.
      DestDoc("db", "c", JSONDoc(R"({"_id": {"$numberInt": "5"}})")),
      DestDoc("db", "c", JSONDoc(R"({"_id": {"$numberLong": "5"}})")),
      // Another namespace.
      DestDoc("db", "other", JSONDoc(R"({"_id": "b"})")),
  };
  auto results = dst.BulkInsert(base::Background(), batch);
  ASSERT_TRUE(results) << results.error().Text();
  ASSERT_EQ(results->size(), batch.size());
  // In batch order: a is new, b was there before, and the second a repeats the first in the same
  // batch. The two 5s differ in their bytes and b in "other" is in another namespace, so none of
  // those three clash.
  const std::vector<bool> duplicate = {false, true, true, false, false, false};
  for (size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*results)[i].Key, batch[i].Key);
    // A duplicate is reported by its flag and not as an error.
    EXPECT_FALSE((*results)[i].Err);
    EXPECT_EQ((*results)[i].Duplicate, duplicate[i]);
  }
  // The insert must not overwrite: b keeps "old", and a keeps v 1 from the first of its two
  // entries.
  EXPECT_EQ(dst.Stored("db", "c", KeyOf(old_b)), old_b);
  EXPECT_EQ(dst.Stored("db", "c", batch[0].Key), batch[0].BSON);
  // a, b and the two separate 5s.
  EXPECT_EQ(dst.Count("db", "c"), 4u);
  EXPECT_EQ(dst.Count("db", "other"), 1u);
}

// The engine's retry tests count attempts against these, so each failure
// must last exactly as long as asked.
TEST(FakeDestinationTest, InjectedFailuresLastAsLongAsAsked) {
  const base::Error busy("server busy");
  const base::Error bad("bad value");
  const tolmen::Document a = DestDoc("db", "c", JSONDoc(R"({"_id": "a"})"));
  const tolmen::Document b = DestDoc("db", "c", JSONDoc(R"({"_id": "b"})"));
  const tolmen::Document c = DestDoc("db", "c", JSONDoc(R"({"_id": "c"})"));

  // What one call gave: "call: <error>", or per document "ok", "dup",
  // "retryable: <error>" or "permanent: <error>".
  auto outcome = [](const base::Result<std::vector<tolmen::WriteResult>>& r) {
    std::vector<std::string> out;
    // A call that fails as a whole has no results per document, so it gives a single line.
    if (!r) return std::vector<std::string>{"call: " + r.error().Text()};
    for (const tolmen::WriteResult& w : *r) {
      if (w.Err) {
        out.push_back((w.Retryable ? "retryable: " : "permanent: ") + w.Err->Text());
      } else {
        out.push_back(w.Duplicate ? "dup" : "ok");
      }
    }
    return out;
  };
  using outcomes = std::vector<std::vector<std::string>>;

  {
    SCOPED_TRACE("a key failing twice, then written");
    FakeDestination dst;
    // Two failures are asked for, so the third call succeeds. It gives "ok" and not "dup", which
    // shows that the failed calls wrote nothing.
    dst.FailKey({.key = a.Key, .err = busy, .retryable = true, .times = 2});
    outcomes got;
    for (int i = 0; i < 3; ++i) got.push_back(outcome(dst.BulkInsert(base::Background(), {{a}})));
    EXPECT_EQ(got, (outcomes{{"retryable: server busy"}, {"retryable: server busy"}, {"ok"}}));
  }
  {
    SCOPED_TRACE("a key failing always, for one kind of call only");
    FakeDestination dst;
    // Without a count the failure doesn't run out. It is tied to upserts and to one key: b in the
    // same batch goes through, and so does a later insert of a.
    dst.FailKey({.key = a.Key, .err = bad, .retryable = false, .op = DestinationOp::BulkUpsert});
    outcomes got;
    for (int i = 0; i < 2; ++i)
      got.push_back(outcome(dst.BulkUpsert(base::Background(), {{a, b}})));
    got.push_back(outcome(dst.BulkInsert(base::Background(), {{a}})));
    EXPECT_EQ(got,
              (outcomes{{"permanent: bad value", "ok"}, {"permanent: bad value", "ok"}, {"ok"}}));
  }
  {
    SCOPED_TRACE("a whole call failing once");
    FakeDestination dst;
    // Fails the next insert call as a whole. Both documents are "ok" on the second call, so the
    // first one stored neither.
    dst.FailCalls(DestinationOp::BulkInsert, busy);
    outcomes got;
    for (int i = 0; i < 2; ++i)
      got.push_back(outcome(dst.BulkInsert(base::Background(), {{a, b}})));
    EXPECT_EQ(got, (outcomes{{"call: server busy"}, {"ok", "ok"}}));
  }
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "results cut short, all written" : "results cut short, unwritten");
    FakeDestination dst;
    // The first call returns one result for three documents, and the flag says whether the
    // documents without a result were written all the same.
    dst.CutResults(1, written);
    outcomes got;
    for (int i = 0; i < 2; ++i) {
      got.push_back(outcome(dst.BulkInsert(base::Background(), {{a, b, c}})));
    }
    // On the second call a is a duplicate either way, since its result was reported. b and c are
    // duplicates only if the first call wrote them.
    const std::string again = written ? "dup" : "ok";
    EXPECT_EQ(got, (outcomes{{"ok"}, {"dup", again, again}}));
  }
}

TEST(MemoryDeadLetterTest, RecordCompletesTheEntryEvenWhenItFails) {
  base::FakeClock clock;
  MemoryDeadLetter dlq(clock);
  const base::Error full("disk full");
  // Refuses entries by collection, so one store can show a kept and a refused entry side by side.
  dlq.SetRule([&](const DeadLetterCall& call) -> base::Status {
    if (call.entry.Collection == "refused") return full;
    return base::OkStatus();
  });

  deadletter::Entry kept{.RunID = "r", .Collection = "c"};
  deadletter::Entry refused{.RunID = "r", .Collection = "refused"};
  // Record fills in ID and FailedAt on the caller's own entry, which is why the entries aren't
  // const.
  ASSERT_TRUE(dlq.Record(base::Background(), kept));
  auto st = dlq.Record(base::Background(), refused);
  ASSERT_FALSE(st);
  // The rule's error comes back as it is, not merely as one with the same text.
  EXPECT_TRUE(st.error().SameAs(full));

  EXPECT_EQ(kept.ID, "1");
  // A refused entry uses up an ID as well, so the next one recorded would not get "2" again.
  EXPECT_EQ(refused.ID, "2");
  // The fake clock isn't advanced here, so both entries carry the same time.
  EXPECT_EQ(kept.FailedAt, clock.Now());
  EXPECT_EQ(refused.FailedAt, clock.Now());
  // The refused entry has its fields filled in but isn't stored.
  ASSERT_EQ(dlq.Entries("r").size(), 1u);
  EXPECT_EQ(dlq.Entries("r")[0].ID, "1");

  ASSERT_TRUE(dlq.MarkResolved(base::Background(), "1"));
  // Count leaves out resolved entries, so it drops to 0 once the one stored entry is resolved.
  auto unresolved = dlq.Count(base::Background(), "r");
  ASSERT_TRUE(unresolved);
  EXPECT_EQ(*unresolved, 0);
}

}  // namespace
}  // namespace ferrolt::migrate
