// The failures a bulk write reports besides (or instead of) a plain error,
// in the shape a driver's bulk-write exceptions carry them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bson/raw.h"

namespace ferrolt::tolmen {

// One operation that the server refused while it went on with the others.
struct WriteError {
  int64_t Index = 0;  // position among the operations of the request
  int32_t Code = 0;
  std::string CodeName{};
  std::string Message{};
  // The key pattern of the unique index a duplicate-key error names ({_id:
  // 1} for the _id index), as the server sent it; empty when it sent none.
  bson::Raw KeyPattern{};
};

// The server's code for a duplicate key.
inline constexpr int32_t duplicateKeyCode = 11000;

// True when we is a duplicate key (11000) in the _id index: its keyPattern
// is {_id: 1} or, from a server that sends no keyPattern, its message names
// the index "_id_". A duplicate in any other unique index is not one.
bool isIdDuplicate(const WriteError& we);

// The writes were applied but their write concern failed.
struct WriteConcernError {
  int32_t Code = 0;
  std::string CodeName{};
  std::string Message{};
};

// An unordered insert-many that failed for some documents.
struct BulkWriteException final : base::ErrorDetail {
  std::vector<WriteError> WriteErrors{};
  std::optional<WriteConcernError> WriteConcern{};
};

// A client-level bulk write that did not fully succeed.
struct ClientBulkWriteException final : base::ErrorDetail {
  // The command itself failed; results of later operations are unknown.
  std::optional<base::Error> TopLevel{};
  std::vector<WriteConcernError> WriteConcernErrors{};
  std::map<int64_t, WriteError> WriteErrors{};  // by operation position

  bool empty() const { return !TopLevel && WriteConcernErrors.empty() && WriteErrors.empty(); }
};

// The write error as an error value: the server's message, classified as a
// server error with its code (mongo::ServerCode answers it).
base::Error toError(const WriteError& we);

// An error whose text summarises ex and which carries it (base::As).
base::Error newClientBulkWriteException(ClientBulkWriteException ex);

// A write error from a reply entry ({idx|index, code, codeName, errmsg,
// keyPattern}); index_key names the position field.
WriteError parseWriteError(std::span<const uint8_t> entry, std::string_view index_key);
// A write-concern error from {code, codeName, errmsg}.
WriteConcernError parseWriteConcernError(std::span<const uint8_t> doc);

// Every server code err carries: its own, and those of the write and
// write-concern errors of a bulk-write exception it holds.
std::vector<int32_t> carriedCodes(const base::Error& err);

}  // namespace ferrolt::tolmen
