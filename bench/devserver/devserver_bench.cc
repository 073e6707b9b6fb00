// Throughput of the dev server against a bare libmongoc client, on the
// shapes ferrolt's own benchmarks lean on: unordered inserts of 1000
// documents of about 1 KiB, and a full-collection find. Reported as
// documents per second (items_per_second).
//
// Client and server share one process and its allocator. On this kind of
// virtual machine a page fault costs tens of microseconds, so figures move
// with what the allocator hands back to the kernel; for stable numbers run
// each benchmark in its own process (--benchmark_filter=Insert, =Find) with
// --benchmark_min_time=5.
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <vector>

#include "devserver/server.h"
#include "log/logger.h"

// libbson's bson_t is over-aligned; pointers to it in templates are fine.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace {

using ferrolt::devserver::Server;

struct Fixture {
  std::unique_ptr<Server> server;
  mongoc_client_t* client = nullptr;
  mongoc_collection_t* coll = nullptr;

  explicit Fixture(benchmark::State& state, const char* name) {
    ferrolt::devserver::Options o;
    o.logger = ferrolt::log::Logger(ferrolt::log::StderrSink(), ferrolt::log::Level::Warn);
    o.oplog_size = 10000;
    auto s = Server::Start(o);
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    server = std::move(*s);
    client = mongoc_client_new(server->DirectURI().c_str());
    coll = mongoc_client_get_collection(client, "bench", name);
  }
  ~Fixture() {
    if (coll != nullptr) mongoc_collection_destroy(coll);
    if (client != nullptr) mongoc_client_destroy(client);
  }
};

bson_t* MakeDoc(int64_t id, const std::string& pad) {
  bson_t* d = bson_new();
  BSON_APPEND_INT64(d, "_id", id);
  BSON_APPEND_UTF8(d, "name", "benchmark document");
  BSON_APPEND_INT32(d, "n", static_cast<int32_t>(id % 1000));
  BSON_APPEND_UTF8(d, "pad", pad.c_str());
  return d;
}

const std::string& Pad() {
  static const std::string pad(960, 'x');  // about 1 KiB per document
  return pad;
}

void BM_UnorderedInsert1000(benchmark::State& state) {
  Fixture f(state, "insert");
  if (f.client == nullptr) return;
  constexpr int kBatch = 1000;
  bson_t* opts = BCON_NEW("ordered", BCON_BOOL(false));
  int64_t next = 0;
  int64_t batches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (++batches % 200 == 0) {
      // Keep memory flat over long runs.
      bson_error_t err;
      mongoc_collection_drop(f.coll, &err);
    }
    std::vector<bson_t*> docs;
    docs.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) docs.push_back(MakeDoc(next++, Pad()));
    state.ResumeTiming();
    bson_error_t err;
    bool ok = mongoc_collection_insert_many(f.coll, const_cast<const bson_t**>(docs.data()),
                                            docs.size(), opts, nullptr, &err);
    state.PauseTiming();
    for (bson_t* d : docs) bson_destroy(d);
    if (!ok) state.SkipWithError(err.message);
    state.ResumeTiming();
  }
  bson_destroy(opts);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_UnorderedInsert1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullCollectionFind(benchmark::State& state) {
  Fixture f(state, "find");
  if (f.client == nullptr) return;
  const int64_t n = state.range(0);
  std::vector<std::string> docs;
  for (int64_t i = 0; i < n; ++i) {
    bson_t* d = MakeDoc(i, Pad());
    docs.emplace_back(reinterpret_cast<const char*>(bson_get_data(d)), d->len);
    bson_destroy(d);
  }
  if (auto st = f.server->Insert("bench", "find", docs); !st) {
    state.SkipWithError(st.error().Text().c_str());
    return;
  }
  bson_t filter = BSON_INITIALIZER;
  for (auto _ : state) {
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(f.coll, &filter, nullptr, nullptr);
    const bson_t* doc;
    int64_t seen = 0;
    while (mongoc_cursor_next(cur, &doc)) ++seen;
    bson_error_t err;
    if (mongoc_cursor_error(cur, &err)) state.SkipWithError(err.message);
    if (seen != n) state.SkipWithError("short read");
    mongoc_cursor_destroy(cur);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FullCollectionFind)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  mongoc_init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  mongoc_cleanup();
  return 0;
}
