// The handful of collection operations the checkpoint store is made of, as
// results instead of libmongoc's out-parameters. Each runs on the calling
// thread with the given collection handle and is bounded by the client's
// socket timeout.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bson/doc.h"
#include "bson/raw.h"

namespace ferrolt::checkpoint {

struct updateOutcome {
  int64_t matched = 0;
  int64_t upserted = 0;
};

// update-one with the given filter and update document (operators only).
base::Result<updateOutcome> updateOne(mongoc_collection_t* coll, const bson::Doc& filter,
                                      const bson::Doc& update, bool upsert);
[[nodiscard]] base::Status deleteOne(mongoc_collection_t* coll, const bson::Doc& filter);
[[nodiscard]] base::Status deleteMany(mongoc_collection_t* coll, const bson::Doc& filter);
// One unordered insert-many. On failure the error's mongo::ErrorInfo holds
// the reply with its writeErrors and writeConcernErrors.
[[nodiscard]] base::Status insertManyUnordered(mongoc_collection_t* coll,
                                               const std::vector<bson::Doc>& docs);
// Every matching document in the server's order (at most limit when it is
// positive), without sort or projection.
base::Result<std::vector<bson::Raw>> findAll(const base::Context& ctx, mongoc_collection_t* coll,
                                             const bson::Doc& filter, int64_t limit = 0);

}  // namespace ferrolt::checkpoint
