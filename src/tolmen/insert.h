// The insert path of the writer: documents grouped by namespace, one
// unordered insert-many per group, and the reading of its failures.
#pragma once

#include <mongoc/mongoc.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mongo/pool.h"
#include "tolmen/document.h"

namespace ferrolt::tolmen {

// One namespace's share of a BulkInsert call.
struct insertBatch {
  std::string database{};
  std::string collection{};
  std::vector<std::span<const uint8_t>> bodies{};  // borrowed, in input order
  std::vector<size_t> resultIdx{};                 // each body's position in the input
};

// Groups docs by (database, collection) in first-seen order. A body that is
// not one well-formed document, or that has no top-level _id, gets its
// error in results (not retryable) and joins no group.
std::vector<insertBatch> groupForInsert(std::span<const Document> docs,
                                        std::vector<WriteResult>& results);

// One unordered insert-many of the group's bodies, sent unchanged. Success
// means every body was inserted; otherwise the error carries a
// BulkWriteException (base::As) when the server reported write or
// write-concern errors that account for every body, else it is the plain
// failure. The insert is bounded by ctx (mongo::InsertManyUnordered).
[[nodiscard]] base::Status insertGroup(const base::Context& ctx, mongo::Client& client,
                                       const insertBatch& group);

// Spreads a failed insert over the group's results: duplicates of the _id
// (isIdDuplicate) are marked Duplicate without an error, other write errors
// go to their documents (classifyInsertCode: a duplicate in a secondary
// unique index is permanent), a write-concern error goes to every other
// document (retryable). Anything else, including a write error outside the
// group, fails the whole group (failChunk).
void resolveInsertError(const base::Error& err, const insertBatch& group,
                        std::vector<WriteResult>& results);

}  // namespace ferrolt::tolmen
