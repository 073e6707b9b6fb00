// The client-level bulkWrite command, which libmongoc 1.23 has no helper for:
// built here, sent on admin, its per-operation results read from the reply
// cursor.
#pragma once

#include <mongoc/mongoc.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mongo/pool.h"

namespace ferrolt::tolmen {

// One operation. The spans borrow the caller's bytes, which go to the wire
// unchanged; they must be well-formed documents.
struct WriteModel {
  enum class Kind { ReplaceOne, DeleteOne };
  Kind kind = Kind::ReplaceOne;
  std::string_view database{};
  std::string_view collection{};
  std::span<const uint8_t> filter{};
  std::span<const uint8_t> replacement{};  // ReplaceOne only; upserts
};

// Runs the models unordered: the server attempts every one even when some
// fail. No write concern or other option is set, and only failures are
// reported back (errorsOnly).
//
// Success means every model was applied. Otherwise the error carries a
// ClientBulkWriteException (base::As) when the server answered: its write
// errors by model position, its write-concern errors and, when the command
// itself failed, the top-level error. A failure without any answer
// (network, server selection, ctx) is returned as it is.
//
// Models that do not fit one command (16 MiB, 100,000 operations) go in
// several, in order, as drivers split them; a failure of a later command
// after earlier answers becomes the top-level error, so the models whose
// fate is unknown are never taken as applied. Each command runs with its
// result cursor's getMores in one session, and every call is bounded by ctx
// (maxTimeMS on the command, the connection given up a little after the
// deadline); a failure ctx caused is reported as ctx's error.
[[nodiscard]] base::Status clientBulkWrite(const base::Context& ctx, mongo::Client& client,
                                           std::span<const WriteModel> models);

// The [start, end) model ranges that clientBulkWrite sends as one command
// each: at most max_ops models and, unless a single model is larger,
// max_bytes of operations and namespaces.
std::vector<std::pair<size_t, size_t>> commandBatches(std::span<const WriteModel> models,
                                                      size_t max_bytes, size_t max_ops);

}  // namespace ferrolt::tolmen
