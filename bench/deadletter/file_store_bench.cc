// Entries per second through FileStore::Record, each appended, synced to
// stable storage and closed. The files go to a fresh directory under
// FERROLT_BENCH_DIR (default: the working directory), so the figure is that
// file system's fsync rate.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "deadletter/file_store.h"

namespace ferrolt::deadletter {
namespace {

namespace fs = std::filesystem;

// Times Record on one file store that the threads of a run share. Thread 0 opens the store in a
// new directory before its loop, and afterwards removes the directory with its files. Open marks
// the run as skipped and returns null when it fails.
struct Bench {
  fs::path dir;
  std::unique_ptr<FileStore> store;
};

Bench* shared = nullptr;

Bench* Open(benchmark::State& state) {
  const char* base = std::getenv("FERROLT_BENCH_DIR");
  std::string tmpl = (fs::path(base != nullptr ? base : ".") / "ferrolt_dlq_bench_XXXXXX").string();
  // mkdtemp replaces the six X's in place, so from here on tmpl holds the real directory name that
  // the store and Close use.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("cannot create the bench directory");
    return nullptr;
  }
  auto store = NewFile(config::DeadLetterConfig{"file", tmpl});
  if (!store) {
    state.SkipWithError(store.error().Text().c_str());
    return nullptr;
  }
  return new Bench{tmpl, std::move(*store)};
}

void Close(Bench* b) {
  if (b == nullptr) return;
  fs::remove_all(b->dir);
  delete b;
}

// The body is doc_bytes filler bytes, not a well-formed document; with 0 it is empty, which leaves
// the cost of the fixed fields.
Entry Sample(size_t doc_bytes) {
  Entry e;
  e.RunID = "bench-run";
  e.Phase = checkpoint::Phase::Snapshotting;
  e.Collection = "users";
  e.Key = R"({"_id": {"$oid": "65a1f0c2e4b0a1b2c3d4e5f6"}})";
  e.BSON = bson::Raw(std::vector<uint8_t>(doc_bytes, 0x41));
  e.Error = "write failed after 5 attempts: E11000 duplicate key error";
  e.Attempts = 5;
  return e;
}

void BM_Record(benchmark::State& state) {
  if (state.thread_index() == 0) shared = Open(state);
  const Entry sample = Sample(static_cast<size_t>(state.range(0)));
  const base::Context ctx = base::Background();
  for (auto _ : state) {
    if (shared == nullptr) break;
    Entry e = sample;
    if (auto s = shared->store->Record(ctx, e); !s) {
      state.SkipWithError(s.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the body alone: at 512 an entry adds 512 bytes, whatever its key and error text take
  // up.
  state.SetBytesProcessed(state.iterations() * state.range(0));
  if (state.thread_index() == 0) {
    Close(shared);
    shared = nullptr;
  }
}
BENCHMARK(BM_Record)->Arg(0)->Arg(512)->Arg(16 * 1024)->UseRealTime();
BENCHMARK(BM_Record)->Arg(512)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace ferrolt::deadletter

BENCHMARK_MAIN();
