// The source reader against the in-process dev server, through the real
// libmongoc client.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bson/doc.h"
#include "bson/element.h"
#include "bson/ext_json.h"
#include "devserver/server.h"
#include "mongo/error.h"
#include "mongodb/catalog.h"
#include "mongodb/errors.h"
#include "mongodb/fixtures.h"
#include "mongodb/reader.h"
#include "support/devserver/dev_server.h"
#include "support/devserver/stall.h"
#include "support/mongo/closed_port.h"

namespace ferrolt::mongodb {
namespace {

using namespace std::chrono_literals;
using mongoid::MongoID;
using testing::CanonicalOf;
using testing::RawFromJSON;

constexpr char kDB[] = "shop";

std::unique_ptr<devserver::Server> StartServer(
    devserver::Mode mode = devserver::Mode::kReplicaSet) {
  devserver::Options o;
  o.mode = mode;
  o.command_log_capacity = 10000;
  return support::StartDevServer(std::move(o));
}

std::unique_ptr<Reader> Open(const std::string& uri, std::string db = kDB, int64_t batch = 0) {
  auto r = Reader::New(base::Background(), Options{uri, std::move(db), batch});
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? std::move(*r) : nullptr;
}

std::string Bytes(const std::string& json) { return std::string(RawFromJSON(json).AsStringView()); }

// Documents {_id: <int32 i>, n: i} for i in [from, to].
std::vector<std::string> IntDocs(int from, int to) {
  std::vector<std::string> docs;
  for (int i = from; i <= to; ++i) {
    docs.push_back(Bytes(R"({"_id": {"$numberInt": ")" + std::to_string(i) + R"("}, "n": )" +
                         std::to_string(i) + "}"));
  }
  return docs;
}

std::vector<int32_t> Ints(const std::vector<MongoID>& ids) {
  std::vector<int32_t> out;
  for (const MongoID& id : ids) out.push_back(std::get<int32_t>(id.Value));
  return out;
}

// Runs a command with a plain libmongoc client, as another application
// writing to the source would.
void RunCommand(const devserver::Server& server, const std::string& db, const std::string& json) {
  mongoc_client_t* client = mongoc_client_new(server.DirectURI().c_str());
  ASSERT_NE(client, nullptr);
  auto cmd = bson::Doc::FromJSON(json);
  ASSERT_TRUE(cmd.has_value()) << json;
  bson_t reply;
  bson_error_t err;
  const bool ok =
      mongoc_client_command_simple(client, db.c_str(), cmd->get(), nullptr, &reply, &err);
  bson_destroy(&reply);
  mongoc_client_destroy(client);
  ASSERT_TRUE(ok) << json << ": " << err.message;
}

// Every item of a range read until the queue closes.
struct Drained {
  std::vector<Document> docs;
  std::vector<base::Error> errors;
  bool error_last = false;
};
Drained Drain(base::TaskQueue<SourceItem>& q) {
  Drained d;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  for (;;) {
    auto item = q.Recv(ctx);
    if (!item) {
      ADD_FAILURE() << "queue not closed in time";
      return d;
    }
    if (!item->has_value()) return d;
    if ((*item)->Err) {
      d.errors.push_back(*(*item)->Err);
      d.error_last = true;
    } else {
      d.docs.push_back(std::move(*(*item)->Doc));
      d.error_last = false;
    }
  }
}

std::vector<int32_t> IdsOf(const std::vector<Document>& docs) {
  std::vector<int32_t> out;
  for (const Document& d : docs) {
    auto it = bson::Find(d.BSON.bytes(), "_id");
    out.push_back(it ? bson_iter_int32(&*it) : -1);
  }
  std::ranges::sort(out);
  return out;
}

// Documents with _id 1..n and a value of 1 MiB each.
std::vector<std::string> MiBDocs(int n) {
  const std::string mib(size_t{1} << 20, 'x');
  std::vector<std::string> docs;
  for (int i = 1; i <= n; ++i) {
    docs.push_back(
        Bytes(R"({"_id": {"$numberInt": ")" + std::to_string(i) + R"("}, "v": ")" + mib + R"("})"));
  }
  return docs;
}

std::vector<int32_t> Range(int from, int to) {
  std::vector<int32_t> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// The next item of a change stream that is not a resume-token-only event.
base::Result<StreamItem> NextChange(base::TaskQueue<StreamItem>& q, base::Duration wait = 10s) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), wait);
  for (;;) {
    auto item = q.Recv(ctx);
    if (!item) return item.error();
    if (!item->has_value()) return base::Error("stream closed");
    if ((*item)->Err || (*item)->Event->Type != EventUnknown ||
        !(*item)->Event->Collection.empty()) {
      return std::move(**item);
    }
  }
}

// A replica-set dev server and a reader on its "shop" database.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = StartServer();
    ASSERT_NE(server, nullptr);
    reader = Open(server->ReplicaSetURI());
    ASSERT_NE(reader, nullptr);
  }

  std::unique_ptr<devserver::Server> server;
  std::unique_ptr<Reader> reader;
};

TEST(ReaderIntegrationTest, ClusterIDInEveryMode) {
  struct Case {
    devserver::Mode mode;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{devserver::Mode::kReplicaSet, "rs0"},
                                         {devserver::Mode::kSharded, "sharded"},
                                         {devserver::Mode::kStandalone, "standalone"}}) {
    SCOPED_TRACE(c.want);
    auto server = StartServer(c.mode);
    ASSERT_NE(server, nullptr);
    auto reader = Open(server->ReplicaSetURI());
    ASSERT_NE(reader, nullptr);
    auto id = reader->ClusterID(base::Background());
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_EQ(*id, c.want);
  }
}

// Range reads drive their server cursor by hand: every kind of deployment
// must serve the find and its getMores, with or without sessions.
TEST(ReaderIntegrationTest, ReadRangeInEveryMode) {
  for (const auto mode :
       {devserver::Mode::kReplicaSet, devserver::Mode::kSharded, devserver::Mode::kStandalone}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto server = StartServer(mode);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->Insert(kDB, "c", IntDocs(1, 25)));
    auto reader = Open(server->ReplicaSetURI(), kDB, 4);
    ASSERT_NE(reader, nullptr);
    auto q = reader->ReadRange(base::Background(), "c", "ranged", MongoID{int32_t{3}},
                               MongoID{int32_t{23}});
    const Drained d = Drain(*q);
    EXPECT_TRUE(d.errors.empty()) << (d.errors.empty() ? "" : d.errors[0].Text());
    EXPECT_EQ(IdsOf(d.docs), Range(3, 22));
    EXPECT_GE(server->ReceivedCommands("getMore").size(), 4u);  // 20 documents, 4 a batch
  }
}

