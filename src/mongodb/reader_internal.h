// What a Reader's operations and tasks share. Internal to the package.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "mongo/handles.h"
#include "mongo/pool.h"
#include "mongodb/reader.h"

namespace ferrolt::mongodb {

// Held by the Reader and by every running task; the pool closes when the
// last holder lets go, so Close never pulls it from under a running read.
struct Reader::Shared {
  std::unique_ptr<mongo::Pool> pool;
  std::string database;
  int32_t batch_size = 1000;
};

// A leased client with a handle on one collection or on the database. The
// members go in reverse order: the handle, then the client back to the
// pool, then (perhaps the last) hold on the pool itself.
struct CollectionLease {
  std::shared_ptr<Reader::Shared> shared;
  mongo::Client client;
  mongo::Collection coll;
};
struct DatabaseLease {
  std::shared_ptr<Reader::Shared> shared;
  mongo::Client client;
  mongo::Database db;
};

// Both fail at once when ctx has ended, before anything is sent; the
// leased client's calls are bounded by ctx (mongo::Pool::Pop).
base::Result<CollectionLease> LeaseCollection(const base::Context& ctx,
                                              std::shared_ptr<Reader::Shared> shared,
                                              std::string_view collection);
base::Result<DatabaseLease> LeaseDatabase(const base::Context& ctx,
                                          std::shared_ptr<Reader::Shared> shared);

}  // namespace ferrolt::mongodb
