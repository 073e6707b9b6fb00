// Calls bounded by their context, against the dev server: a command the
// server holds (failCommand blockConnection, which, as in mongod, happens
// before the command's time limit starts) ends at its deadline plus the
// grace; a cancelled one ends at once; every command carries its time
// limit; and the server's own time-limit error reads as the deadline.
#include "mongo/call_bound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bson/doc.h"
#include "bson/element.h"
#include "mongo/batch_cursor.h"
#include "mongo/collection_ops.h"
#include "mongo/error.h"
#include "mongo/pool.h"
#include "mongo/uri.h"
#include "support/devserver/dev_server.h"
#include "support/devserver/stall.h"

namespace ferrolt::mongo {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr char kDB[] = "app";
constexpr Namespace kColl{kDB, "c"};

bson::Doc Json(const std::string& json) {
  auto doc = bson::Doc::FromJSON(json);
  EXPECT_TRUE(doc.has_value()) << json;
  return doc ? std::move(*doc) : bson::Doc();
}

// One call on a client, as the table of operations runs it.
using Call = std::function<base::Status(const base::Context&, Client&)>;

struct Operation {
  std::string name;
  std::string command;  // what the server receives, and failCommand names
  Call call;
};

std::vector<Operation> Operations() {
  static const bson::Doc filter = Json(R"({"_id": 1})");
  static const bson::Doc update = Json(R"({"$set": {"x": 1}})");
  static const bson::Doc ping = Json(R"({"ping": 1})");
  return {
      {"ping", "ping",
       [](const base::Context& ctx, Client& c) -> base::Status {
         auto r = c.RunCommand(ctx, "admin", ping.get());
         if (!r) return r.error();
         return base::OkStatus();
       }},
      {"update", "update",
       [](const base::Context& ctx, Client& c) -> base::Status {
         auto r = UpdateOne(ctx, c, kColl, filter.get(), update.get(), true);
         if (!r) return r.error();
         return base::OkStatus();
       }},
      {"delete", "delete",
       [](const base::Context& ctx, Client& c) { return DeleteOne(ctx, c, kColl, filter.get()); }},
      {"insert", "insert",
       [](const base::Context& ctx, Client& c) {
         static int next_id = 100;
         const bson::Doc doc = Json(R"({"_id": )" + std::to_string(next_id++) + "}");
         const bson_t* docs[] = {doc.get()};
         return InsertManyUnordered(ctx, c, kColl, docs, 1);
       }},
      {"find", "find",
       [](const base::Context& ctx, Client& c) -> base::Status {
         auto r = Find(ctx, c, kColl, filter.get());
         if (!r) return r.error();
         return base::OkStatus();
       }},
      {"batch cursor's getMore", "getMore",
       [](const base::Context& ctx, Client& c) -> base::Status {
         const bson::Doc all;
         auto cursor = BatchCursor::Find(ctx, c, kDB, "c", all.get(), 2);
         if (!cursor) return cursor.error();
         for (;;) {
           auto batch = (*cursor)->Next(ctx);
           if (!batch) return batch.error();
           if (!batch->has_value()) return base::OkStatus();
         }
       }},
  };
}

class CallBoundTest : public support::DevServerTest {
 protected:
  void Configure(devserver::Options& options) override { options.command_log_capacity = 1000; }

  void SetUp() override {
    support::DevServerTest::SetUp();
    if (HasFatalFailure()) return;
    std::vector<std::string> docs;
    for (int i = 1; i <= 5; ++i) {
      const bson::Doc d = Json(R"({"_id": )" + std::to_string(i) + "}");
      docs.emplace_back(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size());
    }
    ASSERT_TRUE(server().Insert(kDB, "c", docs));
    auto uri = Uri::Parse(direct_uri());
    ASSERT_TRUE(uri.has_value());
    auto pool = Pool::New(*uri);
    ASSERT_TRUE(pool.has_value());
    pool_ = std::move(*pool);
  }

  void FailPoint(const std::string& json) {
    auto st = server().ConfigureFailPoint(json);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  // A ping on a fresh lease comes back at once: a connection given up for
  // its context cost only itself, not the server's standing in the pool.
  void ExpectUsable() {
    const auto start = Steady::now();
    auto client = pool_->Pop(base::Background());
    ASSERT_TRUE(client.has_value());
    const bson::Doc ping = Json(R"({"ping": 1})");
    auto reply = client->RunCommand(base::Background(), "admin", ping.get());
    EXPECT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_LT(Steady::now() - start, 1s);
  }

  std::unique_ptr<Pool> pool_;
};

// A held call ends at its deadline (plus the grace for the server's own
// answer, and what libmongoc's retry of a read may take), or soon after its
// context is cancelled, and says which; the pool serves on at once.
TEST_F(CallBoundTest, AHeldCallEndsAtItsDeadlineOrOnCancellation) {
  constexpr auto kBudget = 1500ms;
  constexpr auto kCancelAfter = 300ms;
  for (const bool cancel : {false, true}) {
    for (const Operation& op : Operations()) {
      SCOPED_TRACE(op.name + (cancel ? ", cancelled" : ", at the deadline"));
      auto client = pool_->Pop(base::Background());
      ASSERT_TRUE(client.has_value());
      base::Status st;
      base::Duration took{};
      {
        const support::Stall stall(server(), op.command, 8s);
        auto bounded = cancel ? base::WithCancel(base::Background())
                              : base::WithTimeout(base::Background(), kBudget);
        std::jthread canceller([&] {
          if (!cancel) return;
          std::this_thread::sleep_for(kCancelAfter);
          bounded.cancel();
        });
        const auto start = Steady::now();
        st = op.call(bounded.ctx, *client);
        took = Steady::now() - start;
      }
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(IsNetworkError(st.error())) << st.error().Text();
      if (cancel) {
        EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().Text();
        EXPECT_LE(took, kCancelAfter + 1200ms);
      } else {
        EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().Text();
        support::ExpectReturnedInBudget(op.name + " held 8 s", kBudget, took);
      }
      ExpectUsable();
    }
  }
}

// An answer that comes in the grace after the deadline is taken, not
// thrown away with its connection: that is what the grace is for (the
// server's own time-limit error comes just after the deadline).
TEST_F(CallBoundTest, AnAnswerWithinTheGraceIsTaken) {
  constexpr auto kBudget = 1000ms;
  static_assert(kBudget + 200ms < kBudget + kDeadlineGrace);
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    auto client = pool_->Pop(base::Background());
    ASSERT_TRUE(client.has_value());
    const support::Stall stall(server(), op.command, kBudget + 200ms, /*times=*/1);
    auto bounded = base::WithTimeout(base::Background(), kBudget);
    const base::Status st = op.call(bounded.ctx, *client);
    if (op.command == "getMore") {
      // The first getMore's answer was taken; the next is not sent.
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().SameAs(base::ErrDeadlineExceeded)) << st.error().Text();
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    }
    EXPECT_TRUE(bounded.ctx.Done());
  }
}

