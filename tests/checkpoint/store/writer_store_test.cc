// The checkpoint writer over the real store on the dev server: what one
// flush sends, in which order, and what a later load finds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint/store/store_fixture.h"
#include "checkpoint/writer.h"
#include "support/devserver/stall.h"

namespace ferrolt::checkpoint::stored {
namespace {

using namespace std::chrono_literals;
using mongoid::MongoID;

constexpr char kFailed[] = "Failing command via 'failCommand' failpoint";

class WriterOnStoreTest : public StoreTest {
 protected:
  // The _id each update command since the last clear was aimed at, in order.
  // The _id of every update statement the server received, in order.
  std::vector<std::string> UpdatedIDs() {
    std::vector<std::string> ids;
    for (const auto& cmd : server().ReceivedCommands("update")) {
      bson_t b;
      bson_iter_t it, updates;
      const auto bytes = BytesOf(cmd.body);
      if (!bson_init_static(&b, bytes.data(), bytes.size()) || !bson_iter_init(&it, &b) ||
          !bson_iter_find_descendant(&it, "updates", &updates) ||
          !BSON_ITER_HOLDS_ARRAY(&updates)) {
        ids.emplace_back("<no updates>");
        continue;
      }
      bson_iter_t statement;
      bson_iter_recurse(&updates, &statement);
      while (bson_iter_next(&statement)) {
        bson_iter_t id;
        if (BSON_ITER_HOLDS_DOCUMENT(&statement) && bson_iter_recurse(&statement, &id) &&
            bson_iter_find_descendant(&id, "q._id", &id) && BSON_ITER_HOLDS_UTF8(&id)) {
          ids.emplace_back(bson_iter_utf8(&id, nullptr));
        } else {
          ids.emplace_back("<no _id>");
        }
      }
    }
    return ids;
  }

  static RangeStatus Range(int64_t index, RangeState state, int64_t copied) {
    return {index, MongoID{int32_t(index * 100)}, MongoID{int32_t(index * 100 + 100)}, state, 1,
            copied};
  }

  static SnapshotProgress Plan(std::string collection, int ranges) {
    SnapshotProgress p;
    p.Collection = std::move(collection);
    p.Strategy = "ranged";
    p.TotalDocs = 100 * ranges;
    for (int i = 0; i < ranges; ++i) p.Ranges.push_back(Range(i, RangeState::Pending, 0));
    return p;
  }
};

TEST_F(WriterOnStoreTest, FlushOrderAndResults) {
  ASSERT_TRUE(store_->CreateRun(ctx_, "r1", "v1", "cluster-a"));
  auto loaded = store_->Load(ctx_, "r1");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // The fake clock never ticks on its own: every flush here is explicit.
  auto cp = New(*store_, 1h, log::Logger(sink_, log::Level::Debug), nullptr, *loaded, clock_);

  ASSERT_TRUE(cp->SetT0Token(ctx_, bson::Raw::FromString("t0")));
  ASSERT_TRUE(cp->SetPhase(ctx_, Phase::Snapshotting));
  ASSERT_TRUE(cp->PlanSnapshot(ctx_, Plan("users", 3)));
  ASSERT_TRUE(cp->PlanSnapshot(ctx_, Plan("orders", 1)));

  const base::Time completed = clock_.Now().Add(90s);
  cp->RecordRange("users", Range(2, RangeState::Inflight, 0));
  cp->RecordRange("users", Range(2, RangeState::Done, 40));  // coalesces with the one before
  cp->RecordRange("users", Range(0, RangeState::Done, 10));
  cp->RecordRange("orders", Range(0, RangeState::Done, 5));
  cp->CompleteCollection("orders", completed);
  cp->RecordStreamToken(1, bson::Raw::FromString("s1"));
  cp->RecordStreamToken(3, bson::Raw::FromString("s3"));
  cp->RecordStreamToken(2, bson::Raw::FromString("s2"));  // older: ignored

  server().ClearReceivedCommands();
  auto st = cp->Flush(ctx_);
  ASSERT_TRUE(st) << st.error().Text();
  // Ranges by collection then index, then progress records, then the token.
  EXPECT_EQ(UpdatedIDs(),
            (std::vector<std::string>{"range::r1::orders::0", "range::r1::users::0",
                                      "range::r1::users::2", "progress::r1::orders", "ckpt::r1"}));
  // The ranges and progress in one command, the token in its own.
  EXPECT_EQ(server().ReceivedCommands("update").size(), 2u);

  auto s = store_->Load(ctx_, "r1");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Phase, Phase::Snapshotting);
  EXPECT_EQ(s->Version, 4);  // created, T0 token, phase, stream token
  EXPECT_EQ(s->T0Token, bson::Raw::FromString("t0"));
  EXPECT_EQ(s->StreamToken, bson::Raw::FromString("s3"));
  const auto& users = s->Snapshot.at("users");
  ASSERT_EQ(users.Ranges.size(), 3u);
  EXPECT_EQ(users.Copied(), 50);
  EXPECT_TRUE(users.CompletedAt.IsZero());
  const auto& orders = s->Snapshot.at("orders");
  EXPECT_TRUE(orders.AllDone());
  EXPECT_EQ(orders.CompletedAt, base::Time::UnixMilli(completed.UnixMilli()));

  // Nothing changed, nothing sent.
  server().ClearReceivedCommands();
  ASSERT_TRUE(cp->Flush(ctx_));
  EXPECT_TRUE(server().ReceivedCommands("update").empty());

