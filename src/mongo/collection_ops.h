// The collection operations the destination writer and the checkpoint store
// are built from, in one place so that their bounds are too: each runs under
// its context, sends maxTimeMS from the context's remaining time and is
// given up by its connection a little after the deadline (call_bound.h).
// Failures are libmongoc's errors (mongo::ErrorInfo), turned into the
// context's error when the context caused them (CallError).
//
// Thread-safety: as the Client they run on (one thread at a time).
#pragma once

#include <mongoc/mongoc.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bson/raw.h"
#include "mongo/pool.h"

namespace ferrolt::mongo {

struct Namespace {
  std::string_view database;
  std::string_view collection;
};

struct UpdateOutcome {
  int64_t matched = 0;
  int64_t upserted = 0;
};

// update-one with a filter and an update of operators.
base::Result<UpdateOutcome> UpdateOne(const base::Context& ctx, Client& client, Namespace ns,
                                      const bson_t* filter, const bson_t* update, bool upsert);
// update-many with a filter and an update of operators; how many matched.
base::Result<int64_t> UpdateMany(const base::Context& ctx, Client& client, Namespace ns,
                                 const bson_t* filter, const bson_t* update);
// One upsert-one statement: a filter and an update of operators.
struct Upsert {
  const bson_t* filter;
  const bson_t* update;
};
// The statements as unordered update commands of at most kUpsertsPerCommand
// each; the outcome of each statement, in order: its write error, or the
// error of the command that carried it. Fails as a whole only when ctx ends
// before everything was sent.
inline constexpr size_t kUpsertsPerCommand = 1000;
base::Result<std::vector<base::Status>> UpsertManyUnordered(const base::Context& ctx,
                                                            Client& client, Namespace ns,
                                                            std::span<const Upsert> statements);
[[nodiscard]] base::Status DeleteOne(const base::Context& ctx, Client& client, Namespace ns,
                                     const bson_t* filter);
[[nodiscard]] base::Status DeleteMany(const base::Context& ctx, Client& client, Namespace ns,
                                      const bson_t* filter);

// One unordered insert-many of n documents that each have an _id. They go
// to the wire as they are: no client-side validation, no re-encoding (a
// document without _id would be rebuilt with a generated one). On failure
// the error's ErrorInfo holds libmongoc's merged reply ({insertedCount,
// writeErrors, writeConcernErrors}).
[[nodiscard]] base::Status InsertManyUnordered(const base::Context& ctx, Client& client,
                                               Namespace ns, const bson_t* const* docs, size_t n);

struct FindOptions {
  int64_t limit = 0;          // at most this many when positive
  bool single_batch = false;  // no getMore: what the first batch holds
};

// Calls each with every matching document in turn (a view, valid during the
// call) until it returns false. options are the find's own (sort,
// projection, batchSize); documents are not copied, so memory stays that of
// one batch whatever the collection holds.
[[nodiscard]] base::Status Each(const base::Context& ctx, Client& client, Namespace ns,
                                const bson_t* filter, const bson_t* options,
                                const std::function<bool(std::span<const uint8_t>)>& each);

// Every matching document, copied out, in the server's order, without sort
// or projection.
base::Result<std::vector<bson::Raw>> Find(const base::Context& ctx, Client& client, Namespace ns,
                                          const bson_t* filter, FindOptions options = {});

}  // namespace ferrolt::mongo
