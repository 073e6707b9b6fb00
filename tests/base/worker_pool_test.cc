#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ferrolt::base {
namespace {

using namespace std::chrono_literals;

// How long a test waits for what must happen at once before it calls it a
// hang.
constexpr auto kHang = 10s;

// Threads that arrive here wait until `count` of them have, or kHang
// passed; Arrive tells which.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : left_(count) {}
  bool Arrive() {
    std::unique_lock lk(mu_);
    if (--left_ == 0) cv_.notify_all();
    return cv_.wait_for(lk, kHang, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

// Holds the threads that Pass it until Open.
class Gate {
 public:
  void Pass() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lk, kHang, [&] { return open_; });
  }
  // True once n threads wait at the gate.
  bool AwaitWaiting(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kHang, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// The thread that ran each of n tasks.
class Record {
 public:
  explicit Record(size_t n) : threads_(n), runs_(n) {}
  void Ran(size_t i) {
    std::lock_guard lk(mu_);
    threads_.at(i) = std::this_thread::get_id();
    ++runs_.at(i);
  }
  std::vector<int> Runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }
  std::thread::id Thread(size_t i) {
    std::lock_guard lk(mu_);
    return threads_.at(i);
  }

 private:
  std::mutex mu_;
  std::vector<std::thread::id> threads_;
  std::vector<int> runs_;
};

// Runs fn on another thread; false when it has not returned within kHang
// (the thread is then left to finish before the future goes).
bool ReturnsInTime(std::future<void>& done) {
  return done.wait_for(kHang) == std::future_status::ready;
}

TEST(WorkerPool, EveryTaskRunsOnceWhateverThePoolAndTheCallers) {
  struct Case {
    size_t threads;
    int callers;
    size_t tasks;
  };
  const std::vector<Case> cases = {
      {0, 1, 5}, {1, 1, 0}, {1, 1, 1}, {1, 4, 7}, {4, 1, 100}, {4, 8, 33}, {16, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.threads << " threads, " << c.callers << " callers, " << c.tasks << " tasks");
    WorkerPool pool(c.threads);
    EXPECT_EQ(pool.Threads(), c.threads);
    std::vector<std::unique_ptr<Record>> records;
    for (int k = 0; k < c.callers; ++k) records.push_back(std::make_unique<Record>(c.tasks));
    {
      std::vector<std::jthread> callers;
      for (int k = 0; k < c.callers; ++k) {
        callers.emplace_back([&, k] {
          for (int round = 0; round < 20; ++round) {
            pool.Run(c.tasks, [&](size_t i) { records[k]->Ran(i); });
          }
        });
      }
    }
    for (auto& r : records) EXPECT_EQ(r->Runs(), std::vector<int>(c.tasks, 20));
  }
}

TEST(WorkerPool, TasksRunInParallelOnFreeWorkersAndTheCaller) {
  // Three workers and the caller: four tasks meet only if all run at once.
  WorkerPool pool(3);
  Rendezvous all(4);
  std::atomic<int> met{0};
  Record record(4);
  pool.Run(4, [&](size_t i) {
    record.Ran(i);
    if (all.Arrive()) met.fetch_add(1);
  });
  EXPECT_EQ(met.load(), 4);
  int on_caller = 0;
  for (size_t i = 0; i < 4; ++i) on_caller += record.Thread(i) == std::this_thread::get_id();
  EXPECT_EQ(on_caller, 1);
}

TEST(WorkerPool, ACallerNeverWaitsForABusyPool) {
  WorkerPool pool(1);
  Gate gate;
  // Another caller occupies the only worker, and itself.
  std::jthread busy([&] { pool.Run(2, [&](size_t) { gate.Pass(); }); });
  ASSERT_TRUE(gate.AwaitWaiting(2));

  Record record(3);
  std::thread::id caller;
  auto done = std::async(std::launch::async, [&] {
    caller = std::this_thread::get_id();
    pool.Run(3, [&](size_t i) { record.Ran(i); });
  });
  const bool returned = ReturnsInTime(done);
  gate.Open();
  ASSERT_TRUE(returned) << "a call waited for the busy worker";
  done.get();
  EXPECT_EQ(record.Runs(), std::vector<int>(3, 1));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(record.Thread(i), caller) << i;
}

TEST(WorkerPool, TasksMayRunTheirOwnCallsOnThePool) {
  WorkerPool pool(2);
  Record record(16);
  auto done = std::async(std::launch::async, [&] {
    pool.Run(4, [&](size_t outer) {
      pool.Run(4, [&](size_t inner) { record.Ran(outer * 4 + inner); });
    });
  });
  ASSERT_TRUE(ReturnsInTime(done)) << "calls from tasks deadlocked the pool";
  done.get();
  EXPECT_EQ(record.Runs(), std::vector<int>(16, 1));
}

TEST(WorkerPool, StopLeavesTheTasksNotTakenToTheirCaller) {
  WorkerPool pool(1);
  Gate gate;
  Record record(3);
  std::thread::id caller;
  // Task 0 holds the worker and task 2 the caller, so task 1 waits in the
  // queue when the pool stops.
  auto done = std::async(std::launch::async, [&] {
    caller = std::this_thread::get_id();
    pool.Run(3, [&](size_t i) {
      record.Ran(i);
      if (i != 1) gate.Pass();
    });
  });
  ASSERT_TRUE(gate.AwaitWaiting(2));
  pool.Stop();
  gate.Open();
  ASSERT_TRUE(ReturnsInTime(done));
  done.get();
  EXPECT_EQ(record.Runs(), std::vector<int>(3, 1));
  EXPECT_NE(record.Thread(0), caller);
  EXPECT_EQ(record.Thread(1), caller);
  EXPECT_EQ(record.Thread(2), caller);

  // Once stopped, every call runs on its caller.
  Record after(5);
  pool.Run(5, [&](size_t i) { after.Ran(i); });
  EXPECT_EQ(after.Runs(), std::vector<int>(5, 1));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(after.Thread(i), std::this_thread::get_id()) << i;
}

TEST(WorkerPool, AnExceptionIsRethrownToTheCallerAfterEveryTaskEnded) {
  struct Case {
    std::string name;
    bool worker_throws;  // task 1, on a worker
    bool caller_throws;  // task 2, on the caller
  };
  const std::vector<Case> cases = {
      {"from a worker", true, false},
      {"from the caller's own task", false, true},
      {"from both", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerPool pool(2);
    // The three tasks meet, so each has a thread of its own: the caller
    // takes the latest, the workers the others. Task 0 ends well after the
    // throws, and the caller must still wait for it.
    Rendezvous all(3);
    std::atomic<int> ended{0};
    std::string caught;
    try {
      pool.Run(3, [&](size_t i) {
        EXPECT_TRUE(all.Arrive());
        if (i == 0) std::this_thread::sleep_for(100ms);
        ended.fetch_add(1);
        if (i == 1 && c.worker_throws) throw std::runtime_error("worker");
        if (i == 2 && c.caller_throws) throw std::runtime_error("caller");
      });
    } catch (const std::runtime_error& e) {
      caught = e.what();
      EXPECT_EQ(ended.load(), 3);
    }
    if (c.worker_throws && c.caller_throws) {
      EXPECT_TRUE(caught == "worker" || caught == "caller") << caught;
    } else {
      EXPECT_EQ(caught, c.worker_throws ? "worker" : "caller");
    }
  }
}

}  // namespace
}  // namespace ferrolt::base