TEST(ReaderIntegrationTest, NewFailures) {
  auto bad = Reader::New(base::Background(), Options{"postgres://x", kDB, 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("mongo connect: ")) << bad.error().Text();

  // Nothing listens there: the ping fails, and the password never shows.
  const support::ClosedPort port;
  auto down = Reader::New(base::Background(),
                          Options{"mongodb://bob:s3cret@" + port.Address() +
                                      "/?serverSelectionTimeoutMS=300&connectTimeoutMS=200",
                                  kDB, 0});
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().Text().starts_with("mongo ping: ")) << down.error().Text();
  EXPECT_EQ(down.error().Text().find("s3cret"), std::string::npos);
}

TEST_F(ReaderTest, Catalogue) {
  ASSERT_TRUE(server->Insert(kDB, "users", IntDocs(1, 3)));
  ASSERT_TRUE(server->Insert(kDB, "system.js", IntDocs(1, 1)));
  ASSERT_TRUE(server->Insert(kDB, "systemx", IntDocs(1, 1)));
  RunCommand(
      *server, kDB,
      R"({"createIndexes": "users", "indexes": [{"key": {"n": -1}, "name": "n_-1", "unique": true}]})");

  auto names = reader->ListCollections(base::Background());
  ASSERT_TRUE(names.has_value()) << names.error().Text();
  std::vector<std::string> sorted = *names;
  std::ranges::sort(sorted);
  EXPECT_EQ(sorted, (std::vector<std::string>{"systemx", "users"}));

  auto count = reader->EstimateCount(base::Background(), "users");
  ASSERT_TRUE(count.has_value()) << count.error().Text();
  EXPECT_EQ(*count, 3);

  auto indexes = reader->ListIndexes(base::Background(), "users");
  ASSERT_TRUE(indexes.has_value()) << indexes.error().Text();
  ASSERT_EQ(indexes->size(), 2u);
  EXPECT_TRUE(IsDefaultIDIndex((*indexes)[0].bytes()));
  EXPECT_FALSE(IsDefaultIDIndex((*indexes)[1].bytes()));
  for (const bson::Raw& definition : *indexes) {
    EXPECT_FALSE(bson::Find(definition.bytes(), "v").has_value()) << CanonicalOf(definition);
    EXPECT_FALSE(bson::Find(definition.bytes(), "ns").has_value()) << CanonicalOf(definition);
  }
  EXPECT_EQ(bson::RelaxedJSON((*indexes)[1].bytes()).value(),
            R"({ "key" : { "n" : -1 }, "name" : "n_-1", "unique" : true })");

  // An internal database is refused before anything is sent.
  auto admin = Open(server->ReplicaSetURI(), "admin");
  ASSERT_NE(admin, nullptr);
  server->ClearReceivedCommands();
  auto refused = admin->ListCollections(base::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "source.database \"admin\" is an internal MongoDB database; refusing to migrate");
  EXPECT_TRUE(server->ReceivedCommands("listCollections").empty());
}

TEST_F(ReaderTest, PlanPartitionsWorkedExamples) {
  ASSERT_TRUE(server->Insert(kDB, "ten", IntDocs(1, 10)));
  ASSERT_TRUE(server->Insert(kDB, "three", IntDocs(1, 3)));
  ASSERT_TRUE(server->Insert(kDB, "one", IntDocs(42, 42)));

  auto ten = reader->PlanPartitions(base::Background(), "ten", 4);
  ASSERT_TRUE(ten.has_value()) << ten.error().Text();
  EXPECT_EQ(std::get<int32_t>(ten->Min.Value), 1);
  EXPECT_EQ(std::get<int32_t>(ten->Max.Value), 10);
  EXPECT_EQ(Ints(ten->Boundaries), (std::vector<int32_t>{3, 5, 7}));

  // The boundary lookups skip 1 past the previous boundary, sorted by _id.
  const auto finds = server->ReceivedCommands("find");
  ASSERT_FALSE(finds.empty());
  const std::string last = finds.back().Json();
  EXPECT_NE(last.find(R"("filter" : { "_id" : { "$gt" : 5 } })"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("sort" : { "_id" : 1 })"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("skip" : 1)"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("projection" : { "_id" : 1 })"), std::string::npos) << last;

  auto three = reader->PlanPartitions(base::Background(), "three", 8);
  ASSERT_TRUE(three.has_value()) << three.error().Text();
  EXPECT_EQ(Ints(three->Boundaries), (std::vector<int32_t>{2}));

  server->ClearReceivedCommands();
  auto one = reader->PlanPartitions(base::Background(), "one", 4);
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->Min.Equal(one->Max));
  EXPECT_TRUE(one->Boundaries.empty());
  EXPECT_TRUE(server->ReceivedCommands("count").empty());

  auto empty = reader->PlanPartitions(base::Background(), "nothing", 4);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Empty);
}

