// The writer's calls end at their deadline even when the proxy holds them
// (failCommand blockConnection), report it as the deadline, and stay
// retryable, also when other calls keep every chunk worker busy; and every
// command carries the time limit of its budget.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bson/element.h"
#include "mongo/error.h"
#include "support/devserver/stall.h"
#include "tolmen/writer.h"
#include "tolmen/writer_fixture.h"

namespace ferrolt::tolmen {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::kDatabase;
using testing::numberedDocs;
using testing::rawOf;

// One writer operation: the failures of its documents, or its own error.
struct Outcome {
  std::vector<WriteResult> results;
  std::optional<base::Error> err;
};

struct Operation {
  std::string name;
  std::string command;  // what the proxy receives, and failCommand names
  std::function<Outcome(Writer&, const base::Context&, int first_id)> run;
};

std::vector<Operation> Operations() {
  const auto bulk = [](base::Result<std::vector<WriteResult>> r) {
    return r ? Outcome{std::move(*r), std::nullopt} : Outcome{{}, r.error()};
  };
  const auto single = [](const base::Status& st) {
    return st ? Outcome{} : Outcome{{}, st.error()};
  };
  return {
      {"BulkInsert", "insert",
       [=](Writer& w, const base::Context& ctx, int id) {
         return bulk(w.BulkInsert(ctx, numberedDocs("t", id, 3)));
       }},
      {"BulkInsert of one document", "insert",
       [=](Writer& w, const base::Context& ctx, int id) {
         return bulk(w.BulkInsert(ctx, numberedDocs("t", id, 1)));
       }},
      {"BulkUpsert", "bulkWrite",
       [=](Writer& w, const base::Context& ctx, int id) {
         return bulk(w.BulkUpsert(ctx, numberedDocs("t", id, 3)));
       }},
      {"BulkUpsert of one document", "bulkWrite",
       [=](Writer& w, const base::Context& ctx, int id) {
         return bulk(w.BulkUpsert(ctx, numberedDocs("t", id, 1)));
       }},
      {"BulkDelete", "bulkWrite",
       [=](Writer& w, const base::Context& ctx, int id) {
         std::vector<mongoid::DocID> keys;
         for (const Document& d : numberedDocs("t", id, 2)) keys.push_back(d.Key);
         return bulk(w.BulkDelete(ctx, kDatabase, "t", keys));
       }},
      {"Get", "find",
       [=](Writer& w, const base::Context& ctx, int id) {
         auto got = w.Get(ctx, kDatabase, "t", numberedDocs("t", id, 1)[0].Key);
         if (!got && base::Is(got.error(), ErrNotFound)) return Outcome{};
         return got ? Outcome{} : Outcome{{}, got.error()};
       }},
      {"BuildIndexes", "createIndexes",
       [=](Writer& w, const base::Context& ctx, int id) {
         const bson::Raw index =
             rawOf(R"({"key": {"n": 1}, "name": "n_)" + std::to_string(id) + R"("})");
         return single(w.BuildIndexes(ctx, kDatabase, "t", std::span(&index, 1)));
       }},
  };
}

class WriterDeadlineTest : public testing::WriterTest {
 protected:
  // Every document of a bulk call, or the call itself, failed with the
  // deadline, retryably.
  static void expectDeadline(const Outcome& out) {
    if (out.results.empty()) {
      ASSERT_TRUE(out.err.has_value());
      EXPECT_TRUE(base::Is(*out.err, base::ErrDeadlineExceeded)) << out.err->Text();
      return;
    }
    for (const WriteResult& r : out.results) {
      ASSERT_TRUE(r.Err.has_value());
      EXPECT_TRUE(base::Is(*r.Err, base::ErrDeadlineExceeded)) << r.Err->Text();
      EXPECT_TRUE(r.Retryable);
      EXPECT_FALSE(r.Duplicate);
    }
  }
};

TEST_F(WriterDeadlineTest, ABlockedCallEndsAtItsDeadline) {
  constexpr auto kBudget = 2s;
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  int id = 0;
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    Outcome out;
    base::Duration took{};
    {
      const support::Stall stall(server(), op.command, 10s);
      auto bounded = base::WithTimeout(base::Background(), kBudget);
      const auto start = Steady::now();
      out = op.run(*writer, bounded.ctx, id += 10);
      took = Steady::now() - start;
    }
    expectDeadline(out);
    support::ExpectReturnedInBudget(op.name + " held 10 s", kBudget, took);
  }
}

