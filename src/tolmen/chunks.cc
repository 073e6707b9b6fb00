/*
 * Cuts a bulk call into index ranges and turns one chunk's error into per-document results.
 * resolveChunkError takes the exception's positions within the chunk, maps them through
 * `positions` to indexes of the shared results vector, and leaves to failChunk whatever it cannot
 * divide.
 */
#include "tolmen/chunks.h"

#include <algorithm>
#include <optional>

#include "mongo/error.h"
#include "tolmen/classify.h"
#include "tolmen/write_errors.h"

namespace ferrolt::tolmen {
namespace {

// Small batches stay in one request.
constexpr size_t kMinChunk = 50;

}  // namespace

size_t planChunks(size_t n, int64_t concurrency) {
  const auto c = static_cast<size_t>(std::max<int64_t>(1, concurrency));
  // Rounds up: 1001 models at concurrency 8 give 126 per chunk; 120 at 8 give 15, raised to 50, so
  // three chunks.
  return std::max((n + c - 1) / c, kMinChunk);
}

std::vector<std::pair<size_t, size_t>> chunkRanges(size_t n, size_t size) {
  std::vector<std::pair<size_t, size_t>> out;
  // A zero step would leave start where it is and the loop would never end.
  if (size == 0) size = 1;
  for (size_t start = 0; start < n; start += size)
    out.emplace_back(start, std::min(n, start + size));
  return out;
}

void failChunk(const base::Error& err, std::span<const size_t> positions,
               std::vector<WriteResult>& results) {
  // One error for several documents does not tell which of them caused it, so even a permanent
  // code stays retryable here.
  const bool retryable = positions.size() > 1 || classifyError(err);
  for (size_t pos : positions) {
    results[pos].Err = err;
    results[pos].Retryable = retryable;
    results[pos].CommandFailed = true;
  }
}

void resolveChunkError(const base::Error& err, std::span<const size_t> positions,
                       std::vector<WriteResult>& results) {
  const auto* ex = base::As<ClientBulkWriteException>(err);
  if (ex == nullptr) return failChunk(err, positions, results);

  std::optional<base::Error> fallback;
  bool fallback_retryable = true;
  if (ex->TopLevel) {
    fallback = base::Errorf("bulkWrite command failed: {}", *ex->TopLevel);
    if (positions.size() == 1) {
      // An error without a server code counts as 0, which is not a permanent code, so it stays
      // retryable.
      fallback_retryable = classifyCode(mongo::ServerCode(*ex->TopLevel).value_or(0));
    }
  } else if (!ex->WriteConcernErrors.empty()) {
    fallback = base::Errorf("write concern: {}", ex->WriteConcernErrors.front().Message);
  } else if (ex->WriteErrors.empty()) {
    return failChunk(err, positions, results);
  }

  // A document with neither a write error nor a fallback keeps its result as it was, which is how
  // success shows.
  for (size_t i = 0; i < positions.size(); ++i) {
    WriteResult& r = results[positions[i]];
    if (auto we = ex->WriteErrors.find(static_cast<int64_t>(i)); we != ex->WriteErrors.end()) {
      r.Err = toError(we->second);
      r.Retryable = classifyCode(we->second.Code);
    } else if (fallback) {
      r.Err = *fallback;
      r.Retryable = fallback_retryable;
      r.CommandFailed = ex->TopLevel.has_value();
    }
  }
}

}  // namespace ferrolt::tolmen
