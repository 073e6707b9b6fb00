// Throughput of the destination writer against the dev server standing in
// for the proxy (SASL PLAIN on): 100,000 documents of about 1 KiB per
// iteration, written in batches of 1000 through BulkUpsert (bulk
// concurrency 16) and BulkInsert, next to a bare libmongoc loop of
// unordered insert-many calls of the same bytes on the same server.
// Reported as documents per second (items_per_second, wall-clock time: the
// work runs on the writer's chunk threads and the server's threads).
//
// BM_StreamUpsertDelete is the shape of the change replay's hot path: 4
// callers at once (the stream's writer tasks), each on its own keys, each
// sending many small calls: a BulkUpsert of 200 documents, then a
// BulkDelete of the same 200 keys (4 chunks of 50 per call under bulk
// concurrency 16). Reported as changes (upserts plus deletes) per second.
//
// Server and clients share the process and its cores, so the figures are
// for comparing the three paths in one run, not absolute. The collection
// is dropped (outside the timing) before each iteration.
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bson/doc.h"
#include "bson/element.h"
#include "config/config.h"
#include "devserver/server.h"
#include "log/logger.h"
#include "mongo/init.h"
#include "tolmen/document.h"
#include "tolmen/writer.h"

namespace {

using namespace ferrolt;

constexpr int kDocuments = 100000;
constexpr size_t kBatch = 1000;
constexpr int64_t kBulkConcurrency = 16;
constexpr char kDatabase[] = "bench";
constexpr char kCollection[] = "writer";
constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-secret";

std::vector<tolmen::Document> makeDocuments() {
  const std::string pad(960, 'x');
  std::vector<tolmen::Document> docs;
  docs.reserve(kDocuments);
  for (int64_t i = 0; i < kDocuments; ++i) {
    bson::Doc d;
    BSON_APPEND_INT64(d.get(), "_id", i);
    BSON_APPEND_UTF8(d.get(), "name", "benchmark document");
    BSON_APPEND_INT32(d.get(), "n", static_cast<int32_t>(i % 1000));
    BSON_APPEND_UTF8(d.get(), "pad", pad.c_str());
    auto id = bson::Find(d.bytes(), "_id");
    docs.push_back(
        tolmen::Document{mongoid::DocID::FromElement(*id), kDatabase, kCollection, d.ToRaw()});
  }
  return docs;
}

// One server, the documents and a bare client pool, shared by every
// benchmark of the process.
struct Shared {
  std::unique_ptr<devserver::Server> server;
  std::vector<tolmen::Document> docs;
  mongoc_client_pool_t* pool = nullptr;
  std::string error;

  Shared() {
    log::SetDefault(log::Logger(log::StderrSink(), log::Level::Warn));
    devserver::Options o;
    o.logger = log::Logger(log::StderrSink(), log::Level::Warn);
    o.user = kUser;
    o.password = kPassword;
    o.oplog_size = 1000;
    auto s = devserver::Server::Start(o);
    if (!s) {
      error = s.error().Text();
      return;
    }
    server = std::move(*s);
    docs = makeDocuments();
    mongo::Init();
    mongoc_uri_t* uri = mongoc_uri_new(server->DirectURI().c_str());
    pool = mongoc_client_pool_new(uri);
    mongoc_uri_destroy(uri);
  }
  ~Shared() {
    if (pool != nullptr) mongoc_client_pool_destroy(pool);
  }