  // A write the store refuses is kept and made by the next flush, with the
  // value current by then.
  FailPoint(R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
                "data": {"failCommands": ["update"], "errorCode": 2}})");
  cp->RecordRange("users", Range(1, RangeState::Inflight, 3));
  st = cp->Flush(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            std::string("persist range users[1]: upsert snapshot range: ") + kFailed);
  EXPECT_TRUE(cp->Err());  // one failure is far from fatal
  cp->RecordRange("users", Range(1, RangeState::Done, 50));
  server().ClearReceivedCommands();
  ASSERT_TRUE(cp->Flush(ctx_));
  EXPECT_EQ(UpdatedIDs(), (std::vector<std::string>{"range::r1::users::1"}));

  // A phase change flushes first; Stop flushes what is left.
  cp->RecordRange("users", Range(2, RangeState::Done, 41));
  server().ClearReceivedCommands();
  ASSERT_TRUE(cp->SetPhase(ctx_, Phase::Streaming));
  EXPECT_EQ(UpdatedIDs(), (std::vector<std::string>{"range::r1::users::2", "ckpt::r1"}));
  cp->RecordStreamToken(4, bson::Raw::FromString("s4"));
  ASSERT_TRUE(cp->Stop(ctx_));

  s = store_->Load(ctx_, "r1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Phase, Phase::Streaming);
  EXPECT_EQ(s->StreamToken, bson::Raw::FromString("s4"));
  EXPECT_EQ(s->Snapshot.at("users").Copied(), 101);
  EXPECT_TRUE(s->Snapshot.at("users").AllDone());

  // What was loaded starts the next writer where this one stopped.
  auto next = New(*store_, 1h, log::Logger(sink_, log::Level::Debug), nullptr, *s, clock_);
  EXPECT_EQ(next->Phase(), Phase::Streaming);
  EXPECT_EQ(next->ResumeToken(), bson::Raw::FromString("s4"));
  auto progress = next->Progress("users");
  ASSERT_TRUE(progress);
  ASSERT_EQ(progress->Ranges.size(), 3u);
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(progress->Ranges[i].Index, i);
  next->Abandon();
}

TEST_F(WriterOnStoreTest, MarkFailedReachesTheRunDocument) {
  ASSERT_TRUE(store_->CreateRun(ctx_, "r1", "v1", "cluster-a"));
  auto loaded = store_->Load(ctx_, "r1");
  ASSERT_TRUE(loaded);
  auto cp = New(*store_, 1h, log::Logger(sink_, log::Level::Debug), nullptr, *loaded, clock_);
  ASSERT_TRUE(cp->MarkFailed(ctx_, "source cluster changed"));
  EXPECT_EQ(cp->Phase(), Phase::Failed);
  auto s = store_->Load(ctx_, "r1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Phase, Phase::Failed);
  EXPECT_EQ(s->FailureReason, "source cluster changed");

  // A run whose document is gone: the store's ErrNotFound comes back as it is.
  ASSERT_TRUE(store_->Delete(ctx_, "r1"));
  auto st = cp->MarkFailed(ctx_, "again");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(ErrNotFound)) << st.error().Text();
  ASSERT_TRUE(cp->Stop(ctx_));
}

// The clean-up writes that bound a run's end (the final flush, a flush,
// the lease release) end at their deadline when the proxy holds them, and
// say so; the next call works again.
TEST_F(WriterOnStoreTest, BlockedStoreWritesEndAtTheirDeadline) {
  using Steady = std::chrono::steady_clock;
  constexpr auto kBudget = 2s;
  struct Case {
    const char* name;
    const char* command;  // blocked on the proxy
    std::function<base::Status(const base::Context&)> call;
  };
  std::unique_ptr<Checkpoint> cp;
  Lease lease;
  const std::vector<Case> cases = {
      {"final flush", "update",
       [&](const base::Context& ctx) {
         cp->RecordRange("users", Range(0, RangeState::Done, 7));
         return cp->Stop(ctx);
       }},
      {"flush", "update",
       [&](const base::Context& ctx) {
         cp->RecordStreamToken(1, bson::Raw::FromString("s1"));
         return cp->Flush(ctx);
       }},
      {"lease release", "delete",
       [&](const base::Context& ctx) { return store_->ReleaseLease(ctx, lease); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = std::string("r-") + c.command + "-" + std::to_string(&c - &cases[0]);
    ASSERT_TRUE(store_->CreateRun(ctx_, run, "v1", "cluster-a"));
    auto loaded = store_->Load(ctx_, run);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    cp = New(*store_, 1h, log::Logger(sink_, log::Level::Debug), nullptr, *loaded, clock_);
    ASSERT_TRUE(cp->PlanSnapshot(ctx_, Plan("users", 1)));
    auto acquired = store_->AcquireLease(ctx_, run, "me", 60s);
    ASSERT_TRUE(acquired) << acquired.error().Text();
    lease = *acquired;

    base::Status st;
    base::Duration took{};
    {
      const support::Stall stall(server(), c.command, 10s);
      auto bounded = base::WithTimeout(base::Background(), kBudget);
      const auto start = Steady::now();
      st = c.call(bounded.ctx);
      took = Steady::now() - start;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().Text();
    support::ExpectReturnedInBudget(std::string(c.name) + " held 10 s", kBudget, took);
    // The store answers again at once.
    const auto again = Steady::now();
    EXPECT_TRUE(store_->Load(ctx_, run));
    EXPECT_LT(Steady::now() - again, 1s);
    cp->Abandon();
  }
}

}  // namespace
}  // namespace ferrolt::checkpoint::stored
