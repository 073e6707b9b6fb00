// Cutting a bulk call into chunks, and spreading a chunk's failure over the
// results of its documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tolmen/document.h"

namespace ferrolt::tolmen {

// Chunk size for n models under the given bulk concurrency (treated as at
// least 1): max(ceil(n / concurrency), 50). So there are at most
// `concurrency` chunks, and 50 models or fewer always form one.
size_t planChunks(size_t n, int64_t concurrency);

// [start, end) of consecutive chunks of `size` over n models, the last
// possibly shorter.
std::vector<std::pair<size_t, size_t>> chunkRanges(size_t n, size_t size);

// Every document of a chunk gets err; retryable when the chunk holds more
// than one document, else as classifyError says. positions[i] is the result
// index of the chunk's i-th document.
void failChunk(const base::Error& err, std::span<const size_t> positions,
               std::vector<WriteResult>& results);

// Spreads a failed client bulk write over its chunk: individual write errors
// go to their documents (retryable unless their code is permanent); the
// others get the top-level error ("bulkWrite command failed: %w"; retryable,
// except in a one-document chunk where its code decides) or else the first
// write-concern error ("write concern: %s", retryable), or else succeeded.
// An error that is not a client bulk-write exception, or one that carries
// nothing, fails the whole chunk.
void resolveChunkError(const base::Error& err, std::span<const size_t> positions,
                       std::vector<WriteResult>& results);

}  // namespace ferrolt::tolmen