TEST_F(ReaderTest, SampleIDBoundaries) {
  ASSERT_TRUE(server->Insert(kDB, "c", IntDocs(1, 20)));
  ASSERT_TRUE(
      server->Insert(kDB, "dates", {Bytes(R"({"_id": {"$date": "2020-01-01T00:00:00Z"}})")}));

  // Asking for more than there is gives every _id once, in _id order.
  auto all = reader->SampleIDBoundaries(base::Background(), "c", 50);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(Ints(*all), Range(1, 20));

  auto five = reader->SampleIDBoundaries(base::Background(), "c", 5);
  ASSERT_TRUE(five.has_value());
  const std::vector<int32_t> got = Ints(*five);
  EXPECT_EQ(got.size(), 5u);
  EXPECT_TRUE(std::ranges::is_sorted(got));
  EXPECT_EQ(std::ranges::adjacent_find(got), got.end());

  const std::string sent = server->ReceivedCommands("aggregate").back().Json();
  EXPECT_NE(sent.find(R"({ "$sample" : { "size" : 5 } }, { "$project" : { "_id" : 1 } }, )"
                      R"({ "$sort" : { "_id" : 1 } })"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find(R"("allowDiskUse" : true)"), std::string::npos) << sent;

  auto dates = reader->SampleIDBoundaries(base::Background(), "dates", 3);
  ASSERT_FALSE(dates.has_value());
  EXPECT_TRUE(base::Is(dates.error(), ErrUnsupportedType));
  EXPECT_EQ(dates.error().Text(),
            "bson type unsupported by encoding contract: _id type bson::DateTime");
}

TEST_F(ReaderTest, ReadRangeFilters) {
  ASSERT_TRUE(server->Insert(kDB, "c", IntDocs(1, 20)));
  // Another kind of _id: range filters never reach it (type bracketing).
  ASSERT_TRUE(server->Insert(kDB, "c", {Bytes(R"({"_id": "s"})")}));
  reader = Open(server->ReplicaSetURI(), kDB, 7);
  ASSERT_NE(reader, nullptr);

  struct Case {
    std::string name;
    std::string strategy;
    MongoID lower;
    MongoID upper;
    std::vector<int32_t> want;
    std::string filter;  // as the server received it
  };
  const MongoID five{int32_t{5}};
  const MongoID ten{int32_t{10}};
  const MongoID fifteen{int32_t{15}};
  const MongoID seven{int32_t{7}};
  const std::vector<Case> cases = {
      {"half open", "ranged", five, ten, Range(5, 9), R"({ "_id" : { "$gte" : 5, "$lt" : 10 } })"},
      {"open below", "sampled", MongoID::Min(), five, Range(1, 4), R"({ "_id" : { "$lt" : 5 } })"},
      {"open above", "ranged", fifteen, MongoID::Max(), Range(15, 20),
       R"({ "_id" : { "$gte" : 15 } })"},
      {"point read", "ranged", seven, seven, {7}, R"({ "_id" : 7 })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearReceivedCommands();
    auto q = reader->ReadRange(base::Background(), "c", c.strategy, c.lower, c.upper);
    const Drained d = Drain(*q);
    EXPECT_TRUE(d.errors.empty());
    EXPECT_EQ(IdsOf(d.docs), c.want);
    for (const Document& doc : d.docs) EXPECT_EQ(doc.Collection, "c");
    const auto finds = server->ReceivedCommands("find");
    ASSERT_EQ(finds.size(), 1u);
    const std::string sent = finds[0].Json();
    EXPECT_NE(sent.find(R"("filter" : )" + c.filter), std::string::npos) << sent;
    EXPECT_NE(sent.find(R"("batchSize" : 7)"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("sort"), std::string::npos) << sent;
  }

  // Both ends open, and "single" whatever the bounds: everything, filter {}.
  for (const auto& [strategy, lower, upper] :
       std::vector<std::tuple<std::string, MongoID, MongoID>>{
           {"ranged", MongoID::Min(), MongoID::Max()}, {"single", five, ten}, {"", five, ten}}) {
    SCOPED_TRACE(strategy);
    server->ClearReceivedCommands();
    auto q = reader->ReadRange(base::Background(), "c", strategy, lower, upper);
    const Drained d = Drain(*q);
    EXPECT_TRUE(d.errors.empty());
    EXPECT_EQ(d.docs.size(), 21u);
    const std::string sent = server->ReceivedCommands("find").at(0).Json();
    EXPECT_NE(sent.find(R"("filter" : {  })"), std::string::npos) << sent;  // libbson pads it
  }

  auto unknown = reader->ReadRange(base::Background(), "c", "hashed", five, ten);
  const Drained u = Drain(*unknown);
  EXPECT_TRUE(u.docs.empty());
  ASSERT_EQ(u.errors.size(), 1u);
  EXPECT_EQ(u.errors[0].Text(), "unknown strategy \"hashed\"");
}

// T0 is taken once the newest write is majority-committed: while the
// source reports it is not, the wait goes on, polling, and then returns the
// position it waited for.
TEST_F(ReaderTest, AwaitMajorityWaitsForTheNewestWriteToCommit) {
  ASSERT_TRUE(server->Insert(kDB, "c", IntDocs(1, 3)));
  ASSERT_TRUE(server->ConfigureFailPoint(
      R"({"configureFailPoint": "majorityCommitLag", "mode": "alwaysOn"})"));
  std::atomic<bool> done{false};
  base::Result<uint64_t> got = uint64_t{0};
  std::thread wait([&] {
    got = reader->AwaitMajority(base::Background());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(
      server->ConfigureFailPoint(R"({"configureFailPoint": "majorityCommitLag", "mode": "off"})"));
  wait.join();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_GT(*got, 0U);

  // A cancelled wait ends with the cancellation.
  ASSERT_TRUE(server->ConfigureFailPoint(
      R"({"configureFailPoint": "majorityCommitLag", "mode": "alwaysOn"})"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread cancelling([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    cancel();
  });
  const auto cancelled = reader->AwaitMajority(ctx);
  cancelling.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error().Text();
}

TEST_F(ReaderTest, ReadRangeFindFailure) {
  ASSERT_TRUE(server->Insert(kDB, "c", IntDocs(1, 5)));
  ASSERT_TRUE(server->ConfigureFailPoint(
      R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
          "data": {"failCommands": ["find"], "errorCode": 96}})"));
  auto q = reader->ReadRange(base::Background(), "c", "single", MongoID::Min(), MongoID::Max());
  const Drained d = Drain(*q);
  EXPECT_TRUE(d.docs.empty());
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_TRUE(d.errors[0].Text().starts_with("find: ")) << d.errors[0].Text();
  EXPECT_TRUE(mongo::IsServerError(d.errors[0], 96));
}

// A range read at once comes in the find's own reply, or not at all: more
// documents than asked for (the limit ends the cursor), or a reply cut at
// the server's size cap (the open cursor killed), leave it to ReadRange; no
// getMore is ever sent.
TEST_F(ReaderTest, ReadWholeRangeTakesOnlyWhatOneReplyHolds) {
  ASSERT_TRUE(server->Insert(kDB, "c", IntDocs(1, 20)));
  ASSERT_TRUE(server->Insert(kDB, "c", {Bytes(R"({"_id": "s"})")}));
  ASSERT_TRUE(server->Insert(kDB, "large", MiBDocs(20)));
  reader = Open(server->ReplicaSetURI(), kDB, 7);
  ASSERT_NE(reader, nullptr);

  struct Case {
    std::string name;
    std::string collection;
    std::string strategy;
    MongoID lower;
    int64_t most;
    std::optional<size_t> want;  // documents; none: not read whole
    bool killed;                 // the cursor left open by a reply cut at the size cap
  };
  const std::vector<Case> cases = {
      {"every kind of _id, one to spare", "c", "single", MongoID::Min(), 22, 21, false},
      {"exactly as many as allowed", "c", "single", MongoID::Min(), 21, 21, false},
      {"one too many", "c", "single", MongoID::Min(), 20, std::nullopt, false},
      {"a range of one kind", "c", "ranged", MongoID{int32_t{11}}, 10, 10, false},
      {"empty", "none", "single", MongoID::Min(), 5, 0, false},
      {"cut at 16 MiB", "large", "single", MongoID::Min(), 100, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearReceivedCommands();
    auto read = reader->ReadWholeRange(base::Background(), c.collection, c.strategy, c.lower,
                                       MongoID::Max(), c.most);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    ASSERT_EQ(read->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*read)->size(), *c.want);
      for (const Document& doc : **read) EXPECT_EQ(doc.Collection, c.collection);
    }
    EXPECT_EQ(server->ReceivedCommands("find").size(), 1u);
    EXPECT_TRUE(server->ReceivedCommands("getMore").empty());
    EXPECT_EQ(server->ReceivedCommands("killCursors").size(), c.killed ? 1u : 0u);
  }

  ASSERT_TRUE(server->ConfigureFailPoint(
      R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
          "data": {"failCommands": ["find"], "errorCode": 96}})"));
  auto failed =
      reader->ReadWholeRange(base::Background(), "c", "single", MongoID::Min(), MongoID::Max(), 50);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(mongo::IsServerError(failed.error(), 96)) << failed.error().Text();
}

// Collections read whole together come in one aggregate and its one
// reply, each document with the bytes a find of it returns; one holding
// more than asked for is left unread. A reply cut at the server's size cap
// (its cursor killed) or a server that cannot run the pipeline fails the
// read.
TEST_F(ReaderTest, ReadWholeCollectionsTakesThemAllInOneReply) {
  ASSERT_TRUE(server->Insert(kDB, "a", IntDocs(1, 20)));
  ASSERT_TRUE(server->Insert(
      kDB, "a", {Bytes(R"({"_id": "s", "c": "not the tag", "d": {"$numberDecimal": "1.5"},
                 "$$ROOT": [1, {"x": null}, {"$oid": "65a000000000000000000001"}]})")}));
  ASSERT_TRUE(server->Insert(kDB, "b", IntDocs(1, 6)));
  ASSERT_TRUE(server->Insert(kDB, "large", MiBDocs(20)));
  reader = Open(server->ReplicaSetURI(), kDB, 7);
  ASSERT_NE(reader, nullptr);

  struct Case {
    std::string name;
    std::vector<std::string> collections;
    int64_t most;
    std::vector<std::optional<size_t>> want;  // documents of each; none: not read whole
  };
  const std::vector<Case> cases = {
      {"every one whole", {"a", "b", "none"}, 21, {21, 6, 0}},
      {"one too many in the first", {"a", "b"}, 20, {std::nullopt, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearReceivedCommands();
    auto read = reader->ReadWholeCollections(base::Background(), c.collections, c.most);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    ASSERT_EQ(read->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const std::string& name = c.collections[i];
      SCOPED_TRACE(name);
      ASSERT_EQ((*read)[i].has_value(), c.want[i].has_value());
      if (!c.want[i]) continue;
      auto alone = reader->ReadWholeRange(base::Background(), name, "single", MongoID::Min(),
                                          MongoID::Max(), c.most);
      ASSERT_TRUE(alone.has_value() && alone->has_value());
      std::multiset<std::string> together_bytes;
      std::multiset<std::string> alone_bytes;
      for (const Document& doc : *(*read)[i]) {
        EXPECT_EQ(doc.Collection, name);
        together_bytes.emplace(doc.BSON.AsStringView());
      }
      for (const Document& doc : **alone) alone_bytes.emplace(doc.BSON.AsStringView());
      EXPECT_EQ(together_bytes.size(), *c.want[i]);
      EXPECT_EQ(together_bytes, alone_bytes);
    }
    EXPECT_EQ(server->ReceivedCommands("aggregate").size(), 1u);
    EXPECT_TRUE(server->ReceivedCommands("getMore").empty());
    EXPECT_TRUE(server->ReceivedCommands("killCursors").empty());
  }

  server->ClearReceivedCommands();
  auto cut =
      reader->ReadWholeCollections(base::Background(), std::vector<std::string>{"b", "large"}, 100);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Text(), "the collections' documents do not fit in one reply");
  EXPECT_TRUE(server->ReceivedCommands("getMore").empty());
  EXPECT_EQ(server->ReceivedCommands("killCursors").size(), 1u);

  ASSERT_TRUE(server->ConfigureFailPoint(
      R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
          "data": {"failCommands": ["aggregate"], "errorCode": 40324}})"));
  auto refused =
      reader->ReadWholeCollections(base::Background(), std::vector<std::string>{"a", "b"}, 50);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(mongo::IsServerError(refused.error(), 40324)) << refused.error().Text();
}

TEST_F(ReaderTest, ReadRangeCancellation) {
  ASSERT_TRUE(server->Insert(kDB, "c", IntDocs(1, 3000)));
  reader = Open(server->ReplicaSetURI(), kDB, 100);
  ASSERT_NE(reader, nullptr);
  server->ClearReceivedCommands();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto q = reader->ReadRange(ctx, "c", "single", MongoID::Min(), MongoID::Max());
  // Past the find's first batch of 100, so the read has used a getMore.
  for (int i = 0; i < 150; ++i) {
    auto item = q->Recv(base::Background());
    ASSERT_TRUE(item.has_value() && item->has_value() && (*item)->Doc);
  }
  cancel();
  // The consumer keeps receiving until the queue closes: some documents that
  // were already queued, then exactly one error, the cancellation.
  const Drained d = Drain(*q);
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_TRUE(d.error_last);
  EXPECT_TRUE(base::Is(d.errors[0], base::ErrCanceled)) << d.errors[0].Text();
  EXPECT_LT(d.docs.size() + 150, 3000u);

  // The server's cursor was driven in the find's session and killed once the
  // read stopped early (a getMore from another session is refused by real
  // servers, and a forgotten cursor holds resources until it times out).
  const auto field = [](const devserver::ReceivedCommand& c, std::string_view key) {
    const auto body = std::span(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size());
    auto it = bson::Find(body, key);
    if (!it) return std::string();
    const auto bytes = bson::ValueBytes(*it);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  const auto finds = server->ReceivedCommands("find");
  const auto get_mores = server->ReceivedCommands("getMore");
  const auto kills = server->ReceivedCommands("killCursors");
  ASSERT_EQ(finds.size(), 1u);
  ASSERT_FALSE(get_mores.empty());
  ASSERT_EQ(kills.size(), 1u);
  const std::string lsid = field(finds[0], "lsid");
  EXPECT_FALSE(lsid.empty());
  for (const auto& c : get_mores) EXPECT_EQ(field(c, "lsid"), lsid);
  EXPECT_EQ(field(kills[0], "lsid"), lsid);
  const std::string cursor_id = get_mores[0].Json();  // {"getMore" : <id>, ...
  const std::string id =
      cursor_id.substr(cursor_id.find(':') + 2, cursor_id.find(',') - cursor_id.find(':') - 2);
  EXPECT_NE(kills[0].Json().find(R"("cursors" : [ )" + id + " ]"), std::string::npos)
      << kills[0].Json() << " / " << cursor_id;
}

// A getMore that fails after documents were delivered ends the read with the
// server's error (not a find failure), and nothing is killed: the server
// already ended that cursor.
TEST_F(ReaderTest, ReadRangeGetMoreFailure) {
  ASSERT_TRUE(server->Insert(kDB, "c", IntDocs(1, 20)));
  reader = Open(server->ReplicaSetURI(), kDB, 7);
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(server->ConfigureFailPoint(
      R"({"configureFailPoint": "failCommand", "mode": {"times": 1},
          "data": {"failCommands": ["getMore"], "errorCode": 175}})"));
  server->ClearReceivedCommands();
  auto q = reader->ReadRange(base::Background(), "c", "single", MongoID::Min(), MongoID::Max());
  const Drained d = Drain(*q);
  EXPECT_EQ(IdsOf(d.docs), Range(1, 7));
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_TRUE(d.error_last);
  EXPECT_FALSE(d.errors[0].Text().starts_with("find: ")) << d.errors[0].Text();
  EXPECT_TRUE(mongo::IsServerError(d.errors[0], 175)) << d.errors[0].Text();
  EXPECT_TRUE(server->ReceivedCommands("killCursors").empty());
}

TEST_F(ReaderTest, ReadRangeAsksForAboutFourMiBOfLargeDocumentsPerGetMore) {
  ASSERT_TRUE(server->Insert(kDB, "big", MiBDocs(40)));
  reader = Open(server->ReplicaSetURI(), kDB, 1000);
  ASSERT_NE(reader, nullptr);
  server->ClearReceivedCommands();
  auto q = reader->ReadRange(base::Background(), "big", "single", MongoID::Min(), MongoID::Max());
  const Drained d = Drain(*q);
  EXPECT_TRUE(d.errors.empty()) << (d.errors.empty() ? "" : d.errors[0].Text());
  EXPECT_EQ(IdsOf(d.docs), Range(1, 40));
  // The find's reply stops at the server's 16 MiB; every getMore then asks
  // for the three documents of just over 1 MiB that fit in 4 MiB.
  const auto get_mores = server->ReceivedCommands("getMore");
  ASSERT_FALSE(get_mores.empty());
  for (const auto& cmd : get_mores) {
    const auto bytes =
        std::span(reinterpret_cast<const uint8_t*>(cmd.body.data()), cmd.body.size());
    const auto batch = bson::Find(bytes, "batchSize");
    ASSERT_TRUE(batch.has_value()) << cmd.Json();
    EXPECT_EQ(bson_iter_as_int64(&*batch), 3) << cmd.Json();
  }
}

TEST_F(ReaderTest, ChangeStreamFromT0) {
  ASSERT_TRUE(server->Insert(kDB, "before", IntDocs(1, 1)));

  auto t0 = reader->CaptureT0(base::Background());
  ASSERT_TRUE(t0.has_value()) << t0.error().Text();
  EXPECT_FALSE(t0->empty());
  ASSERT_TRUE(server->Insert(kDB, "c", IntDocs(1, 3)));

  server->ClearReceivedCommands();
  auto q = reader->OpenChangeStream(base::Background(), *t0);
  std::vector<bson::Raw> tokens;
  for (int i = 1; i <= 3; ++i) {
    auto item = NextChange(*q);
    ASSERT_TRUE(item.has_value()) << item.error().Text();
    ASSERT_TRUE(item->Event) << item->Err->Text();
    const ChangeEvent& ev = *item->Event;
    EXPECT_EQ(ev.Type, EventInsert);
    EXPECT_EQ(ev.Collection, "c");
    EXPECT_EQ(CanonicalOf(ev.DocumentKey),
              R"({ "_id" : { "$numberInt" : ")" + std::to_string(i) + R"(" } })");
    EXPECT_TRUE(ev.HasFullDoc());
    EXPECT_FALSE(ev.WallTime.IsZero());
    EXPECT_FALSE(ev.ResumeToken.empty());
    tokens.push_back(ev.ResumeToken);
  }
  const std::string open = server->ReceivedCommands("aggregate").at(0).Json();
  EXPECT_NE(open.find(R"("fullDocument" : "updateLookup")"), std::string::npos) << open;
  EXPECT_NE(open.find(R"("resumeAfter" : )" + bson::RelaxedJSON(t0->bytes()).value()),
            std::string::npos)
      << open;
  EXPECT_NE(
      open.find(R"({ "$project" : { "_id" : 1, "operationType" : 1, "ns" : 1, )"
                R"("documentKey" : 1, "fullDocument" : 1, "wallTime" : 1, "clusterTime" : 1, )"
                R"("to" : 1 } })"),
      std::string::npos)
      << open;
  q.reset();

  // Resuming after the first delivered token replays the second and third
  // change, each once.
  auto resumed = reader->OpenChangeStream(base::Background(), tokens[0]);
  for (int i = 2; i <= 3; ++i) {
    auto item = NextChange(*resumed);
    ASSERT_TRUE(item.has_value() && item->Event)
        << (item ? item->Err->Text() : item.error().Text());
    EXPECT_EQ(CanonicalOf(item->Event->DocumentKey),
              R"({ "_id" : { "$numberInt" : ")" + std::to_string(i) + R"(" } })");
    EXPECT_EQ(item->Event->ResumeToken, tokens[static_cast<size_t>(i - 1)]);
  }
  auto none = NextChange(*resumed, 2500ms);
  EXPECT_FALSE(none.has_value());
  // Waiting for changes is the server's job, for at most a second a request.
  const auto get_mores = server->ReceivedCommands("getMore");
  ASSERT_FALSE(get_mores.empty());
  for (const auto& cmd : get_mores) {
    EXPECT_NE(cmd.Json().find(R"("maxTimeMS" : 1000)"), std::string::npos) << cmd.Json();
  }
}

TEST_F(ReaderTest, QuietDatabaseGetsTokenOnlyEvents) {
  server->ClearReceivedCommands();
  auto q = reader->OpenChangeStream(base::Background(), bson::Raw());

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto first = q->Recv(ctx);
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_TRUE((*first)->Event);
  const ChangeEvent& moved = *(*first)->Event;
  EXPECT_EQ(moved.Type, EventUnknown);
  EXPECT_TRUE(moved.Collection.empty());
  EXPECT_TRUE(moved.DocumentKey.empty());
  EXPECT_FALSE(moved.HasFullDoc());
  EXPECT_FALSE(moved.ResumeToken.empty());
  EXPECT_FALSE(moved.WallTime.IsZero());
  // No token was given: nothing to resume after.
  EXPECT_EQ(server->ReceivedCommands("aggregate").at(0).Json().find("resumeAfter"),
            std::string::npos);

  // While nothing happens the server's position stays put: every read that
  // finds nothing hands out the same position, marked as caught up.
  auto [quiet, stop] = base::WithTimeout(base::Background(), 2500ms);
  int idle = 0;
  while (auto item = q->Recv(quiet)) {
    ASSERT_TRUE(item->has_value());
    ASSERT_TRUE((*item)->Event);
    EXPECT_TRUE((*item)->IdleSince.has_value());
    EXPECT_EQ((*item)->Event->Type, EventUnknown);
    EXPECT_EQ((*item)->Event->ResumeToken, moved.ResumeToken);
    ++idle;
  }
  EXPECT_GE(idle, 2);
  EXPECT_GE(server->ReceivedCommands("getMore").size(), 2u);

  // A write elsewhere moves the position; the stream passes it on.
  ASSERT_TRUE(server->Insert("elsewhere", "x", IntDocs(1, 1)));
  bool moved_on = false;
  while (!moved_on) {
    auto next = q->Recv(ctx);
    ASSERT_TRUE(next.has_value() && next->has_value());
    ASSERT_TRUE((*next)->Event);
    EXPECT_EQ((*next)->Event->Type, EventUnknown);
    EXPECT_TRUE((*next)->Event->Collection.empty());
    moved_on = (*next)->Event->ResumeToken != moved.ResumeToken;
  }
}

TEST_F(ReaderTest, UpdateOfAVanishedDocumentAndCatalogueEvents) {
  auto t0 = reader->CaptureT0(base::Background());
  ASSERT_TRUE(t0.has_value());

  ASSERT_TRUE(server->Insert(kDB, "a", IntDocs(1, 1)));
  RunCommand(*server, kDB,
             R"({"update": "a", "updates": [{"q": {"_id": 1}, "u": {"$set": {"n": 2}}}]})");
  RunCommand(*server, kDB, R"({"delete": "a", "deletes": [{"q": {"_id": 1}, "limit": 1}]})");
  RunCommand(*server, "admin", R"({"renameCollection": "shop.a", "to": "shop.b"})");
  RunCommand(*server, kDB, R"({"drop": "b"})");

  auto q = reader->OpenChangeStream(base::Background(), *t0);
  struct Want {
    ChangeEventType type;
    std::string collection;
    bool full;
  };
  // The insert carries its document; the update's looked-up document is
  // gone; the rename names its source collection and where it went, the
  // drop its own.
  const std::vector<Want> wants = {
      {EventInsert, "a", true},  {EventUpdate, "a", false}, {EventDelete, "a", false},
      {EventRename, "a", false}, {EventDrop, "b", false},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(std::string(String(w.type)) + " " + w.collection);
    auto item = NextChange(*q);
    ASSERT_TRUE(item.has_value() && item->Event)
        << (item ? item->Err->Text() : item.error().Text());
    EXPECT_EQ(item->Event->Type, w.type);
    EXPECT_EQ(item->Event->Collection, w.collection);
    EXPECT_EQ(item->Event->HasFullDoc(), w.full);
    EXPECT_FALSE(item->Event->ResumeToken.empty());
    EXPECT_FALSE(item->Event->WallTime.IsZero());
    if (w.type == EventRename || w.type == EventDrop) {
      EXPECT_TRUE(item->Event->DocumentKey.empty());
    }
    if (w.type == EventRename) {
      EXPECT_EQ(item->Event->ToDatabase, kDB);
      EXPECT_EQ(item->Event->ToCollection, "b");
    } else {
      EXPECT_TRUE(item->Event->ToCollection.empty());
    }
  }
}

TEST_F(ReaderTest, DropDatabaseInvalidates) {
  ASSERT_TRUE(server->Insert(kDB, "a", IntDocs(1, 1)));
  auto t0 = reader->CaptureT0(base::Background());
  ASSERT_TRUE(t0.has_value());
  RunCommand(*server, kDB, R"({"dropDatabase": 1})");

  auto q = reader->OpenChangeStream(base::Background(), *t0);
  for (;;) {
    auto item = NextChange(*q);
    ASSERT_TRUE(item.has_value() && item->Event)
        << (item ? item->Err->Text() : item.error().Text());
    if (item->Event->Type == EventInvalidate) {
      EXPECT_FALSE(item->Event->ResumeToken.empty());
      break;
    }
    // The drop of a, then dropDatabase (which the stream does not act on).
    if (item->Event->Type == EventDrop) {
      EXPECT_EQ(item->Event->Collection, "a");
    } else {
      EXPECT_EQ(item->Event->Type, EventUnknown);
    }
  }
}

// However the server says that the stream's position is gone, the stream
// ends with ErrResumeTokenLost: on opening at a lost position (286), on the
// getMore of a stream whose position rolled off while it was open (136,
// which libmongoc does not resume), on the resume libmongoc makes after a
// network error once the position is gone (286 on its aggregate), and when
// an older server answers the aggregate with 280.
TEST_F(ReaderTest, LostHistoryEndsTheStreamWithResumeTokenLost) {
  const std::string block_get_more =
      R"({"configureFailPoint": "failCommand", "mode": {"times": 1}, "data": )"
      R"({"failCommands": ["getMore"], "blockConnection": true, "blockTimeMS": 1500)";
  struct Case {
    std::string name;
    std::string fail_point;     // set before the stream opens; "" for none
    bool truncate_before_open;  // else: after the first three events
    int32_t want_code;
    bool want_non_resumable_label;
    size_t want_aggregates;  // 2: libmongoc resumed once
  };
  const std::vector<Case> cases = {
      {"opened at a lost position", "", true, 286, true, 1},
      {"rolled off under the open stream", block_get_more + "}}", false, 136, false, 1},
      {"resumed after a network error, then lost",
       block_get_more + R"(, "closeConnection": true}})", false, 286, true, 2},
      {"older server's fatal error on the aggregate",
       R"({"configureFailPoint": "failCommand", "mode": {"times": 1}, "data": )"
       R"({"failCommands": ["aggregate"], "errorCode": 280}})",
       false, 280, true, 1},
  };
  int next_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = reader->CaptureT0(base::Background());
    ASSERT_TRUE(t0.has_value()) << t0.error().Text();
    ASSERT_TRUE(server->Insert(kDB, "c", IntDocs(next_id, next_id + 2)));
    if (c.truncate_before_open) server->TruncateOplog(0);
    if (!c.fail_point.empty()) {
      ASSERT_TRUE(server->ConfigureFailPoint(c.fail_point).has_value()) << c.fail_point;
    }
    server->ClearReceivedCommands();

    auto q = reader->OpenChangeStream(base::Background(), *t0);
    if (!c.truncate_before_open && c.want_code != 280) {
      // The first batch brings the three inserts; the getMore after it is
      // held while the oplog rolls past the stream's position.
      for (int i = 0; i < 3; ++i) {
        auto item = NextChange(*q);
        ASSERT_TRUE(item.has_value() && item->Event)
            << (item ? item->Err->Text() : item.error().Text());
        EXPECT_EQ(item->Event->Type, EventInsert);
      }
      ASSERT_TRUE(server->Insert(kDB, "c", IntDocs(next_id + 3, next_id + 4)));
      server->TruncateOplog(0);
    }
    next_id += 5;

    auto item = NextChange(*q);
    ASSERT_TRUE(item.has_value()) << item.error().Text();
    ASSERT_TRUE(item->Err) << "an event instead of the error";
    const base::Error& err = *item->Err;
    EXPECT_TRUE(base::Is(err, ErrResumeTokenLost)) << err.Text();
    EXPECT_EQ(mongo::ServerCode(err), c.want_code) << err.Text();
    EXPECT_EQ(mongo::HasLabel(err, "NonResumableChangeStreamError"), c.want_non_resumable_label);
    EXPECT_FALSE(mongo::HasLabel(err, "ResumableChangeStreamError"));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto end = q->Recv(ctx);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value()) << "the queue stays open after the error";
    EXPECT_EQ(server->ReceivedCommands("aggregate").size(), c.want_aggregates);
    ASSERT_TRUE(
        server->ConfigureFailPoint(R"({"configureFailPoint": "failCommand", "mode": "off"})")
            .has_value());
  }
}

// A change event over the size limit (the limit plus the 16 KiB allowance)
// cannot be delivered: the server fails the whole batch that reaches it
// with BSONObjectTooLarge. The stream ends with that error, naming the
// collection and _id of the event, found again through a projection that
// leaves its documents out, whether the refusal came on opening or on a
// getMore and although a smaller change before it went down with the same
// batch. When that search fails too, the server's error comes alone.
TEST(ReaderIntegrationTest, AnEventTooLargeIsNamedByCollectionAndKey) {
  constexpr size_t kLimit = 64 * 1024;
  devserver::Options o;
  o.command_log_capacity = 1000;
  o.max_bson_object_size = kLimit;
  auto server = support::StartDevServer(std::move(o));
  ASSERT_NE(server, nullptr);
  auto reader = Open(server->ReplicaSetURI());
  ASSERT_NE(reader, nullptr);

  // The document fits; its event, which holds the long _id twice, does not.
  const auto big = [&](int n) {
    const std::string id = std::string(20 * 1024, 'k') + std::to_string(n);
    return Bytes(R"({"_id": ")" + id + R"(", "pad": ")" +
                 std::string(kLimit - id.size() - 64, 'p') + R"("})");
  };
  ASSERT_LE(big(0).size(), kLimit);

  struct Case {
    std::string name;
    bool open_first;         // the stream is open (and idle) before the writes
    std::string fail_point;  // set after the writes; "" for none
    bool named;
  };
  const std::vector<Case> cases = {
      {"refused on opening", false, "", true},
      {"refused on a getMore", true, "", true},
      {"the search fails as well", false,
       R"({"configureFailPoint": "failCommand", "mode": {"skip": 1}, "data": )"
       R"({"failCommands": ["aggregate"], "errorCode": 2}})",
       false},
  };
  int next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = reader->CaptureT0(base::Background());
    ASSERT_TRUE(t0.has_value()) << t0.error().Text();
    std::unique_ptr<base::TaskQueue<StreamItem>> q;
    if (c.open_first) {
      server->ClearReceivedCommands();
      q = reader->OpenChangeStream(base::Background(), *t0);
      // The stream is open, waiting on a getMore, when the writes come.
      for (int i = 0; i < 500 && server->ReceivedCommands("getMore").empty(); ++i) {
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_FALSE(server->ReceivedCommands("getMore").empty());
    }
    ASSERT_TRUE(server->Insert(kDB, "c", IntDocs(next, next)));
    ASSERT_TRUE(server->Insert(kDB, "big.one", {big(next)}));
    ASSERT_TRUE(server->Insert(kDB, "c", IntDocs(next + 1, next + 1)));
    next += 2;
    if (!c.fail_point.empty()) {
      ASSERT_TRUE(server->ConfigureFailPoint(c.fail_point).has_value()) << c.fail_point;
    }
    if (!q) q = reader->OpenChangeStream(base::Background(), *t0);

    // The small change before the big one may come first, or go down with
    // the big one's batch (always so on opening); nothing after it comes.
    std::optional<base::Error> failure;
    while (!failure) {
      auto item = NextChange(*q, 30s);
      ASSERT_TRUE(item.has_value()) << item.error().Text();
      if (item->Err) {
        failure = *item->Err;
      } else {
        EXPECT_EQ(CanonicalOf(item->Event->DocumentKey),
                  R"({ "_id" : { "$numberInt" : ")" + std::to_string(next - 2) + R"(" } })");
      }
    }
    const base::Error& err = *failure;
    EXPECT_EQ(mongo::ServerCode(err), 10334) << err.Text();
    EXPECT_NE(err.Text().find("BSONObj size: "), std::string::npos) << err.Text();
    const std::string named = R"(change event too large: collection "big.one", _id ")";
    if (c.named) {
      EXPECT_TRUE(err.Text().starts_with(named + std::string(200, 'k'))) << err.Text();
      // A long _id is shown in part.
      EXPECT_LT(err.Text().size(), 2048U);
    } else {
      EXPECT_EQ(err.Text().find("too large"), std::string::npos) << err.Text();
    }
    EXPECT_FALSE(base::Is(err, ErrResumeTokenLost));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto end = q->Recv(ctx);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value()) << "the queue stays open after the error";
    ASSERT_TRUE(
        server->ConfigureFailPoint(R"({"configureFailPoint": "failCommand", "mode": "off"})")
            .has_value());
  }
}

// Each of the reader's commands, for the bound tests below: its error, if any.
struct ReaderCall {
  std::string name;
  std::string command;  // what the source receives, and failCommand names
  std::function<std::optional<base::Error>(Reader&, const base::Context&)> run;
};

std::vector<ReaderCall> ReaderCalls() {
  const auto err = [](const auto& result) -> std::optional<base::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  return {
      {"ListCollections", "listCollections",
       [=](Reader& r, const base::Context& ctx) { return err(r.ListCollections(ctx)); }},
      {"EstimateCount", "count",
       [=](Reader& r, const base::Context& ctx) { return err(r.EstimateCount(ctx, "c")); }},
      {"ListIndexes", "listIndexes",
       [=](Reader& r, const base::Context& ctx) { return err(r.ListIndexes(ctx, "c")); }},
      {"PlanPartitions", "find",
       [=](Reader& r, const base::Context& ctx) { return err(r.PlanPartitions(ctx, "c", 2)); }},
      {"SampleIDBoundaries", "aggregate",
       [=](Reader& r, const base::Context& ctx) { return err(r.SampleIDBoundaries(ctx, "c", 3)); }},
      {"ReadRange", "find",
       [](Reader& r, const base::Context& ctx) -> std::optional<base::Error> {
         auto q = r.ReadRange(ctx, "c", "single", MongoID::Min(), MongoID::Max());
         const Drained d = Drain(*q);
         if (d.errors.empty()) return std::nullopt;
         return d.errors.back();
       }},
  };
}

TEST_F(ReaderTest, ABlockedCommandEndsAtItsDeadline) {
  constexpr auto kBudget = 1500ms;
  ASSERT_TRUE(server->Insert(kDB, "c", IntDocs(1, 20)));
  for (const ReaderCall& call : ReaderCalls()) {
    SCOPED_TRACE(call.name);
    std::optional<base::Error> failed;
    base::Duration took{};
    {
      const support::Stall stall(*server, call.command, 8s);
      auto bounded = base::WithTimeout(base::Background(), kBudget);
      const auto start = std::chrono::steady_clock::now();
      failed = call.run(*reader, bounded.ctx);
      took = std::chrono::steady_clock::now() - start;
    }
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(base::Is(*failed, base::ErrDeadlineExceeded)) << failed->Text();
    support::ExpectReturnedInBudget(call.name + " held 8 s", kBudget, took);
  }
}

TEST_F(ReaderTest, CommandsCarryTheirTimeLimit) {
  ASSERT_TRUE(server->Insert(kDB, "c", IntDocs(1, 20)));
  for (const ReaderCall& call : ReaderCalls()) {
    SCOPED_TRACE(call.name);
    server->ClearReceivedCommands();
    auto bounded = base::WithTimeout(base::Background(), 20s);
    const std::optional<base::Error> failed = call.run(*reader, bounded.ctx);
    ASSERT_FALSE(failed.has_value()) << failed->Text();
    const auto sent = server->ReceivedCommands(call.command);
    ASSERT_FALSE(sent.empty());
    for (const auto& cmd : sent) {
      const auto body =
          std::span(reinterpret_cast<const uint8_t*>(cmd.body.data()), cmd.body.size());
      auto limit = bson::Find(body, "maxTimeMS");
      ASSERT_TRUE(limit.has_value()) << cmd.Json();
      EXPECT_GT(bson_iter_as_int64(&*limit), 19000);
      EXPECT_LE(bson_iter_as_int64(&*limit), 20000);
    }
  }
}

TEST_F(ReaderTest, CancellingAStreamEndsItPromptly) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto q = reader->OpenChangeStream(ctx, bson::Raw());
  auto first = q->Recv(base::Background());  // the stream is open and waiting
  ASSERT_TRUE(first.has_value() && first->has_value());
  cancel();
  // Within one awaited getMore (1 s) the task notices and closes the queue;
  // 5 s leaves room for a slow machine.
  auto [wait, stop] = base::WithTimeout(base::Background(), 5s);
  for (;;) {
    auto item = q->Recv(wait);
    ASSERT_TRUE(item.has_value()) << "the stream did not end after cancellation";
    if (!item->has_value()) break;
  }
}

}  // namespace
}  // namespace ferrolt::mongodb
