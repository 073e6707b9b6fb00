// How fast instruments are obtained from Prom: every lookup takes the
// emitter's lock, so callers that ask per event pay this each time.
#include <benchmark/benchmark.h>

#include <memory>

#include "log/logger.h"
#include "metrics/prom.h"

namespace ferrolt::metrics {
namespace {

// One emitter for the whole program, as in the tool.
Prom& Shared() {
  static const auto prom =
      NewProm(log::Logger(std::make_shared<log::MemorySink>(), log::Level::Error));
  return *prom;
}

void BM_PromCounterLookup(benchmark::State& state) {
  for (auto _ : state) {
    auto c = Shared().Counter("ferrolt_snapshot_docs_total", {{"collection", "users"}});
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PromCounterLookup)->Threads(1)->Threads(8)->UseRealTime();

void BM_PromCounterLookupTwoTags(benchmark::State& state) {
  for (auto _ : state) {
    auto c = Shared().Counter("ferrolt_dlq_total", {{"phase", "streaming"}, {"op", "upsert"}});
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PromCounterLookupTwoTags)->Threads(1)->Threads(8)->UseRealTime();

void BM_PromHistogramLookup(benchmark::State& state) {
  for (auto _ : state) {
    auto h = Shared().Histogram("ferrolt_flush_seconds");
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PromHistogramLookup)->Threads(1)->UseRealTime();

// For comparison: updating an instrument obtained once.
void BM_PromCounterInc(benchmark::State& state) {
  auto c = Shared().Counter("ferrolt_snapshot_docs_total", {{"collection", "users"}});
  for (auto _ : state) c->Inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PromCounterInc)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace ferrolt::metrics

BENCHMARK_MAIN();
