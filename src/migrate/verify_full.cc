// The full verify: every document of every collection in scope, compared
// on both sides in _id ranges checked in parallel. Each range is a merge of
// the two sides read in _id order, so memory holds a few batches whatever
// the collection's size. The merge trusts neither side's order: a key that
// comes out of MongoDB's order, or outside the range as MongoDB bounds it,
// has its range checked again by point reads, which need no order.
// Differences are read again a few times after the pass, so that a change a
// running stream had not applied yet is not reported. Indexes and
// collection options of both sides are compared too.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/strings.h"
#include "base/task_queue.h"
#include "bson/doc.h"
#include "bson/element.h"
#include "migrate/engine.h"
#include "migrate/key_range.h"
#include "migrate/partition.h"
#include "mongoid/bson_value.h"
#include "mongoid/order.h"
#include "tolmen/errors.h"

namespace ferrolt::migrate {
namespace {

using namespace std::chrono_literals;

// A range holds about this many documents: small enough to spread a
// collection over the workers, large enough that its planning costs little.
constexpr int64_t kDocsPerRange = 50'000;
constexpr int kMaxRanges = 1024;
constexpr size_t kMaxExamples = 100;
// Differences of each kind kept to be read again (and to give examples);
// beyond them a difference is counted as found. Rounds and their spacing
// bound the time a live check waits for the stream.
constexpr size_t kKeptPerKind = 300;
constexpr int kRecheckRounds = 3;
constexpr base::Duration kRecheckWait = 2s;
// Documents waiting between a side's reader and the merge.
constexpr size_t kQueueDocs = 2048;
constexpr size_t kQueueBatch = 256;

const base::Error errDisordered = base::NewSentinel("a side is not in MongoDB's _id order");

enum class findingKind { missing, extra, different };
constexpr size_t kKinds = 3;

// One key whose two sides differ, with the digests of what each holds
// (empty for a side without it).
struct finding {
  findingKind what = findingKind::different;
  size_t collection = 0;  // index into the report's collections
  mongoid::DocID key;
  std::string src_sha;
  std::string dst_sha;
};

// What one range or one collection found: every difference counted, some
// kept.
struct tally {
  int64_t checked = 0;  // source documents compared
  int64_t matched = 0;
  std::array<int64_t, kKinds> found{};
  std::array<size_t, kKinds> kept_of{};
  std::vector<finding> kept;

  void add(finding f) {
    const auto k = static_cast<size_t>(f.what);
    ++found[k];
    if (kept_of[k] < kKeptPerKind) {
      ++kept_of[k];
      kept.push_back(std::move(f));
    }
  }
};

struct workItem {
  size_t collection;
  std::string name;
  KeyRange range;
};

std::optional<mongoid::DocID> keyOf(std::span<const uint8_t> doc) {
  auto id = bson::Find(doc, "_id");
  if (!id) return std::nullopt;
  return mongoid::DocID::FromElement(*id);
}

using scanFn = std::function<base::Status(const base::Context&,
                                          const std::function<bool(std::span<const uint8_t>)>&)>;

// One side of a range, read by a task of its own into a bounded queue.
class sideReader {
 public:
  sideReader(const base::Context& ctx, scanFn scan)
      : queue_(ctx, kQueueDocs, kQueueBatch,
               [this, scan = std::move(scan)](const base::Context& c,
                                              base::TaskQueue<bson::Raw>::Sink& out) {
                 auto st = scan(c, [&](std::span<const uint8_t> doc) {
                   return out.Send(c, bson::Raw::Copy(doc)).has_value();
                 });
                 if (!st) {
                   std::lock_guard lk(mu_);
                   err_ = st.error();
                 }
               }) {}

  // The next document; none at the end; the read's error when it failed.
  base::Result<std::optional<bson::Raw>> Next(const base::Context& ctx) {
    auto next = queue_.Recv(ctx);
    if (!next) return next.error();
    if (next->has_value()) return std::move(*next);
    std::lock_guard lk(mu_);
    if (err_) return *err_;
    return std::optional<bson::Raw>();
  }

