// A mixed workload on the source: several collections with different _id
// kinds (32- and 64-bit integers, fractional doubles, strings, ObjectIds,
// binaries, embedded documents, dates), nested documents and arrays, and a
// unique secondary index; and a client thread that inserts, updates,
// replaces and deletes documents all the while, driven by a fixed seed.
//
// Values of the unique field are tied to their document's _id and never
// reused, so a change replayed out of order across keys cannot collide on
// the index: what the crash tests look for is loss, not index contention.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devserver/server.h"

namespace ferrolt::reliability {

// The collections of the workload, and the index definitions (a JSON
// array for createIndexes) each gets.
struct WorkloadCollection {
  std::string name;
  std::string indexes;  // empty: no secondary index
};
const std::vector<WorkloadCollection>& WorkloadCollections();

// Creates the collections with docs_per_collection documents each (some
// fewer: the mixed one holds about a third) and their indexes.
void SeedWorkload(devserver::Server& source, const std::string& database, int docs_per_collection,
                  uint64_t seed);

// Writes to the source through its own client until stopped. Pause waits
// for the write in progress to finish, so that after it returns the source
// is quiet.
class SourceWriter {
 public:
  SourceWriter(std::string uri, std::string database, int docs_per_collection, uint64_t seed,
               std::chrono::milliseconds pause_between);
  ~SourceWriter();
  SourceWriter(const SourceWriter&) = delete;
  SourceWriter& operator=(const SourceWriter&) = delete;

  void Start();
  void Pause();
  void Resume();
  void Stop();

  // Operations the source accepted, by kind (insert, update, replace,
  // delete), and the ones it refused (which fail the test that checks it).
  std::map<std::string, int64_t> Counts() const;
  int64_t Refused() const { return refused_.load(); }
  std::string LastRefusal() const;

 private:
  void loop(std::stop_token stop);
  bool writeOne(void* client);

  const std::string uri_;
  const std::string database_;
  const std::chrono::milliseconds pause_between_;
  std::mt19937_64 rng_;
  // Per collection: the _ids that exist (canonical Extended JSON of the
  // value) and the next fresh number to build a new _id from.
  std::vector<std::vector<std::string>> live_;
  std::vector<int64_t> next_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool paused_ = false;
  bool busy_ = false;
  std::map<std::string, int64_t> counts_;
  std::string last_refusal_;
  std::atomic<int64_t> refused_{0};
  std::jthread thread_;
};

}  // namespace ferrolt::reliability
