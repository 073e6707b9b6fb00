// Streaming a large collection through ReadRange against a bare libmongoc
// cursor loop on the same in-process dev server: the reader's queue, copies
// and task must cost little next to the wire.
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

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

void BM_BareCursorLoop(benchmark::State& state) {
  mongo::Init();
  mongoc_uri_t* uri = mongoc_uri_new(Server().ReplicaSetURI().c_str());
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  int64_t total = 0;
  for (auto _ : state) {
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
    if (n != kDocs) state.SkipWithError("bare loop saw the wrong number of documents");
    total += n;
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(pool, client);
  }
  state.SetItemsProcessed(total);
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(uri);
}

void BM_ReadRange(benchmark::State& state) {
  auto reader = Reader::New(base::Background(), Options{Server().ReplicaSetURI(), kDB, kBatch});
  if (!reader) {
    state.SkipWithError("reader did not connect");
    return;
  }
  int64_t total = 0;
  for (auto _ : state) {
    auto q = (*reader)->ReadRange(base::Background(), kColl, "single", mongoid::MongoID::Min(),
                                  mongoid::MongoID::Max());
    int64_t n = 0;
    for (;;) {
      auto item = q->Recv(base::Background());
      if (!item || !item->has_value()) break;
      if ((*item)->Err) {
        state.SkipWithError("range read failed");
        break;
      }
      benchmark::DoNotOptimize((*item)->Doc->BSON.data());
      ++n;
    }
    if (n != kDocs) state.SkipWithError("range read saw the wrong number of documents");
    total += n;
  }
  state.SetItemsProcessed(total);
  base::IgnoreError((*reader)->Close(base::Background()), "benchmark teardown");
}

// Alternating the two in one run keeps machine noise from favouring either.
BENCHMARK(BM_BareCursorLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadRange)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BareCursorLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadRange)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace ferrolt::mongodb

BENCHMARK_MAIN();