 private:
  std::mutex mu_;
  std::optional<base::Error> err_;  // guarded by mu_
  base::TaskQueue<bson::Raw> queue_;
};

// A side's documents in order, each with its key, checked against the
// order and the range as they come.
class orderedSide {
 public:
  orderedSide(const base::Context& ctx, scanFn scan, const KeyRange& range, std::string_view side)
      : reader_(ctx, std::move(scan)), range_(range), side_(side) {}

  base::Status Advance(const base::Context& ctx) {
    auto next = reader_.Next(ctx);
    if (!next) return next.error();
    doc = std::move(*next);
    if (!doc) return base::OkStatus();
    auto id = keyOf(doc->bytes());
    if (!id) return base::Errorf("{} holds a document without _id", side_);
    if (key && mongoid::CompareKeys(*key, *id) >= 0) {
      return base::Errorf("{}: the {} returned {} after {}", errDisordered, side_, id->String(),
                          key->String());
    }
    if (!range_.Contains(*id)) {
      return base::Errorf("{}: the {} returned {} outside the range", errDisordered, side_,
                          id->String());
    }
    key = std::move(id);
    return base::OkStatus();
  }

  std::optional<bson::Raw> doc;       // none at the end
  std::optional<mongoid::DocID> key;  // the current document's, then the last one's

 private:
  sideReader reader_;
  const KeyRange& range_;
  std::string_view side_;
};

// The check of documents, one range at a time.
class documentCheck {
 public:
  documentCheck(Source& src, Destination& dst, Transformer& transformer, const log::Logger& log)
      : src_(src), dst_(dst), transformer_(transformer), log_(log) {}

  base::Result<tally> Range(const base::Context& ctx, const workItem& item) {
    auto filter = item.range.Filter();
    if (!filter) return filter.error();
    auto merged = merge(ctx, item, *filter);
    if (merged || !base::Is(merged.error(), errDisordered)) return merged;
    log_.Info("verify: a range is checked by point reads",
              {{"collection", item.name}, {"err", merged.error()}});
    return lookUp(ctx, item, *filter);
  }

  // The verdict on one key from what each side holds (none: absent); no
  // digest on either side when they agree.
  finding Judge(size_t collection, const std::string& name, const mongoid::DocID& key,
                const std::optional<bson::Raw>& source,
                const std::optional<bson::Raw>& destination) const {
    finding f{findingKind::different, collection, key, "", ""};
    std::optional<bson::Raw> expected;
    if (source) {
      // A document the transformation refuses is compared as the source
      // holds it: the destination cannot hold anything that matches better.
      auto doc = transformer_.Transform(mongodb::Document{name, *source});
      expected = doc ? doc->BSON : *source;
    }
    if (!expected && !destination) return f;
    if (expected && destination && *expected == *destination) return f;
    if (!destination) f.what = findingKind::missing;
    if (!expected) f.what = findingKind::extra;
    if (expected) f.src_sha = sha(expected->bytes());
    if (destination) f.dst_sha = sha(destination->bytes());
    return f;
  }

  // Both sides of one key, read now; nullopt when either read failed.
  std::optional<finding> Reread(const base::Context& ctx, const finding& f,
                                const std::string& name) {
    const auto [database, target] = transformer_.DestinationLocator(name);
    auto source = src_.Get(ctx, name, f.key);
    if (!source) return std::nullopt;
    auto stored = dst_.Get(ctx, database, target, f.key);
    if (!stored && !base::Is(stored.error(), tolmen::ErrNotFound)) return std::nullopt;
    std::optional<bson::Raw> src;
    if (*source) src = (*source)->BSON;
    std::optional<bson::Raw> dst;
    if (stored) dst = std::move(*stored);
    return Judge(f.collection, name, f.key, src, dst);
  }

 private:
  static bool agree(const finding& f) { return f.src_sha.empty() && f.dst_sha.empty(); }

