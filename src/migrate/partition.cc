#include "migrate/partition.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/strings.h"
#include "config/vocabulary.h"
#include "migrate/engine.h"
#include "mongodb/errors.h"
#include "mongoid/doc_id.h"

namespace ferrolt::migrate {
namespace {

constexpr std::string_view kSingle = "single";
constexpr std::string_view kSampled = "sampled";
constexpr std::string_view kRanged = "ranged";

constexpr std::string_view kMixedKinds =
    "partition bounds span several _id types; planning the collection as one range";
constexpr std::string_view kNaNBound =
    "partition bounds include a NaN _id; planning the collection as one range";
constexpr std::string_view kUnsupportedKind =
    "an _id of a kind that cannot bound a range; planning the collection as one range";

// The groups inside which a range query compares _ids. A $gte or $lt bound
// never matches a value of another group (numbers of all three widths are
// one group and compare by value).
enum class idGroup { None, Number, String, Binary, ObjectID };

idGroup groupOf(const mongoid::MongoID& id) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                      std::is_same_v<T, double>) {
          return idGroup::Number;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return idGroup::String;
        } else if constexpr (std::is_same_v<T, mongoid::Binary>) {
          return idGroup::Binary;
        } else if constexpr (std::is_same_v<T, mongoid::ObjectID>) {
          return idGroup::ObjectID;
        } else {
          return idGroup::None;
        }
      },
      id.Value);
}

bool isNaN(const mongoid::MongoID& id) {
  const double* d = std::get_if<double>(&id.Value);
  return d != nullptr && std::isnan(*d);
}

// Whether ranges cut at bounds would hold every document of a collection
// whose smallest _id is min and largest is max; the reason for the warning
// when they would not.
//
// A range query compares its bounds only with _ids of the bounds' own type
// group, so bounds of several groups, or an open first or last range next
// to a bound of another group, skip documents without any error. The _id
// order sorts whole groups one after another, so when min and max share a
// group no _id of another group can lie between them: every _id of the
// collection is then in that group, and checking the two ends is complete.
// The other bounds are checked too; they come from separate reads of a
// collection that may change meanwhile (whatever is written after T0
// reaches the destination through the change stream anyway).
//
// A NaN bound matches nothing but NaN: $lt NaN and $gte NaN skip every
// other number.
std::optional<std::string_view> unusableBounds(std::span<const mongoid::MongoID> bounds) {
  const idGroup group = groupOf(bounds.front());
  for (const mongoid::MongoID& b : bounds) {
    if (isNaN(b)) return kNaNBound;
    if (groupOf(b) != group || group == idGroup::None) return kMixedKinds;
  }
  return std::nullopt;
}

// What a failed look-up of bounds leads to. An _id of a kind that cannot be
// a bound (null, boolean, date, decimal, ...) cannot be placed among the
// others by reading bounds; reading the collection whole is the only plan
// that keeps its documents.
base::Result<partitionPlan> afterLookupError(const log::Logger& log, const std::string& collection,
                                             std::string_view step, const base::Error& err) {
  if (!base::Is(err, mongodb::ErrUnsupportedType)) return base::Errorf("{}: {}", step, err);
  log.Warn(kUnsupportedKind, {{"collection", collection}, {"err", err}});
  return singlePlan();
}

// The ranges cut at bounds under the strategy's name, or the single range
// when checked (the bounds with the smallest and largest _id) shows that
// they would lose documents.
partitionPlan cutAt(const log::Logger& log, const std::string& collection,
                    const mongodb::PartitionPlan& edges, std::span<const mongoid::MongoID> checked,
                    std::span<const mongoid::MongoID> bounds, std::string_view strategy) {
  if (auto why = unusableBounds(checked)) {
    log.Warn(*why, {{"collection", collection},
                    {"min", mongoid::String(edges.Min)},
                    {"max", mongoid::String(edges.Max)}});
    return singlePlan();
  }
  return {rangesFromBoundaries(bounds), std::string(strategy)};
}

// The collection emptied out between the look-ups of its ends.
bool emptied(const mongodb::PartitionPlan& edges) { return edges.Min.Empty() || edges.Max.Empty(); }

class singleStrategy final : public partitionStrategy {
 public:
  base::Result<partitionPlan> plan(const base::Context& /*ctx*/, Source& /*source*/,
                                   const std::string& /*collection*/, int /*samples*/,
                                   const log::Logger& /*log*/) const override {
    return singlePlan();
  }
};

class sampledStrategy final : public partitionStrategy {
 public:
  base::Result<partitionPlan> plan(const base::Context& ctx, Source& source,
                                   const std::string& collection, int samples,
                                   const log::Logger& log) const override {
    // With one partition the source looks up only the smallest and largest _id.
    auto edges = source.PlanPartitions(ctx, collection, 1);
    if (!edges) return afterLookupError(log, collection, "plan partitions", edges.error());
    if (edges->Empty || emptied(*edges)) return singlePlan();

    auto sample = source.SampleIDBoundaries(ctx, collection, samples);
    if (!sample) return afterLookupError(log, collection, "sample boundaries", sample.error());
    if (sample->empty()) return singlePlan();

    std::vector<mongoid::MongoID> checked;
    checked.reserve(sample->size() + 2);
    checked.push_back(edges->Min);
    checked.insert(checked.end(), sample->begin(), sample->end());
    checked.push_back(edges->Max);
    return cutAt(log, collection, *edges, checked, *sample, kSampled);
  }
};

