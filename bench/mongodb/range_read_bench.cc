// Streaming a large collection through ReadRange against a bare libmongoc
// cursor loop on the same in-process dev server: the reader's queue, its
// task and the hand-over between threads must cost little next to the wire.
// BM_ReadRangeVsBare runs both back to back in every iteration and reports
// their ratio, which the drift of a shared machine distorts least.
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "bson/doc.h"
#include "devserver/server.h"
#include "log/logger.h"
#include "mongo/init.h"
#include "mongodb/reader.h"

namespace ferrolt::mongodb {
namespace {

constexpr char kDB[] = "bench";
constexpr char kColl[] = "docs";
constexpr int kDocs = 1'000'000;
constexpr int kBatch = 1000;

// One server and one data set for every benchmark of the run.
devserver::Server& Server() {
  static std::unique_ptr<devserver::Server> server = [] {
    devserver::Options o;
    o.logger = log::Logger(std::make_shared<log::MemorySink>(), log::Level::Error);
    o.oplog_size = 1000;
    auto s = devserver::Server::Start(std::move(o));
    if (!s) std::abort();
    const std::string pad(1000, 'x');  // with _id and n, about 1 KiB a document
    std::vector<std::string> batch;
    for (int i = 0; i < kDocs; ++i) {
      bson::Doc d;
      BSON_APPEND_INT32(d.get(), "_id", i);
      BSON_APPEND_INT32(d.get(), "n", i);
      BSON_APPEND_UTF8(d.get(), "pad", pad.c_str());
      batch.emplace_back(bson::Raw::Copy(d.bytes()).AsStringView());
      if (batch.size() == 10'000) {
        if (!(*s)->Insert(kDB, kColl, batch)) std::abort();
        batch.clear();
      }
    }
    if (!batch.empty() && !(*s)->Insert(kDB, kColl, batch)) std::abort();
    return std::move(*s);
  }();
  return *server;
}

// One pass of a bare libmongoc cursor over the whole collection: the most a
// reader of this server can do. Returns the documents seen.
int64_t BareCursorPass(mongoc_client_pool_t* pool) {
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, kDB, kColl);
  bson::Doc filter;
  bson::Doc opts;
  BSON_APPEND_INT32(opts.get(), "batchSize", kBatch);
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr);
  const bson_t* doc = nullptr;
  int64_t n = 0;
  while (mongoc_cursor_next(cursor, &doc)) ++n;
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(coll);
  mongoc_client_pool_push(pool, client);
  return n;
}

// One pass of ReadRange over the whole collection, the consumer touching
// every document. Returns the documents seen, or -1 on a failed read.
int64_t ReadRangePass(Reader& reader) {
  auto q = reader.ReadRange(base::Background(), kColl, "single", mongoid::MongoID::Min(),
                            mongoid::MongoID::Max());
  int64_t n = 0;
  for (;;) {
    auto item = q->Recv(base::Background());
    if (!item) return -1;
    if (!item->has_value()) return n;
    if ((*item)->Err) return -1;
    benchmark::DoNotOptimize((*item)->Doc->BSON.data());
    ++n;
  }
}

struct Pool {
  Pool() {
    mongo::Init();
    uri = mongoc_uri_new(Server().ReplicaSetURI().c_str());
    pool = mongoc_client_pool_new(uri);
  }
  ~Pool() {
    mongoc_client_pool_destroy(pool);
    mongoc_uri_destroy(uri);
  }
  mongoc_uri_t* uri;
  mongoc_client_pool_t* pool;
};

void BM_BareCursorLoop(benchmark::State& state) {
  Pool p;
  int64_t total = 0;
  for (auto _ : state) {
    const int64_t n = BareCursorPass(p.pool);
    if (n != kDocs) state.SkipWithError("bare loop saw the wrong number of documents");
    total += n;
  }
  state.SetItemsProcessed(total);
}

void BM_ReadRange(benchmark::State& state) {
  auto reader = Reader::New(base::Background(), Options{Server().ReplicaSetURI(), kDB, kBatch});
  if (!reader) {
    state.SkipWithError("reader did not connect");
    return;
  }
  int64_t total = 0;
  for (auto _ : state) {
    const int64_t n = ReadRangePass(**reader);
    if (n != kDocs) state.SkipWithError("range read saw the wrong number of documents");
    total += n;
  }
  state.SetItemsProcessed(total);
  base::IgnoreError((*reader)->Close(base::Background()), "benchmark teardown");
}

// Both loops back to back in every iteration, so that the drift of a shared
// virtual machine hits both alike; "ratio" is ReadRange's documents/s over
// the bare loop's, summed over the iterations.
void BM_ReadRangeVsBare(benchmark::State& state) {
  Pool p;
  auto reader = Reader::New(base::Background(), Options{Server().ReplicaSetURI(), kDB, kBatch});
  if (!reader) {
    state.SkipWithError("reader did not connect");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration bare{};
  Clock::duration ranged{};
  bool bare_first = true;
  for (auto _ : state) {
    // Each goes first every other time, so neither gains from following the other.
    const auto timed = [](auto pass, int64_t& n) {
      const auto start = Clock::now();
      n = pass();
      return Clock::now() - start;
    };
    int64_t b = 0;
    int64_t r = 0;
    const auto bare_pass = [&] { return BareCursorPass(p.pool); };
    const auto range_pass = [&] { return ReadRangePass(**reader); };
    if (bare_first) {
      bare += timed(bare_pass, b);
      ranged += timed(range_pass, r);
    } else {
      ranged += timed(range_pass, r);
      bare += timed(bare_pass, b);
    }
    bare_first = !bare_first;
    if (b != kDocs || r != kDocs) state.SkipWithError("a pass saw the wrong number of documents");
  }
  const double iters = static_cast<double>(state.iterations());
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["bare_docs_per_s"] = iters * kDocs / secs(bare);
  state.counters["readrange_docs_per_s"] = iters * kDocs / secs(ranged);
  state.counters["ratio"] = secs(bare) / secs(ranged);
  base::IgnoreError((*reader)->Close(base::Background()), "benchmark teardown");
}

BENCHMARK(BM_BareCursorLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadRange)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadRangeVsBare)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
}  // namespace ferrolt::mongodb

BENCHMARK_MAIN();