  base::Result<tally> merge(const base::Context& ctx, const workItem& item,
                            const bson::Raw& filter) {
    const auto [database, target] = transformer_.DestinationLocator(item.name);
    auto options = bson::Doc::FromJSON(R"({"sort": {"_id": 1}, "batchSize": 1000})");
    if (!options) return options.error();
    const bson::Raw opts = options->ToRaw();
    // Ending the merge early (an error) stops both readers.
    auto read = base::WithCancel(ctx);
    orderedSide a(
        read.ctx,
        [&](const base::Context& c, const auto& each) {
          return src_.Scan(c, item.name, filter, opts, each);
        },
        item.range, "source");
    orderedSide b(
        read.ctx,
        [&](const base::Context& c, const auto& each) {
          return dst_.Scan(c, database, target, filter, opts, each);
        },
        item.range, "destination");
    tally out;
    const auto step = [&]() -> base::Status {
      if (auto st = a.Advance(ctx); !st) return st;
      if (auto st = b.Advance(ctx); !st) return st;
      while (a.doc || b.doc) {
        const int c = !b.doc ? -1 : (!a.doc ? 1 : mongoid::CompareKeys(*a.key, *b.key));
        if (c <= 0) ++out.checked;
        finding f = Judge(item.collection, item.name, c <= 0 ? *a.key : *b.key,
                          c <= 0 ? a.doc : std::nullopt, c >= 0 ? b.doc : std::nullopt);
        if (agree(f)) {
          ++out.matched;
        } else {
          out.add(std::move(f));
        }
        if (c <= 0) {
          if (auto st = a.Advance(ctx); !st) return st;
        }
        if (c >= 0) {
          if (auto st = b.Advance(ctx); !st) return st;
        }
      }
      return base::OkStatus();
    };
    auto st = step();
    read.cancel();
    if (!st) return st.error();
    return out;
  }

  // Each source document looked up on the destination, and each destination
  // document on the source: right whatever order either side keeps.
  base::Result<tally> lookUp(const base::Context& ctx, const workItem& item,
                             const bson::Raw& filter) {
    const auto [database, target] = transformer_.DestinationLocator(item.name);
    tally out;
    std::optional<base::Error> failure;
    const bson::Raw no_options = bson::Doc().ToRaw();
    auto st = src_.Scan(ctx, item.name, filter, no_options, [&](std::span<const uint8_t> doc) {
      auto key = keyOf(doc);
      if (!key) return true;
      auto stored = dst_.Get(ctx, database, target, *key);
      if (!stored && !base::Is(stored.error(), tolmen::ErrNotFound)) {
        failure = stored.error();
        return false;
      }
      ++out.checked;
      std::optional<bson::Raw> dst;
      if (stored) dst = std::move(*stored);
      finding f = Judge(item.collection, item.name, *key, bson::Raw::Copy(doc), dst);
      if (agree(f)) {
        ++out.matched;
      } else {
        out.add(std::move(f));
      }
      return true;
    });
    if (!st) return st.error();
    if (failure) return *failure;
    st = dst_.Scan(ctx, database, target, filter, no_options, [&](std::span<const uint8_t> doc) {
      auto key = keyOf(doc);
      if (!key) return true;
      auto there = src_.Get(ctx, item.name, *key);
      if (!there) {
        failure = there.error();
        return false;
      }
      if (!*there)
        out.add(Judge(item.collection, item.name, *key, std::nullopt, bson::Raw::Copy(doc)));
      return true;
    });
    if (!st) return st.error();
    if (failure) return *failure;
    return out;
  }

