// The pure parts of range planning and range reads: the filters a range read
// sends, the boundary walk of PlanPartitions, and sample de-duplication.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bson/raw.h"
#include "mongodb/document.h"
#include "mongoid/mongo_id.h"

namespace ferrolt::mongodb {

// The filter of a whole-collection read: {}.
bson::Raw readAll();

// The filter of a range: {_id: lower} for a point read (lower not MinKey and
// Equal to upper); otherwise {_id: {$gte: lower, $lt: upper}} with either
// condition left out at an open end, and {} with both ends open.
base::Result<bson::Raw> readSampled(const mongoid::MongoID& lower, const mongoid::MongoID& upper);

// readAll for "single" and "", readSampled for "sampled" and "ranged";
// "unknown strategy %q" for anything else.
base::Result<bson::Raw> rangeFilter(std::string_view strategy, const mongoid::MongoID& lower,
                                    const mongoid::MongoID& upper);

// {_id: {$gt: after}}, or {} when after holds no value.
base::Result<bson::Raw> edgeFilter(const mongoid::MongoID& after);

// One edge lookup: the _id that comes `skip` places after the start of the
// _id order (direction 1) or its end (-1), among _ids greater than `after`
// when it holds a value; an empty MongoID when there is none.
using EdgeLookup = std::function<base::Result<mongoid::MongoID>(const mongoid::MongoID& after,
                                                                int direction, int64_t skip)>;
using CountLookup = std::function<base::Result<int64_t>()>;

// How many _ids to pass over between boundaries: count / n - 1, at least 0.
int64_t boundarySkip(int64_t count, int n);

// Two _ids in MongoDB's sort order: MinKey, numbers (int32, int64 and double
// by value, NaN below every other number), strings (bytewise), binaries (by
// length, then subtype, then bytes), ObjectIds, MaxKey. An empty MongoID
// sorts first.
std::weak_ordering compareIDs(const mongoid::MongoID& a, const mongoid::MongoID& b);

// PlanPartitions over the given lookups: Min and Max, then at most n - 1
// boundaries, each the (skip + 1)-th _id after the previous one, stopping
// early at the end of the collection or at Max. Counts only when there is
// something to split.
//
// The collection may change between the lookups; the plan stays one that
// can be stored and loaded back and whose bounds ascend: a collection that
// empties after Min was found is reported Empty, a Max found below Min
// (everything from Min up deleted, smaller _ids inserted) is taken as Min,
// and the walk stops at the first _id at or beyond Max (inserted above it
// while walking), as it does at Max itself.
base::Result<PartitionPlan> planPartitions(int n, const EdgeLookup& edge, const CountLookup& count);

// Appends id unless it is Equal to the last value kept, so a sorted sample
// comes out without repeats.
void keepDistinct(std::vector<mongoid::MongoID>& kept, mongoid::MongoID id);

}  // namespace ferrolt::mongodb
