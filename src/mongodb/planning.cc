#include "mongodb/planning.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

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

namespace {

// The rank of a kind in MongoDB's order of type classes.
int classRank(const mongoid::IDValue& v) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return 0;
        if constexpr (std::is_same_v<T, mongoid::MinKey>) return 1;
        if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                      std::is_same_v<T, double>) {
          return 2;
        }
        if constexpr (std::is_same_v<T, std::string>) return 3;
        if constexpr (std::is_same_v<T, mongoid::Binary>) return 4;
        if constexpr (std::is_same_v<T, mongoid::ObjectID>) return 5;
        if constexpr (std::is_same_v<T, mongoid::MaxKey>) return 6;
      },
      v);
}

// A number as a long double, which holds every int64 and every double
// exactly; nullopt for NaN.
std::optional<long double> numberOf(const mongoid::IDValue& v) {
  if (const auto* i = std::get_if<int32_t>(&v)) return *i;
  if (const auto* l = std::get_if<int64_t>(&v)) return static_cast<long double>(*l);
  const double d = std::get<double>(v);
  if (std::isnan(d)) return std::nullopt;
  return d;
}

template <class T>
std::weak_ordering bytewise(const T& a, const T& b) {
  return std::lexicographical_compare_three_way(
      a.begin(), a.end(), b.begin(), b.end(),
      [](auto x, auto y) { return static_cast<uint8_t>(x) <=> static_cast<uint8_t>(y); });
}

}  // namespace

std::weak_ordering compareIDs(const mongoid::MongoID& a, const mongoid::MongoID& b) {
  const int rank = classRank(a.Value);
  if (auto by_class = rank <=> classRank(b.Value); by_class != 0) return by_class;
  switch (rank) {
    case 2: {
      const auto x = numberOf(a.Value);
      const auto y = numberOf(b.Value);
      if (!x || !y) return static_cast<bool>(x) <=> static_cast<bool>(y);
      if (*x < *y) return std::weak_ordering::less;
      return *x > *y ? std::weak_ordering::greater : std::weak_ordering::equivalent;
    }
    case 3:
      return bytewise(std::get<std::string>(a.Value), std::get<std::string>(b.Value));
    case 4: {
      const auto& x = std::get<mongoid::Binary>(a.Value);
      const auto& y = std::get<mongoid::Binary>(b.Value);
      if (auto by_size = x.data.size() <=> y.data.size(); by_size != 0) return by_size;
      if (auto by_subtype = x.subtype <=> y.subtype; by_subtype != 0) return by_subtype;
      return bytewise(x.data, y.data);
    }
    case 5:
      return bytewise(std::get<mongoid::ObjectID>(a.Value).bytes,
                      std::get<mongoid::ObjectID>(b.Value).bytes);
    default:  // none, MinKey, MaxKey: one value each
      return std::weak_ordering::equivalent;
  }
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
  // Emptied since Min was found: a plan without Max could not be loaded
  // back, and the collection is empty now.
  if (max->Empty()) return PartitionPlan{.Empty = true};
  plan.Max = std::move(*max);
  // Deletes and inserts between the lookups can put the largest _id below
  // the smallest one seen; bounds must ascend, so Min alone bounds the plan
  // (every _id still falls in one of the ranges around it).
  if (compareIDs(plan.Max, plan.Min) < 0) plan.Max = plan.Min;
  if (n <= 1 || plan.Min.Equal(plan.Max)) return plan;

  auto total = count();
  if (!total) return base::Errorf("estimate count: {}", total.error());
  const int64_t skip = boundarySkip(*total, n);
  mongoid::MongoID prev = plan.Min;
  while (plan.Boundaries.size() < static_cast<size_t>(n - 1)) {
    auto next = edge(prev, 1, skip);
    if (!next) return base::Errorf("boundary _id: {}", next.error());
    // At or past Max: the walk has reached the end of the _id space seen
    // when Max was read (past it only through inserts since); a boundary
    // there would make the bounds descend.
    if (next->Empty() || compareIDs(*next, plan.Max) >= 0) break;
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