  Source& src_;
  Destination& dst_;
  Transformer& transformer_;
  const log::Logger& log_;
};

}  // namespace

bool FullVerifyReport::Matches() const {
  return Missing == 0 && Extra == 0 && Different == 0 && IndexDifferences.empty() &&
         CollectionDifferences.empty() && UncheckedCollections() == 0;
}

int64_t FullVerifyReport::UncheckedCollections() const {
  return std::count_if(Collections.begin(), Collections.end(),
                       [](const CollectionCheck& c) { return !c.Unchecked.empty(); });
}

base::Status Engine::VerifyFull(const base::Context& ctx, const std::string& collection,
                                const std::string& run_id, FullVerifyReport& report) {
  report = FullVerifyReport{};
  report.StartedAt = now();
  std::vector<std::string> collections;
  std::set<std::string> on_source;
  if (!collection.empty()) {
    collections.push_back(collection);
    on_source.insert(collection);
  } else {
    auto listed = src_->ListCollections(ctx);
    if (!listed) return base::Errorf("list collections: {}", listed.error());
    collections = cfg_.Source.Collections.Apply(*listed);
    on_source.insert(collections.begin(), collections.end());
    if (!run_id.empty() && store_) {
      // A collection the run copied and the source no longer lists may
      // still be on the destination; its documents are extra there.
      auto state = store_->Load(ctx, run_id);
      if (!state) return base::Errorf("load run {}: {}", base::Quote(run_id), state.error());
      std::vector<std::string> copied;
      for (const auto& [name, _] : state->Snapshot) copied.push_back(name);
      for (std::string& name : cfg_.Source.Collections.Apply(copied)) {
        if (!on_source.contains(name)) collections.push_back(std::move(name));
      }
    }
  }
  if (collections.empty()) return base::Error("no collections to verify");

  std::vector<workItem> work;
  for (const std::string& name : collections) {
    const size_t index = report.Collections.size();
    report.Collections.push_back(CollectionCheck{.Collection = name});
    const auto estimate = src_->EstimateCount(ctx, name);
    const int n = static_cast<int>(
        std::clamp<int64_t>(estimate ? *estimate / kDocsPerRange : 1, 1, kMaxRanges));
    std::vector<KeyRange> ranges;
    if (n > 1) {
      // The copy's planning: a collection whose _ids cannot be ranged
      // (several kinds, kinds without range bounds) comes back as one range.
      auto strategy = newPartitionStrategy("ranged");
      if (!strategy) return strategy.error();
      auto plan = (*strategy)->plan(ctx, *src_, name, n, log_);
      if (!plan) {
        if (auto st = ctx.Err(); !st) return st;
        report.Collections[index].Unchecked = fmt::format("plan ranges: {}", plan.error());
        continue;
      }
      for (const checkpoint::RangeStatus& r : plan->ranges) {
        ranges.push_back(KeyRange::Between(r.Lower, r.Upper));
      }
    }
    if (ranges.empty()) ranges.push_back(KeyRange{});
    for (KeyRange& r : ranges) work.push_back(workItem{index, name, std::move(r)});
  }

  documentCheck check(*src_, *dst_, *transformer_, log_);
  std::mutex mu;
  std::vector<tally> found(report.Collections.size());  // guarded by mu
  std::atomic<size_t> cursor{0};
  const int64_t workers = std::clamp<int64_t>(cfg_.Snapshot.WorkersPerCollection, 1, 16);
  {
    std::vector<std::jthread> threads;
    for (int64_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (size_t i = cursor.fetch_add(1); i < work.size() && !ctx.Done();
             i = cursor.fetch_add(1)) {
          const workItem& item = work[i];
          auto result = check.Range(ctx, item);
          std::lock_guard lk(mu);
          if (!result) {
            std::string& why = report.Collections[item.collection].Unchecked;
            if (why.empty()) why = result.error().Text();
            continue;
          }
          tally& t = found[item.collection];
          t.checked += result->checked;
          t.matched += result->matched;
          for (size_t k = 0; k < kKinds; ++k) t.found[k] += result->found[k];
          for (finding& f : result->kept) {
            const auto k = static_cast<size_t>(f.what);
            if (t.kept_of[k] < kKeptPerKind) {
              ++t.kept_of[k];
              t.kept.push_back(std::move(f));
            }
          }
        }
      });
    }
  }
  if (auto st = ctx.Err(); !st) return st;

  std::vector<finding> kept;
  for (tally& t : found) {
    std::move(t.kept.begin(), t.kept.end(), std::back_inserter(kept));
  }
  // Read again after the stream has had time to apply what was in flight;
  // what the last reading shows is what is reported.
  std::vector<bool> gone(kept.size(), false);
  report.Rechecked = static_cast<int64_t>(kept.size());
  for (int round = 0; round < kRecheckRounds && !kept.empty(); ++round) {
    if (auto st = clock_.Sleep(ctx, kRecheckWait); !st) return st;
    bool any = false;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (gone[i]) continue;
      auto now = check.Reread(ctx, kept[i], collections[kept[i].collection]);
      if (auto st = ctx.Err(); !st) return st;
      if (!now) {
        any = true;  // cannot tell now: the last verdict stands
        continue;
      }
      tally& t = found[kept[i].collection];
      --t.found[static_cast<size_t>(kept[i].what)];
      if (now->src_sha.empty() && now->dst_sha.empty()) {
        gone[i] = true;
        // Matched counts source documents the pass compared; an extra one
        // was not among them.
        if (kept[i].what != findingKind::extra) ++t.matched;
        ++report.RecheckedAway;
        continue;
      }
      ++t.found[static_cast<size_t>(now->what)];
      kept[i] = std::move(*now);
      any = true;
    }
    if (!any) break;
  }

  std::vector<size_t> order;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!gone[i]) order.push_back(i);
  }
  std::ranges::sort(order, [&](size_t x, size_t y) {
    if (kept[x].collection != kept[y].collection) return kept[x].collection < kept[y].collection;
    return mongoid::CompareKeys(kept[x].key, kept[y].key) < 0;
  });
  for (size_t i : order) {
    finding& f = kept[i];
    auto& examples = f.what == findingKind::missing ? report.MissingExamples
                     : f.what == findingKind::extra ? report.ExtraExamples
                                                    : report.DifferentExamples;
    if (examples.size() < kMaxExamples) {
      examples.push_back(DocumentDifference{collections[f.collection], f.key.String(),
                                            std::move(f.src_sha), std::move(f.dst_sha)});
    }
  }
  for (size_t i = 0; i < report.Collections.size(); ++i) {
    CollectionCheck& c = report.Collections[i];
    const tally& t = found[i];
    c.Checked = t.checked;
    c.Matched = t.matched;
    c.Missing = t.found[static_cast<size_t>(findingKind::missing)];
    c.Extra = t.found[static_cast<size_t>(findingKind::extra)];
    c.Different = t.found[static_cast<size_t>(findingKind::different)];
    report.Checked += c.Checked;
    report.Matched += c.Matched;
    report.Missing += c.Missing;
    report.Extra += c.Extra;
    report.Different += c.Different;
  }

  std::vector<std::string> listed;
  for (const std::string& name : collections) {
    if (on_source.contains(name)) listed.push_back(name);
  }
  if (auto st = compareDefinitions(ctx, listed, run_id, report); !st) return st;
  report.FinishedAt = now();
  return base::OkStatus();
}