TEST_F(WriterDeadlineTest, TheServersTimeLimitErrorIsTheDeadlineAndRetryable) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  int id = 1000;
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    failPoint(R"({"configureFailPoint": "maxTimeAlwaysTimeOut", "mode": {"times": 1}})");
    const Outcome out = op.run(*writer, base::Background(), id += 10);
    expectDeadline(out);
    const base::Error& err = out.results.empty() ? *out.err : *out.results[0].Err;
    EXPECT_TRUE(mongo::IsServerError(err, 50)) << err.Text();
  }
}

// Other callers' held chunks occupy every worker, so a later call's chunks
// find none free: the call still ends at its own deadline (running them
// itself), not when a worker comes free.
TEST_F(WriterDeadlineTest, ACallEndsAtItsDeadlineWhileOthersHoldEveryWorker) {
  constexpr auto kBudget = 2s;
  constexpr auto kHold = 6s;
  // Two workers; each call of 200 upserts is two chunks of 100, one on a
  // worker and one on its caller.
  auto writer = newWriter(2);
  ASSERT_NE(writer, nullptr);
  std::vector<std::vector<WriteResult>> busy_results(2);
  std::vector<std::jthread> busy;
  Outcome late;
  base::Duration took{};
  {
    const support::Stall stall(server(), "bulkWrite", kHold);
    server().ClearReceivedCommands();
    for (int k = 0; k < 2; ++k) {
      busy.emplace_back([&, k] {
        auto r = writer->BulkUpsert(base::Background(), numberedDocs("busy", k * 200, 200));
        if (r) busy_results[k] = std::move(*r);
      });
    }
    // Both callers and both workers hold a chunk at the proxy.
    const auto give_up = Steady::now() + 10s;
    while (server().ReceivedCommands("bulkWrite").size() < 4 && Steady::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server().ReceivedCommands("bulkWrite").size(), 4u);

    auto bounded = base::WithTimeout(base::Background(), kBudget);
    const auto start = Steady::now();
    auto r = writer->BulkUpsert(bounded.ctx, numberedDocs("late", 0, 200));
    took = Steady::now() - start;
    late = r ? Outcome{std::move(*r), std::nullopt} : Outcome{{}, r.error()};
  }
  ASSERT_EQ(late.results.size(), 200u);
  expectDeadline(late);
  support::ExpectReturnedInBudget("BulkUpsert behind busy workers", kBudget, took);

  // The held calls were not disturbed.
  busy.clear();
  for (const auto& results : busy_results) {
    ASSERT_EQ(results.size(), 200u);
    for (const WriteResult& r : results) EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
  }
}

// Without a deadline of the caller's, each call carries the writer's own
// budget: 30 s plus 100 ms per document of an insert group or 200 ms per
// model of a bulk-write chunk, 30 s for a read, 600 s for an index build.
TEST_F(WriterDeadlineTest, CommandsCarryTheWritersOwnBudgets) {
  auto writer = newWriter(1);
  ASSERT_NE(writer, nullptr);
  const std::vector<std::pair<std::string, int64_t>> budgets = {
      {"BulkInsert", 30300},    {"BulkInsert of one document", 30100},
      {"BulkUpsert", 30600},    {"BulkUpsert of one document", 30200},
      {"BulkDelete", 30400},    {"Get", 30000},
      {"BuildIndexes", 600000},
  };
  int id = 2000;
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    int64_t budget = 0;
    for (const auto& [name, ms] : budgets) {
      if (name == op.name) budget = ms;
    }
    server().ClearReceivedCommands();
    const Outcome out = op.run(*writer, base::Background(), id += 10);
    EXPECT_FALSE(out.err.has_value()) << out.err->Text();
    const auto sent = server().ReceivedCommands(op.command);
    ASSERT_EQ(sent.size(), 1u);
    auto limit = bson::Find(testing::bytesOf(sent[0].body), "maxTimeMS");
    ASSERT_TRUE(limit.has_value()) << sent[0].Json();
    EXPECT_LE(bson_iter_as_int64(&*limit), budget);
    EXPECT_GT(bson_iter_as_int64(&*limit), budget - 2000);
  }
}

}  // namespace
}  // namespace ferrolt::tolmen
