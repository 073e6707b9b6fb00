// The stream watermark's cost per change: blocks of changes are received in
// order, then finished shard by shard (16 writers each finishing its own
// changes in order, the shards interleaved), as the stream's writers do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bson/raw.h"
#include "migrate/watermark.h"

namespace ferrolt::migrate {
namespace {

constexpr int64_t kBlock = 1024;
constexpr int64_t kShards = 16;

void BM_WatermarkPerChange(benchmark::State& state) {
  watermark wm;
  const bson::Raw token = bson::Raw::FromString(std::string(60, 't'));
  const base::Time wall = base::Time::Unix(1'700'000'000);
  // The order in which one block's changes finish: shard 0's, then shard 1's, ...
  std::vector<int64_t> order;
  for (int64_t shard = 0; shard < kShards; ++shard) {
    for (int64_t i = shard; i < kBlock; i += kShards) order.push_back(i);
  }
  int64_t base = 0;
  for (auto _ : state) {
    for (int64_t i = 1; i <= kBlock; ++i) wm.received(base + i, wall);
    for (int64_t i : order) wm.markApplied(base + i + 1, token);
    base += kBlock;
    benchmark::DoNotOptimize(wm.current().first);
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_WatermarkPerChange);

}  // namespace
}  // namespace ferrolt::migrate

BENCHMARK_MAIN();