base::Status Engine::compareDefinitions(const base::Context& ctx,
                                        const std::vector<std::string>& collections,
                                        const std::string& run_id, FullVerifyReport& report) {
  std::set<std::pair<std::string, std::string>> deferred;
  if (!run_id.empty() && store_) {
    auto records = store_->ListDeferredIndexes(ctx, run_id);
    if (!records) return base::Errorf("list deferred indexes: {}", records.error());
    for (const checkpoint::DeferredIndex& d : *records) {
      if (!d.Enforced) deferred.emplace(d.Collection, d.Name);
    }
  }
  for (const std::string& collection : collections) {
    const auto [database, target] = transformer_->DestinationLocator(collection);
    auto source = src_->ListIndexes(ctx, collection);
    auto present = dst_->ListIndexes(ctx, database, target);
    if (!source || !present) {
      if (auto st = ctx.Err(); !st) return st;
      report.CollectionDifferences.push_back(CollectionDifference{
          collection, fmt::format("indexes could not be listed: {}",
                                  !source ? source.error().Text() : present.error().Text())});
      continue;
    }
    for (IndexDifference& d : compareIndexes(collection, *source, *present)) {
      if (deferred.contains({collection, d.Name})) {
        d.Difference = "deferred until cut-over (" + d.Difference + ")";
        report.DeferredIndexes.push_back(std::move(d));
      } else {
        report.IndexDifferences.push_back(std::move(d));
      }
    }
    auto src_opts = src_->CollectionOptions(ctx, collection);
    auto dst_opts = dst_->CollectionOptions(ctx, database, target);
    if (!src_opts || !dst_opts) {
      if (auto st = ctx.Err(); !st) return st;
      report.CollectionDifferences.push_back(CollectionDifference{
          collection, fmt::format("options could not be read: {}",
                                  !src_opts ? src_opts.error().Text() : dst_opts.error().Text())});
      continue;
    }
    for (std::string& d : compareCollectionOptions(*src_opts, *dst_opts)) {
      report.CollectionDifferences.push_back(CollectionDifference{collection, std::move(d)});
    }
  }
  return base::OkStatus();
}

}  // namespace ferrolt::migrate