  void dropCollection() {
    mongoc_client_t* c = mongoc_client_pool_pop(pool);
    mongoc_collection_t* coll = mongoc_client_get_collection(c, kDatabase, kCollection);
    bson_error_t err{};
    if (!mongoc_collection_drop(coll, &err)) {
      // The first drop finds nothing to drop.
    }
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(pool, c);
  }
};

Shared& shared() {
  static Shared s;
  return s;
}

std::unique_ptr<tolmen::Writer> newWriter(benchmark::State& state) {
  config::DestinationConfig cfg;
  cfg.URI = shared().server->URIWithoutCredentials(false);
  cfg.Username = kUser;
  cfg.Password = kPassword;
  cfg.Database = kDatabase;
  cfg.BulkConcurrency = kBulkConcurrency;
  auto writer = tolmen::Writer::New(base::Background(), cfg);
  if (!writer) {
    state.SkipWithError(writer.error().Text().c_str());
    return nullptr;
  }
  return std::move(*writer);
}

template <class Call>
void runWriter(benchmark::State& state, Call call) {
  Shared& s = shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto writer = newWriter(state);
  if (!writer) return;
  const std::span<const tolmen::Document> all(s.docs);
  for (auto _ : state) {
    state.PauseTiming();
    s.dropCollection();
    state.ResumeTiming();
    std::string failure;
    for (size_t start = 0; start < all.size() && failure.empty(); start += kBatch) {
      auto results = call(*writer, all.subspan(start, std::min(kBatch, all.size() - start)));
      for (const tolmen::WriteResult& r : results.value()) {
        if (r.Err) failure = r.Err->Text();
      }
    }
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
  if (!writer->Close(base::Background())) state.SkipWithError("close failed");
}

void BM_BulkUpsert(benchmark::State& state) {
  runWriter(state, [](tolmen::Writer& w, std::span<const tolmen::Document> batch) {
    return w.BulkUpsert(base::Background(), batch);
  });
}

void BM_BulkInsert(benchmark::State& state) {
  runWriter(state, [](tolmen::Writer& w, std::span<const tolmen::Document> batch) {
    return w.BulkInsert(base::Background(), batch);
  });
}

// What the writer's insert path is measured against: the same bytes, one
// client, unordered insert-many calls of 1000 in a loop.
void BM_BareInsertMany(benchmark::State& state) {
  Shared& s = shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  std::deque<bson::Borrowed> views;
  for (const tolmen::Document& d : s.docs) views.emplace_back(d.BSON.bytes());
  auto ptrs = std::make_unique<const bson_t*[]>(views.size());
  for (size_t i = 0; i < views.size(); ++i) ptrs[i] = views[i].get();
  bson_t* opts = BCON_NEW("ordered", BCON_BOOL(false), "validate", BCON_BOOL(false));
  mongoc_client_t* client = mongoc_client_pool_pop(s.pool);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, kDatabase, kCollection);
  for (auto _ : state) {
    state.PauseTiming();
    s.dropCollection();
    state.ResumeTiming();
    for (size_t start = 0; start < views.size(); start += kBatch) {
      bson_error_t err{};
      if (!mongoc_collection_insert_many(coll, ptrs.get() + start,
                                         std::min(kBatch, views.size() - start), opts, nullptr,
                                         &err)) {
        state.SkipWithError(err.message);
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
  mongoc_collection_destroy(coll);
  mongoc_client_pool_push(s.pool, client);
  bson_destroy(opts);
}

constexpr int kStreamCallers = 4;
constexpr size_t kStreamBatch = 200;
constexpr size_t kStreamDocsPerCaller = 5000;

void BM_StreamUpsertDelete(benchmark::State& state) {
  Shared& s = shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto writer = newWriter(state);
  if (!writer) return;
  std::mutex mu;
  std::string failure;  // guarded by mu
  auto note = [&](const base::Result<std::vector<tolmen::WriteResult>>& results) {
    for (const tolmen::WriteResult& r : results.value()) {
      if (!r.Err) continue;
      std::lock_guard lk(mu);
      failure = r.Err->Text();
      return false;
    }
    return true;
  };
  // Each caller owns one slice of the documents, as each writer task owns
  // the keys routed to it.
  auto caller = [&](std::span<const tolmen::Document> mine) {
    std::vector<mongoid::DocID> keys;
    for (size_t start = 0; start < mine.size(); start += kStreamBatch) {
      const auto batch = mine.subspan(start, std::min(kStreamBatch, mine.size() - start));
      if (!note(writer->BulkUpsert(base::Background(), batch))) return;
      keys.clear();
      for (const tolmen::Document& d : batch) keys.push_back(d.Key);
      if (!note(writer->BulkDelete(base::Background(), kDatabase, kCollection, keys))) return;
    }
  };
  const std::span<const tolmen::Document> all(s.docs);
  for (auto _ : state) {
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < kStreamCallers; ++i) {
        callers.emplace_back(caller, all.subspan(i * kStreamDocsPerCaller, kStreamDocsPerCaller));
      }
    }
    std::lock_guard lk(mu);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kStreamCallers * kStreamDocsPerCaller * 2);
  if (!writer->Close(base::Background())) state.SkipWithError("close failed");
}

BENCHMARK(BM_BulkUpsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BulkInsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareInsertMany)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamUpsertDelete)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
