// Partition strategies: how a collection's _id space is cut into the ranges
// the snapshot copies in parallel. "single" is the whole collection, "sampled"
// bounds from a random sample of _ids, "ranged" bounds from the smallest and
// largest _id and evenly skipped positions between them. The plan is
// persisted once and governs every resume of the run.
//
// Range queries compare bounds only within one type group (numbers, strings,
// ObjectIds, ...), so bounds are used only when the smallest and largest _id
// share a group; any other collection is planned as the single range, which
// reads it whole.
//
// Thread-safety: strategies are stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "checkpoint/state.h"
#include "log/logger.h"
#include "migrate/deps.h"
#include "mongoid/mongo_id.h"

namespace ferrolt::migrate {

struct partitionPlan {
  std::vector<checkpoint::RangeStatus> ranges;
  std::string strategy;  // effective: differs from the requested one after a fallback
};

class partitionStrategy {
 public:
  virtual ~partitionStrategy() = default;
  [[nodiscard]] virtual base::Result<partitionPlan> plan(const base::Context& ctx, Source& source,
                                                         const std::string& collection, int samples,
                                                         const log::Logger& log) const = 0;
};

// "single", "sampled" or "ranged"; "unknown partition strategy %q, want
// sampled|ranged|single" otherwise.
[[nodiscard]] base::Result<std::unique_ptr<partitionStrategy>> newPartitionStrategy(
    std::string_view name);

// One pending range over the whole _id space: MinKey to MaxKey.
checkpoint::RangeStatus singleRange();
// That range alone, under the name "single".
partitionPlan singlePlan();

// k+1 pending ranges from k >= 1 ascending bounds: MinKey..b0, b0..b1, ...,
// b(k-1)..MaxKey.
std::vector<checkpoint::RangeStatus> rangesFromBoundaries(std::span<const mongoid::MongoID> bounds);

// A write batch of the snapshot ends at this many bytes of documents even
// when it holds fewer documents than the batch size, so that large documents
// cannot multiply a worker's memory.
inline constexpr size_t kSnapshotBatchBytes = size_t{16} << 20;

// How many ranges a collection is worth splitting into: each must hold at
// least min_batches write batches, a batch being batch_docs documents or
// kSnapshotBatchBytes of them, whichever is fewer. bytes is the collection's
// estimated size when known; without it the batches are counted in
// documents only. Below 2 the collection is best copied as one range.
int64_t worthwhileRanges(int64_t docs, std::optional<int64_t> bytes, int64_t batch_docs,
                         int64_t min_batches);

}  // namespace ferrolt::migrate
