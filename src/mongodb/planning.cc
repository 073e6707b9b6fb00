#include "mongodb/planning.h"

#include <string>

#include "base/strings.h"
#include "bson/doc.h"
#include "mongoid/bson_value.h"

namespace ferrolt::mongodb {
namespace {

const base::Error kEncodeFailed("encode filter: value too large");

}  // namespace

bson::Raw readAll() { return bson::Doc().ToRaw(); }

base::Result<bson::Raw> readSampled(const mongoid::MongoID& lower, const mongoid::MongoID& upper) {
  bson::Doc filter;
  if (!lower.IsMin() && lower.Equal(upper)) {
    if (!mongoid::Append(filter.get(), "_id", lower)) return kEncodeFailed;
    return filter.ToRaw();
  }
  if (lower.IsMin() && upper.IsMax()) return filter.ToRaw();
  bson_t cond;
  if (!bson_append_document_begin(filter.get(), "_id", 3, &cond)) return kEncodeFailed;
  bool ok = true;
  if (!lower.IsMin()) ok = ok && mongoid::Append(&cond, "$gte", lower);
  if (!upper.IsMax()) ok = ok && mongoid::Append(&cond, "$lt", upper);
  ok = bson_append_document_end(filter.get(), &cond) && ok;
  if (!ok) return kEncodeFailed;
  return filter.ToRaw();
}

base::Result<bson::Raw> rangeFilter(std::string_view strategy, const mongoid::MongoID& lower,
                                    const mongoid::MongoID& upper) {
  if (strategy.empty() || strategy == "single") return readAll();
  if (strategy == "sampled" || strategy == "ranged") return readSampled(lower, upper);
  return base::Errorf("unknown strategy {}", base::Quote(strategy));
}

base::Result<bson::Raw> edgeFilter(const mongoid::MongoID& after) {
  bson::Doc filter;
  if (!after.Empty()) {
    bson_t cond;
    bool ok = bson_append_document_begin(filter.get(), "_id", 3, &cond);
    ok = ok && mongoid::Append(&cond, "$gt", after);
    ok = bson_append_document_end(filter.get(), &cond) && ok;
    if (!ok) return kEncodeFailed;
  }
  return filter.ToRaw();
}

int64_t boundarySkip(int64_t count, int n) {
  if (n <= 0) return 0;
  const int64_t step = count / n;
  return step > 0 ? step - 1 : 0;
}

base::Result<PartitionPlan> planPartitions(int n, const EdgeLookup& edge,
                                           const CountLookup& count) {
  PartitionPlan plan;
  const mongoid::MongoID none;
  auto min = edge(none, 1, 0);
  if (!min) return base::Errorf("min _id: {}", min.error());
  if (min->Empty()) {
    plan.Empty = true;
    return plan;
  }
  plan.Min = std::move(*min);
  auto max = edge(none, -1, 0);
  if (!max) return base::Errorf("max _id: {}", max.error());
  // The collection can empty out between the two lookups; Max then stays
  // unset and nothing is split.
  plan.Max = std::move(*max);
  if (n <= 1 || plan.Max.Empty() || plan.Min.Equal(plan.Max)) return plan;

  auto total = count();
  if (!total) return base::Errorf("estimate count: {}", total.error());
  const int64_t skip = boundarySkip(*total, n);
  mongoid::MongoID prev = plan.Min;
  while (plan.Boundaries.size() < static_cast<size_t>(n - 1)) {
    auto next = edge(prev, 1, skip);
    if (!next) return base::Errorf("boundary _id: {}", next.error());
    if (next->Empty() || next->Equal(plan.Max)) break;
    prev = *next;
    plan.Boundaries.push_back(std::move(*next));
  }
  return plan;
}

void keepDistinct(std::vector<mongoid::MongoID>& kept, mongoid::MongoID id) {
  if (!kept.empty() && kept.back().Equal(id)) return;
  kept.push_back(std::move(id));
}

}  // namespace ferrolt::mongodb
