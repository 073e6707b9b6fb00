// Records per second into the checkpoint writer from 8 threads while its
// flush loop keeps writing to a store. The argument is the store's latency
// per call in microseconds: records only touch memory, so their rate should
// not fall when the store gets slow.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "checkpoint/writer.h"
#include "log/logger.h"

namespace ferrolt::checkpoint {
namespace {

// Measures how many RecordRange and RecordStreamToken calls a checkpoint writer takes per second.
// Thread 0 builds a Bench, which ties a SlowStore to a writer, and publishes it through the global
// pointer before its timed loop. The library holds the threads together at the loop's start and
// end, so the others find the pointer set, and thread 0 can tear the Bench down in Finish. Threads
// other than 0 must therefore use the pointer only inside the loop.
constexpr int kRangesPerThread = 16;
constexpr int kMaxThreads = 8;

// A store whose every call takes a fixed time, like a database round trip.
class SlowStore final : public RunWriter {
 public:
  explicit SlowStore(std::chrono::microseconds latency) : latency_(latency) {}

  base::Status MarkFailed(const base::Context&, std::string_view, std::string_view) override {
    return Call();
  }
  base::Status PlanSnapshot(const base::Context&, std::string_view,
                            const SnapshotProgress&) override {
    return Call();
  }
  base::Status SetPhase(const base::Context&, std::string_view, checkpoint::Phase) override {
    return Call();
  }
  base::Status SetT0Token(const base::Context&, std::string_view, const bson::Raw&) override {
    return Call();
  }
  base::Status UpdateSnapshotRange(const base::Context&, std::string_view, std::string_view,
                                   const RangeStatus&) override {
    return Call();
  }
  base::Status UpdateStreamToken(const base::Context&, std::string_view,
                                 const bson::Raw&) override {
    return Call();
  }
  base::Status UpsertSnapshotProgress(const base::Context&, std::string_view,
                                      const SnapshotProgress&) override {
    return Call();
  }

  int64_t Calls() const { return calls_.load(); }

 private:
  // Counts after the sleep, so Calls reports finished calls only.
  base::Status Call() {
    if (latency_.count() > 0) std::this_thread::sleep_for(latency_);
    calls_.fetch_add(1);
    return base::OkStatus();
  }

  std::chrono::microseconds latency_;
  std::atomic<int64_t> calls_{0};
};

struct Bench {
  explicit Bench(std::chrono::microseconds latency) : store(latency) {
    State state;
    state.RunID = "bench-run";
    state.Phase = Phase::Snapshotting;
    SnapshotProgress plan;
    plan.Collection = "users";
    // Plans 16 * 8 = 128 ranges, indexes 0 to 127, so the highest index BM_RecordRange forms, 7 *
    // 16 + 15 = 127 on thread 7, is in the plan.
    for (int64_t i = 0; i < kRangesPerThread * kMaxThreads; ++i) {
      RangeStatus r;
      r.Index = i;
      plan.Ranges.push_back(r);
    }
    state.Snapshot.emplace(plan.Collection, plan);
    writer =
        New(store, std::chrono::milliseconds(5),
            log::Logger(std::make_shared<log::MemorySink>(), log::Level::Error), nullptr, state);
  }
  // Declared before writer, so it is destroyed after the writer that was built on it.
  SlowStore store;
  std::unique_ptr<Checkpoint> writer;
  std::atomic<int64_t> seq{0};
};

Bench* shared = nullptr;

// Reads the call count before Stop, so store calls made while stopping are left out. Only thread 0
// sets the counter, as the library adds counters up over the threads.
void Finish(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  state.counters["store_calls"] = static_cast<double>(shared->store.Calls());
  base::IgnoreError(shared->writer->Stop(base::Background()), "a store that never fails");
  delete shared;
  shared = nullptr;
}

void BM_RecordRange(benchmark::State& state) {
  if (state.thread_index() == 0) shared = new Bench(std::chrono::microseconds(state.range(0)));
  RangeStatus r;
  r.State = RangeState::Inflight;
  int64_t i = 0;
  for (auto _ : state) {
    // Gives each thread 16 indexes of its own: thread 3 at i = 17 records range 3 * 16 + 1 = 49,
    // which no other thread touches.
    r.Index = state.thread_index() * kRangesPerThread + (i % kRangesPerThread);
    r.Copied = ++i;
    shared->writer->RecordRange("users", r);
  }
  state.SetItemsProcessed(state.iterations());
  Finish(state);
}
BENCHMARK(BM_RecordRange)->Arg(0)->Arg(1000)->Threads(1)->Threads(kMaxThreads)->UseRealTime();

void BM_RecordStreamToken(benchmark::State& state) {
  if (state.thread_index() == 0) shared = new Bench(std::chrono::microseconds(state.range(0)));
  // Resume tokens are about this size ({_data: "<hex>"}).
  const bson::Raw token = bson::Raw::FromString(std::string(120, 'x'));
  // fetch_add returns the old value, so the numbers start at 1 and no two threads share one,
  // though they may reach the writer out of order.
  for (auto _ : state) shared->writer->RecordStreamToken(shared->seq.fetch_add(1) + 1, token);
  state.SetItemsProcessed(state.iterations());
  Finish(state);
}
BENCHMARK(BM_RecordStreamToken)->Arg(0)->Arg(1000)->Threads(1)->Threads(kMaxThreads)->UseRealTime();

}  // namespace
}  // namespace ferrolt::checkpoint

BENCHMARK_MAIN();
