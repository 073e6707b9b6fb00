// Re-applying and resolving dead letters over the fakes: each entry brings
// the destination to the source's current state (or stays a dead letter
// with its new error), and only entries the run holds unresolved are touched.
#include "migrate/dead_letters.h"

#include <gtest/gtest.h>

#include "tests/migrate/engine_fixture.h"

namespace ferrolt::migrate {
namespace {

class DeadLettersTest : public EngineFixture {
 public:
  deadLetters Keeper() {
    return deadLetters(dlq, src, dst, transformer, log::Logger(sink, log::Level::Debug));
  }
  // Records a dead letter of the run for the integer _id, in the form the
  // snapshot's write failures take (a key text, no document).
  std::string Dead(int id, std::string run = std::string(kRun)) {
    deadletter::Entry e;
    e.RunID = std::move(run);
    e.Phase = checkpoint::Phase::Snapshotting;
    e.Collection = "c";
    e.Key = KeyOf(IntDocs(id, id + 1)[0]).String();
    e.Error = "refused";
    e.Attempts = 1;
    EXPECT_TRUE(dlq->Record(base::Background(), e));
    return e.ID;
  }
  deadletter::Entry EntryOf(const std::string& id) const {
    for (const deadletter::Entry& e : dlq->Entries(kRun)) {
      if (e.ID == id) return e;
    }
    ADD_FAILURE() << "no entry " << id;
    return {};
  }
};

TEST_F(DeadLettersTest, RetryBringsEachDocumentToTheSourcesCurrentState) {
  Seed("c", IntDocs(0, 5));
  const std::string present = Dead(1);
  const std::string gone = Dead(2);
  const std::string refused = Dead(3);
  src->Remove("c", KeyOf(IntDocs(2, 3)[0]));
  // The destination still holds a stale copy of 2, and keeps refusing 3.
  dst->Put(DestDoc(kDestDB, "c", JSONDoc(R"({"_id": {"$numberInt": "2"}, "stale": true})")));
  dst->FailKey(KeyFailure{KeyOf(IntDocs(3, 4)[0]), base::Error("still refused"), false});

  auto outcomes = Keeper().Retry(base::Background(), std::string(kRun), {});
  ASSERT_TRUE(outcomes) << outcomes.error().Text();
  ASSERT_EQ(outcomes->size(), 3U);
  EXPECT_EQ((*outcomes)[0].Result, "upserted");
  EXPECT_EQ((*outcomes)[1].Result, "deleted");
  EXPECT_EQ((*outcomes)[2].Result, "failed");
  EXPECT_EQ((*outcomes)[2].Error, "still refused");

  EXPECT_EQ(dst->Stored(kDestDB, "c", KeyOf(IntDocs(1, 2)[0]))->ToVector(),
            IntDocs(1, 2)[0].ToVector());
  EXPECT_FALSE(dst->Stored(kDestDB, "c", KeyOf(IntDocs(2, 3)[0])).has_value());
  EXPECT_TRUE(EntryOf(present).Resolved);
  EXPECT_TRUE(EntryOf(gone).Resolved);
  const deadletter::Entry still = EntryOf(refused);
  EXPECT_FALSE(still.Resolved);
  EXPECT_EQ(still.Error, "still refused");
  EXPECT_EQ(still.Attempts, 2);

  // Run again, only the one left is tried.
  auto again = Keeper().Retry(base::Background(), std::string(kRun), {});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1U);
  EXPECT_EQ(again->front().ID, refused);
}

TEST_F(DeadLettersTest, OnlyUnresolvedEntriesOfTheRunAreSelected) {
  Seed("c", IntDocs(0, 3));
  const std::string a = Dead(0);
  const std::string b = Dead(1);
  const std::string foreign = Dead(2, "other-run");
  auto keeper = Keeper();
  for (const std::vector<std::string>& ids :
       std::vector<std::vector<std::string>>{{"nope"}, {foreign}, {a, "nope"}}) {
    auto r = keeper.Resolve(base::Background(), std::string(kRun), ids);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("has no unresolved dead letter with id"), std::string::npos);
  }
  EXPECT_FALSE(EntryOf(a).Resolved) << "a refused selection changes nothing";

  auto one = keeper.Resolve(base::Background(), std::string(kRun), {b, b});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(keeper.List(base::Background(), std::string(kRun), false)->size(), 1U);
  EXPECT_EQ(keeper.List(base::Background(), std::string(kRun), true)->size(), 2U);
  // Resolved already: not selectable again.
  EXPECT_FALSE(keeper.Resolve(base::Background(), std::string(kRun), {b}));
  auto rest = keeper.Resolve(base::Background(), std::string(kRun), {});
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 1);
  EXPECT_TRUE(keeper.List(base::Background(), std::string(kRun), false)->empty());
}

TEST(DeadLetterKeyTest, TheKeyComesFromTheChangeTheDocumentOrTheText) {
  const bson::Raw doc = JSONDoc(R"({"_id": {"$numberLong": "7"}, "v": 1})");
  deadletter::Entry from_doc;
  from_doc.BSON = doc;
  deadletter::Entry from_text;
  from_text.Key = KeyOf(doc).String();
  deadletter::Entry from_event;
  from_event.Event = mongodb::ChangeEvent{};
  from_event.Event->DocumentKey = JSONDoc(R"({"_id": {"$numberLong": "7"}, "shard": 1})");
  for (const deadletter::Entry* e : {&from_doc, &from_text, &from_event}) {
    auto key = deadLetterKey(*e);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(*key, KeyOf(doc));
  }
  EXPECT_FALSE(deadLetterKey(deadletter::Entry{}));
  deadletter::Entry garbled;
  garbled.Key = "{_id: ";
  EXPECT_FALSE(deadLetterKey(garbled));
}

}  // namespace
}  // namespace ferrolt::migrate