TEST_F(CallBoundTest, CommandsCarryTheirTimeLimit) {
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    for (const bool deadline : {true, false}) {
      SCOPED_TRACE(deadline ? "with a deadline" : "without one");
      auto client = pool_->Pop(base::Background());
      ASSERT_TRUE(client.has_value());
      auto ctx = deadline ? base::WithTimeout(base::Background(), 20s)
                          : base::WithCancel(base::Background());
      server().ClearReceivedCommands();
      ASSERT_TRUE(op.call(ctx.ctx, *client));
      bool seen = false;
      for (const auto& cmd : server().ReceivedCommands()) {
        // What a new connection sends first is libmongoc's, not the call's.
        if (cmd.name != op.command && cmd.name != "find" && cmd.name != "getMore") continue;
        seen = seen || cmd.name == op.command;
        const auto body =
            std::span(reinterpret_cast<const uint8_t*>(cmd.body.data()), cmd.body.size());
        auto limit = bson::Find(body, "maxTimeMS");
        // A getMore on a cursor that cannot wait must not carry one: servers
        // refuse it.
        if (!deadline || cmd.name == "getMore") {
          EXPECT_FALSE(limit.has_value()) << cmd.Json();
          continue;
        }
        ASSERT_TRUE(limit.has_value()) << cmd.Json();
        EXPECT_GT(bson_iter_as_int64(&*limit), 19000);
        EXPECT_LE(bson_iter_as_int64(&*limit), 20000);
      }
      EXPECT_TRUE(seen);
    }
  }
}

TEST_F(CallBoundTest, TheServersTimeLimitErrorIsTheDeadline) {
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    if (op.command == "getMore") continue;  // carries no time limit of its own
    FailPoint(R"({"configureFailPoint": "maxTimeAlwaysTimeOut", "mode": {"times": 1}})");
    auto client = pool_->Pop(base::Background());
    ASSERT_TRUE(client.has_value());
    auto bounded = base::WithTimeout(base::Background(), 20s);
    const base::Status st = op.call(bounded.ctx, *client);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().Text();
    EXPECT_TRUE(IsServerError(st.error(), kMaxTimeMSExpired)) << st.error().Text();
    EXPECT_FALSE(bounded.ctx.Done());
  }
}

// A reply's length is read together with what follows of it, up to 16 KiB;
// the rest is read straight into libmongoc's buffer. Replies of every size
// around that edge, one after another on one connection, bounded or not,
// arrive byte for byte.
TEST_F(CallBoundTest, RepliesOfEverySizeArriveWholeOnOneConnection) {
  std::vector<std::string> seeded;
  std::vector<int> sizes = {0, 1, 1 << 20};
  for (int n = 16 * 1024 - 256; n <= 16 * 1024 + 64; n += 7) sizes.push_back(n);
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string payload(static_cast<size_t>(sizes[i]), '\0');
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>('a' + (k + i) % 26);
    const bson::Doc d =
        Json(R"({"_id": )" + std::to_string(1000 + i) + R"(, "p": ")" + payload + R"("})");
    seeded.emplace_back(reinterpret_cast<const char*>(d.bytes().data()), d.bytes().size());
  }
  ASSERT_TRUE(server().Insert(kDB, "sized", seeded));
  auto client = pool_->Pop(base::Background());
  ASSERT_TRUE(client.has_value());
  for (const bool bounded : {false, true}) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "payload " << sizes[i] << (bounded ? ", bounded" : ""));
      auto timed = base::WithTimeout(base::Background(), 20s);
      const base::Context& ctx = bounded ? timed.ctx : base::Background();
      const bson::Doc filter = Json(R"({"_id": )" + std::to_string(1000 + i) + "}");
      auto docs = Find(ctx, *client, {kDB, "sized"}, filter.get());
      ASSERT_TRUE(docs.has_value()) << docs.error().Text();
      ASSERT_EQ(docs->size(), 1U);
      EXPECT_EQ(docs->front().AsStringView(), seeded[i]);
    }
  }
}

}  // namespace
}  // namespace ferrolt::mongo