class rangedStrategy final : public partitionStrategy {
 public:
  base::Result<partitionPlan> plan(const base::Context& ctx, Source& source,
                                   const std::string& collection, int samples,
                                   const log::Logger& log) const override {
    auto p = source.PlanPartitions(ctx, collection, samples);
    if (!p) return afterLookupError(log, collection, "plan partitions", p.error());
    if (p->Empty || emptied(*p)) return singlePlan();

    std::vector<mongoid::MongoID> bounds;
    bounds.reserve(p->Boundaries.size() + 2);
    bounds.push_back(p->Min);
    bounds.insert(bounds.end(), p->Boundaries.begin(), p->Boundaries.end());
    if (!p->Max.Equal(bounds.back())) bounds.push_back(p->Max);
    return cutAt(log, collection, *p, bounds, bounds, kRanged);
  }
};

}  // namespace

base::Result<std::unique_ptr<partitionStrategy>> newPartitionStrategy(std::string_view name) {
  if (name == kSingle) return std::make_unique<singleStrategy>();
  if (name == kSampled) return std::make_unique<sampledStrategy>();
  if (name == kRanged) return std::make_unique<rangedStrategy>();
  return base::Errorf("unknown partition strategy {}, want {}", base::Quote(name),
                      config::Values(config::PartitionStrategies));
}

checkpoint::RangeStatus singleRange() {
  checkpoint::RangeStatus r;
  r.Index = 0;
  r.Lower = mongoid::MongoID::Min();
  r.Upper = mongoid::MongoID::Max();
  return r;
}

partitionPlan singlePlan() { return {{singleRange()}, std::string(kSingle)}; }

std::vector<checkpoint::RangeStatus> rangesFromBoundaries(
    std::span<const mongoid::MongoID> bounds) {
  std::vector<checkpoint::RangeStatus> ranges(bounds.size() + 1);
  for (size_t i = 0; i < ranges.size(); ++i) {
    ranges[i].Index = static_cast<int64_t>(i);
    ranges[i].Lower = i == 0 ? mongoid::MongoID::Min() : bounds[i - 1];
    ranges[i].Upper = i == bounds.size() ? mongoid::MongoID::Max() : bounds[i];
  }
  return ranges;
}

int64_t worthwhileRanges(int64_t docs, std::optional<int64_t> bytes, int64_t batch_docs,
                         int64_t min_batches) {
  if (docs <= 0 || min_batches <= 0) return docs > 0 ? std::numeric_limits<int64_t>::max() : 0;
  int64_t per_batch = std::max<int64_t>(1, batch_docs);
  if (bytes && *bytes > 0) {
    const double avg = static_cast<double>(*bytes) / static_cast<double>(docs);
    const double by_bytes = static_cast<double>(kSnapshotBatchBytes) / std::max(avg, 1.0);
    per_batch = std::min<int64_t>(per_batch, std::max<int64_t>(1, static_cast<int64_t>(by_bytes)));
  }
  // Saturates instead of overflowing for absurd option values.
  if (per_batch > std::numeric_limits<int64_t>::max() / min_batches) return 0;
  return docs / (per_batch * min_batches);
}

// The configured strategy plans a collection the first time it is copied;
// the effective name it returns is stored with the plan. A collection too
// small for ranges to pay for their cost (a plan document each, a source
// query each, and short write batches) gets fewer of them, the smallest one
// range; docs is the estimated count, none when it is unknown.
base::Result<partitionPlan> Engine::planRanges(const base::Context& ctx,
                                               const std::string& collection,
                                               std::optional<int64_t> docs) {
  auto strategy = newPartitionStrategy(cfg_.Snapshot.PartitionStrategy);
  if (!strategy) return strategy.error();
  // The option is 64-bit; more samples than an int holds would wrap.
  int samples = static_cast<int>(std::clamp<int64_t>(cfg_.Snapshot.RangeSamples,
                                                     std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
  const int64_t min_batches = cfg_.Snapshot.RangeMinBatches;
  if (docs && min_batches > 0 && cfg_.Snapshot.PartitionStrategy != kSingle) {
    std::optional<int64_t> bytes;
    // Fewer documents than two ranges of one-document batches need: no
    // size can make ranges worth it, and the look-up is saved.
    if (*docs >= 2 * min_batches) {
      if (auto size = src_->EstimateSize(ctx, collection)) {
        bytes = *size;
      } else {
        log_.Debug("estimate size failed; sizing ranges by document count",
                   {{"collection", collection}, {"err", size.error()}});
      }
    }
    const int64_t worth = worthwhileRanges(*docs, bytes, cfg_.Snapshot.WriteBatchSize, min_batches);
    if (worth < 2) return singlePlan();
    samples = static_cast<int>(std::min<int64_t>(samples, worth - 1));
  }
  return (*strategy)->plan(ctx, *src_, collection, samples, log_);
}

}  // namespace ferrolt::migrate
