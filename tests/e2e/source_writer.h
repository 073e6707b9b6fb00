// A client of the source database that keeps writing on its own thread while
// a test runs ferrolt: inserts, updates, replaces and deletes of integer _ids
// over a few collections. The choices come from a seeded generator, so every
// run of a test makes the same sequence of writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ferrolt::e2e {

class SourceWriter {
 public:
  // Writes to database.collections, _ids 0 to keys-1. The _ids already
  // present in the source are read at the first Start.
  SourceWriter(std::string uri, std::string database, std::vector<std::string> collections,
               int keys, uint32_t seed);
  ~SourceWriter();
  SourceWriter(const SourceWriter&) = delete;
  SourceWriter& operator=(const SourceWriter&) = delete;

  // Starts writing (again, after Stop) at per_second writes a second at
  // most. A steady rate keeps a test the same in fast and slow builds: an
  // unpaced writer in an optimised build rolls the dev server's oplog past
  // a run's position within a minute.
  void Start(int per_second = 200);
  // Stops, waits for the write in progress, and returns the writes made so
  // far by kind ("insert", "update", "replace", "delete"). A write the source
  // refused fails the test.
  std::map<std::string, int> Stop();

 private:
  void loop(std::stop_token stop, int per_second);

  const std::string uri_;
  const std::string database_;
  const std::vector<std::string> collections_;
  const int keys_;
  std::mt19937 rng_;  // used only by the writing thread, or while none runs
  bool loaded_ = false;
  std::map<std::string, std::set<int>> present_;  // as rng_
  std::map<std::string, int> done_;               // as rng_
  std::mutex err_mu_;
  std::string err_;  // guarded by err_mu_; the first refused write
  int64_t version_ = 0;
  std::jthread thread_;
};

}  // namespace ferrolt::e2e
