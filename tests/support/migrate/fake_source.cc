/*
 * Holds a migration source in memory: collections of BSON documents sorted by _id, with the
 * estimates, options, indexes and read failures a test sets. The setters change this state
 * directly, while the source operations describe themselves in a Call and go through Do, which
 * hands the work to Run as a closure. Range reads and the change stream return a task queue whose
 * function does the work later, and report an error as the queue's last item. Partition planning
 * runs the planner from mongodb/planning.h over lookups answered from the stored ids. The
 * collections are guarded by mu_, whereas the change stream is fed through a shared channel that
 * EndStream or the destructor closes.
 */
#include "support/migrate/fake_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/strings.h"
#include "bson/doc.h"
#include "bson/element.h"
#include "bson/validate.h"
#include "mongodb/errors.h"
#include "mongodb/planning.h"
#include "mongoid/bson_value.h"
#include "support/migrate/range_filter.h"

namespace ferrolt::migrate {
namespace {

// The feed is a test's script; it never needs to make the test wait.
constexpr size_t kFeedCapacity = 1 << 16;

using RangeSink = base::TaskQueue<mongodb::SourceItem>::Sink;
using StreamSink = base::TaskQueue<mongodb::StreamItem>::Sink;

// As the reader decodes an _id it hands out. Documents hold no MinKey or
// MaxKey _id, so the kinds FromElement takes are exactly the six a bound
// may be.
base::Result<mongoid::MongoID> decodeID(const OrderedID& id) {
  // An _id that cannot be decoded must become an error and not an empty MongoID, because the edge
  // lookup in PlanPartitions uses the empty one for "no such document".
  const bson_iter_t it = id.Iter();
  if (auto decoded = mongoid::FromElement(it)) return *decoded;
  return base::Errorf("{}: _id type {}", mongodb::ErrUnsupportedType,
                      mongoid::TypeName(bson_iter_type(&it)));
}

// The parse result is dereferenced unchecked, so the literal has to stay valid JSON.
bson::Raw defaultIDIndex() {
  return bson::Doc::FromJSON(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})")->ToRaw();
}

// The last item of a read: waits until the consumer takes it, or until the
// queue's owner goes away.
template <class Sink, class Item>
void sendLast(Sink& out, Item item) {
  // The background context is used because the item may report that the task's own context ended;
  // a send under that context could fail and lose the error.
  base::IgnoreError(out.Send(base::Background(), std::move(item)), "the consumer went away");
  base::IgnoreError(out.Flush(base::Background()), "the consumer went away");
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out an
// operation added without a name.
std::string_view String(SourceOp op) {
  switch (op) {
    case SourceOp::CaptureT0:
      return "CaptureT0";
    case SourceOp::Close:
      return "Close";
    case SourceOp::ClusterID:
      return "ClusterID";
    case SourceOp::EstimateCount:
      return "EstimateCount";
    case SourceOp::EstimateSize:
      return "EstimateSize";
    case SourceOp::ListCollections:
      return "ListCollections";
    case SourceOp::ListIndexes:
      return "ListIndexes";
    case SourceOp::OpenChangeStream:
      return "OpenChangeStream";
    case SourceOp::PlanPartitions:
      return "PlanPartitions";
    case SourceOp::ReadRange:
      return "ReadRange";
    case SourceOp::ReadWholeCollections:
      return "ReadWholeCollections";
    case SourceOp::Get:
      return "Get";
    case SourceOp::AwaitMajority:
      return "AwaitMajority";
    case SourceOp::SampleKeys:
      return "SampleKeys";
    case SourceOp::Scan:
      return "Scan";
    case SourceOp::CollectionOptions:
      return "CollectionOptions";
    case SourceOp::SampleIDBoundaries:
      return "SampleIDBoundaries";
  }
  // Reached only by a value that is none of the enumerators above.
  return "unknown";
}

// The channel is held by shared_ptr because the function of an open change stream keeps its own
// reference to it.
FakeSource::FakeSource()
    : stream_(std::make_shared<base::Chan<mongodb::StreamItem>>(kFeedCapacity)) {}

// Closing the channel lets a stream task that waits for the next item finish instead of waiting
// for one that can no longer be fed.
FakeSource::~FakeSource() { stream_->Close(); }

// Several closures given here lock mu_ themselves, so Do must not be called with mu_ held.
base::Status FakeSource::Do(const base::Context& ctx, Call call,
                            const std::function<base::Status()>& apply) {
  return Run(ctx, std::move(call), "", apply);
}

// Adding a known name changes nothing, which lets the setters below call this first without a
// check. It locks mu_ itself, so they must call it before they take the lock. order_ keeps the
// order of addition, which ListCollections returns.
void FakeSource::AddCollection(std::string_view collection) {
  std::lock_guard lk(mu_);
  if (colls_.contains(collection)) return;
  colls_.emplace(std::string(collection), collectionData{});
  order_.emplace_back(collection);
}

// All or nothing: the batch is validated and collected in staged first, then compared with the
// stored documents, and stored only when both steps pass. A batch that fails in the first step
// does not even create the collection; an empty batch creates it without documents.
base::Status FakeSource::Insert(std::string_view collection, std::vector<bson::Raw> docs) {
  std::map<OrderedID, bson::Raw> staged;
  for (bson::Raw& doc : docs) {
    if (auto st = bson::Validate(doc.bytes()); !st) {
      return base::Errorf("insert into {}: {}", collection, st.error());
    }
    const auto it = bson::Find(doc.bytes(), "_id");
    if (!it) return base::Errorf("insert into {}: document without _id", collection);
    auto id = OrderedID::Of(mongoid::DocID::FromElement(*it));
    if (!id) return base::Errorf("insert into {}: {}", collection, id.error());
    // Taken before the id is moved into the map, since the error message still needs it
    // afterwards.
    const std::string key = id->Key().String();
    if (!staged.emplace(std::move(*id), std::move(doc)).second) {
      return base::Errorf("insert into {}: duplicate _id {}", collection, key);
    }
  }
  AddCollection(collection);
  std::lock_guard lk(mu_);
  auto& stored = colls_.find(collection)->second.docs;
  // Every id is checked before the merge. std::map::merge would silently leave a duplicate behind
  // in staged and store the others, so the batch would be half written with no error.
  for (const auto& [id, doc] : staged) {
    if (stored.contains(id)) {
      return base::Errorf("insert into {}: duplicate _id {}", collection, id.Key().String());
    }
  }
  stored.merge(staged);
  return base::OkStatus();
}

void FakeSource::AddIndex(std::string_view collection, bson::Raw spec) {
  AddCollection(collection);
  std::lock_guard lk(mu_);
  // The iterator is used unchecked: AddCollection has just made sure of the entry, and no method
  // here removes a collection. The other setters rely on the same.
  colls_.find(collection)->second.indexes.push_back(std::move(spec));
}

// The number replaces the true count in EstimateCount and also in the count lookup of
// PlanPartitions, so a test can let the planner work with a wrong estimate. The stored documents
// are unaffected.
void FakeSource::SetEstimate(std::string_view collection, int64_t count) {
  AddCollection(collection);
  std::lock_guard lk(mu_);
  colls_.find(collection)->second.estimate = count;
}

// Only EstimateSize reads this value; without it the sizes of the stored documents are added up.
void FakeSource::SetEstimatedSize(std::string_view collection, int64_t bytes) {
  AddCollection(collection);
  std::lock_guard lk(mu_);
  colls_.find(collection)->second.size = bytes;
}

void FakeSource::SetOptions(std::string_view collection, bson::Raw options) {
  AddCollection(collection);
  std::lock_guard lk(mu_);
  colls_.find(collection)->second.options = std::move(options);
}

void FakeSource::SetClusterID(std::string id) {
  std::lock_guard lk(mu_);
  cluster_id_ = std::move(id);
}

// Failures are kept in the order they were planned, and a read takes the first one that matches
// it.
void FakeSource::FailRead(ReadFailure failure) {
  std::lock_guard lk(mu_);
  read_failures_.push_back(std::move(failure));
}

// The send has no deadline, so it would block once 65536 items wait in the channel with no stream
// reading them. After EndStream the item is dropped without an error.
void FakeSource::FeedStream(mongodb::StreamItem item) {
  base::IgnoreError(stream_->Send(base::Background(), std::move(item)),
                    "fed after EndStream: nobody will read it");
}

// A stream task sees the closed channel as a receive without a value and returns, so the consumer
// gets no failure item.
void FakeSource::EndStream() { stream_->Close(); }

// Copies in _id order, whatever the order of insertion; an unknown collection gives an empty list.
std::vector<bson::Raw> FakeSource::Documents(std::string_view collection) const {
  std::lock_guard lk(mu_);
  std::vector<bson::Raw> out;
  if (auto it = colls_.find(collection); it != colls_.end()) {
    for (const auto& [id, doc] : it->second.docs) out.push_back(doc);
  }
  return out;
}

std::vector<bson::Raw> FakeSource::T0Tokens() const {
  std::lock_guard lk(mu_);
  return t0_tokens_;
}

// Does not pass through Do, so it is a change by the test and not a call on the source. A missing
// collection or key is no error.
void FakeSource::Remove(std::string_view collection, const mongoid::DocID& key) {
  auto id = OrderedID::Of(key);
  if (!id) return;  // no document can have such a key
  std::lock_guard lk(mu_);
  auto coll = colls_.find(collection);
  if (coll != colls_.end()) coll->second.docs.erase(*id);
}

// Returns a copy so that callers can walk the ids without holding mu_. PlanPartitions depends on
// that, because its count lookup locks mu_ during the walk.
std::vector<OrderedID> FakeSource::idsOf(std::string_view collection) const {
  std::lock_guard lk(mu_);
  std::vector<OrderedID> ids;
  if (auto it = colls_.find(collection); it != colls_.end()) {
    for (const auto& [id, doc] : it->second.docs) ids.push_back(id);
  }
  return ids;
}

int64_t FakeSource::countOf(std::string_view collection) const {
  std::lock_guard lk(mu_);
  auto it = colls_.find(collection);
  if (it == colls_.end()) return 0;
  // An estimate wins even over an empty collection, but an unknown collection counts as 0.
  if (it->second.estimate) return *it->second.estimate;
  return static_cast<int64_t>(it->second.docs.size());
}

// Finds the failure planned for exactly this collection and lower bound and uses up one of its
// attempts. With times 2, the first read leaves 1 and the second reaches 0 and removes the entry.
// A times of zero or less is not counted down, so such a failure stays.
std::optional<ReadFailure> FakeSource::takeReadFailure(std::string_view collection,
                                                       const mongoid::MongoID& lower) {
  std::lock_guard lk(mu_);
  for (auto it = read_failures_.begin(); it != read_failures_.end(); ++it) {
    if (it->collection != collection || !it->lower.Equal(lower)) continue;
    // Copied first, because the erase below would leave the iterator dangling.
    ReadFailure taken = *it;
    if (it->times > 0 && --it->times == 0) read_failures_.erase(it);
    return taken;
  }
  return std::nullopt;
}

// Copies the matching documents in _id order. An empty strategy or "single" takes the whole
// collection and ignores the bounds; "sampled" and "ranged" apply them. An unknown strategy is an
// error even if the collection does not exist, while an unknown collection alone gives an empty
// list.
base::Result<std::vector<bson::Raw>> FakeSource::selectRange(std::string_view collection,
                                                             std::string_view strategy,
                                                             const mongoid::MongoID& lower,
                                                             const mongoid::MongoID& upper) const {
  const bool whole = strategy.empty() || strategy == "single";
  if (!whole && strategy != "sampled" && strategy != "ranged") {
    return base::Errorf("unknown strategy {}", base::Quote(strategy));
  }
  // Equal bounds ask for a single _id value, which is matched by equality instead of by inRange. A
  // lower bound of Min is left out of this case.
  const bool point = !lower.IsMin() && lower.Equal(upper);
  const OrderedID point_bound = OrderedID::Bound(lower);
  std::lock_guard lk(mu_);
  std::vector<bson::Raw> out;
  auto it = colls_.find(collection);
  if (it == colls_.end()) return out;
  for (const auto& [id, doc] : it->second.docs) {
    const bool match = whole   ? true
                       : point ? std::is_eq(queryCompare(id, point_bound))
                               : inRange(id, lower, upper);
    if (match) out.push_back(doc);
  }
  return out;
}

base::Result<bson::Raw> FakeSource::CaptureT0(const base::Context& ctx) {
  bson::Raw token;
  auto st = Do(ctx, Call{.op = Op::CaptureT0}, [&]() -> base::Status {
    // The lock spans both the count and the append, so two concurrent captures cannot get the same
    // number. The first token reads "t0-1", the second "t0-2".
    std::lock_guard lk(mu_);
    auto doc = bson::Doc::FromJSON(fmt::format(R"({{"_data": "t0-{}"}})", t0_tokens_.size() + 1));
    if (!doc) return doc.error();
    token = doc->ToRaw();
    t0_tokens_.push_back(token);
    return base::OkStatus();
  });
  if (!st) return st.error();
  return token;
}

base::Status FakeSource::Close(const base::Context& ctx) {
  return Do(ctx, Call{.op = Op::Close}, [] { return base::OkStatus(); });
}

base::Result<std::string> FakeSource::ClusterID(const base::Context& ctx) {
  std::string id;
  auto st = Do(ctx, Call{.op = Op::ClusterID}, [&] {
    std::lock_guard lk(mu_);
    id = cluster_id_;
    return base::OkStatus();
  });
  if (!st) return st.error();
  return id;
}

base::Result<int64_t> FakeSource::EstimateCount(const base::Context& ctx,
                                                std::string_view collection) {
  int64_t n = 0;
  auto st = Do(ctx, Call{.op = Op::EstimateCount, .collection = std::string(collection)}, [&] {
    n = countOf(collection);
    return base::OkStatus();
  });
  if (!st) return st.error();
  return n;
}

base::Result<int64_t> FakeSource::EstimateSize(const base::Context& ctx,
                                               std::string_view collection) {
  int64_t bytes = 0;
  auto st = Do(ctx, Call{.op = Op::EstimateSize, .collection = std::string(collection)}, [&] {
    std::lock_guard lk(mu_);
    auto it = colls_.find(collection);
    if (it == colls_.end()) return base::OkStatus();
    // A size set by the test wins; otherwise the result is the sum of the documents' BSON bytes,
    // and 0 for an unknown collection.
    if (it->second.size) {
      bytes = *it->second.size;
      return base::OkStatus();
    }
    for (const auto& [id, doc] : it->second.docs) bytes += static_cast<int64_t>(doc.size());
    return base::OkStatus();
  });
  if (!st) return st.error();
  return bytes;
}

base::Result<std::vector<std::string>> FakeSource::ListCollections(const base::Context& ctx) {
  std::vector<std::string> names;
  auto st = Do(ctx, Call{.op = Op::ListCollections}, [&] {
    std::lock_guard lk(mu_);
    names = order_;
    return base::OkStatus();
  });
  if (!st) return st.error();
  return names;
}

base::Result<uint64_t> FakeSource::AwaitMajority(const base::Context& ctx) {
  auto st = Do(ctx, Call{.op = Op::AwaitMajority}, [] { return base::OkStatus(); });
  if (!st) return st.error();
  // There is no replication to wait for, so a successful call gives 0 each time.
  return uint64_t{0};
}

// A missing collection or document is a success with no value. A key that OrderedID rejects is an
// error here, whereas Remove ignores it.
base::Result<std::optional<mongodb::Document>> FakeSource::Get(const base::Context& ctx,
                                                               std::string_view collection,
                                                               const mongoid::DocID& key) {
  std::optional<mongodb::Document> found;
  auto st = Do(ctx, Call{.op = Op::Get, .collection = std::string(collection), .key = key},
               [&]() -> base::Status {
                 auto id = OrderedID::Of(key);
                 if (!id) return id.error();
                 std::lock_guard lk(mu_);
                 if (auto coll = colls_.find(collection); coll != colls_.end()) {
                   if (auto doc = coll->second.docs.find(*id); doc != coll->second.docs.end()) {
                     found = mongodb::Document{std::string(collection), doc->second};
                   }
                 }
                 return base::OkStatus();
               });
  if (!st) return st.error();
  return found;
}

base::Result<std::vector<bson::Raw>> FakeSource::ListIndexes(const base::Context& ctx,
                                                             std::string_view collection) {
  std::vector<bson::Raw> specs;
  auto st = Do(ctx, Call{.op = Op::ListIndexes, .collection = std::string(collection)}, [&] {
    // The _id index comes first, followed by the added ones in their order. An unknown collection
    // also lists the _id index.
    specs.push_back(defaultIDIndex());
    std::lock_guard lk(mu_);
    if (auto it = colls_.find(collection); it != colls_.end()) {
      specs.insert(specs.end(), it->second.indexes.begin(), it->second.indexes.end());
    }
    return base::OkStatus();
  });
  if (!st) return st.error();
  return specs;
}

// The token is only passed along in the Call and does not choose a position. Streams read from the
// one shared channel, so an item taken by one is gone for the others, and a reopened stream goes
// on with what is left instead of replaying.
std::unique_ptr<base::TaskQueue<mongodb::StreamItem>> FakeSource::OpenChangeStream(
    const base::Context& ctx, const bson::Raw& token) {
  return std::make_unique<base::TaskQueue<mongodb::StreamItem>>(
      ctx, kStreamQueue, 1,
      [this, token, feed = stream_](const base::Context& task_ctx, StreamSink& out) {
        // The opening happens in the queue's task, after this method has returned a queue, so its
        // error can only reach the consumer as an item.
        auto opened = Do(task_ctx, Call{.op = Op::OpenChangeStream, .token = token},
                         [] { return base::OkStatus(); });
        if (!opened) return sendLast(out, mongodb::StreamItem::Failure(opened.error()));
        for (;;) {
          auto item = feed->Recv(task_ctx);
          if (!item) return sendLast(out, mongodb::StreamItem::Failure(item.error()));
          if (!item->has_value()) return;  // ended by the test
          if (auto st = out.Send(task_ctx, std::move(**item)); !st) {
            // The consumer closed the queue, so there is nobody left to tell.
            if (base::Is(st.error(), base::ErrChanClosed)) return;
            return sendLast(out, mongodb::StreamItem::Failure(st.error()));
          }
        }
      });
}

// The closure gives the planner two lookups, one for the _id at an edge and one for the count. The
// ids are copied once, so all edge lookups of a plan see the same documents even if a test changes
// the collection meanwhile.
base::Result<mongodb::PartitionPlan> FakeSource::PlanPartitions(const base::Context& ctx,
                                                                std::string_view collection,
                                                                int n) {
  mongodb::PartitionPlan plan;
  auto st = Do(
      ctx, Call{.op = Op::PlanPartitions, .collection = std::string(collection), .n = n},
      [&]() -> base::Status {
        const std::vector<OrderedID> ids = idsOf(collection);
        // One find-one with sort, $gt filter and skip, as the reader sends it.
        const mongodb::EdgeLookup edge = [&](const mongoid::MongoID& after, int direction,
                                             int64_t skip) -> base::Result<mongoid::MongoID> {
          const OrderedID bound = OrderedID::Bound(after);
          auto matches = [&](const OrderedID& id) {
            // An empty bound means no filter. Otherwise the id must be greater than it in both
            // directions; the direction only decides from which end the walk starts.
            return after.Empty() || std::is_gt(queryCompare(id, bound));
          };
          int64_t passed = 0;
          // No value means "go on"; a value, even one holding an error, ends the walk. With _ids 1
          // to 5, after 2 and skip 1, going up passes over 3 and returns 4, while going down
          // passes over 5 and also returns 4.
          auto visit = [&](const OrderedID& id) -> std::optional<base::Result<mongoid::MongoID>> {
            if (!matches(id)) return std::nullopt;
            if (passed++ < skip) return std::nullopt;
            return decodeID(id);
          };
          if (direction > 0) {
            for (const OrderedID& id : ids) {
              if (auto found = visit(id)) return *found;
            }
          } else {
            for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
              if (auto found = visit(*it)) return *found;
            }
          }
          // Fewer matches than skip asks for, or none, is not an error: the empty MongoID says
          // there is no such document.
          return mongoid::MongoID();
        };
        const mongodb::CountLookup count = [&]() -> base::Result<int64_t> {
          // Uses the estimate if one was set, so the count may disagree with the ids the edge
          // lookup walks.
          return countOf(collection);
        };
        auto planned = mongodb::planPartitions(n, edge, count);
        if (!planned) return planned.error();
        plan = std::move(*planned);
        return base::OkStatus();
      });
  if (!st) return st.error();
  return plan;
}

std::unique_ptr<base::TaskQueue<mongodb::SourceItem>> FakeSource::ReadRange(
    const base::Context& ctx, std::string_view collection, std::string_view strategy,
    const mongoid::MongoID& lower, const mongoid::MongoID& upper) {
  // The task may run after the caller's arguments are gone, so the Call owns copies of the strings
  // and bounds, and the function reads only those.
  Call call{.op = Op::ReadRange,
            .collection = std::string(collection),
            .strategy = std::string(strategy),
            .lower = lower,
            .upper = upper};
  // Batches of one: each document moves as soon as the consumer has room.
  return std::make_unique<base::TaskQueue<mongodb::SourceItem>>(
      ctx, kRangeQueue, 1,
      [this, call = std::move(call)](const base::Context& task_ctx, RangeSink& out) {
        // Sending happens inside the closure, so the call passed to Do ends only after the last
        // document was sent or an error stopped it.
        auto st = Do(task_ctx, call, [&]() -> base::Status {
          auto docs = selectRange(call.collection, call.strategy, call.lower, call.upper);
          if (!docs) return docs.error();
          // Taken once per read and before anything is sent, so an attempt is used up even if the
          // consumer leaves before the failure is reached.
          const auto failure = takeReadFailure(call.collection, call.lower);
          size_t sent = 0;
          for (bson::Raw& doc : *docs) {
            // Checked before each send: with after 2 and five documents, two are delivered and the
            // error takes the place of the third.
            if (failure && sent == failure->after) return failure->err;
            auto item = mongodb::SourceItem::Of(mongodb::Document{call.collection, std::move(doc)});
            if (auto s = out.Send(task_ctx, std::move(item)); !s) return s.error();
            ++sent;
          }
          // A planned failure strikes even when the range holds no more than `after` documents:
          // with after 10 and three documents, all three are sent and then the error.
          if (failure) return failure->err;
          return base::OkStatus();
        });
        // A closed queue means the consumer stopped reading, which is not a failure of the read.
        // Other errors become the last item.
        if (!st && !base::Is(st.error(), base::ErrChanClosed)) {
          sendLast(out, mongodb::SourceItem::Failure(st.error()));
        }
      });
}

namespace {
// What one server reply holds at most (its 16 MiB BSON cap).
constexpr size_t kReplyBytes = size_t{16} << 20;
}  // namespace

// Gives a range in one piece, or no value when it does not fit and has to be read with ReadRange.
// It goes through Do as Op::ReadRange too, told apart by n, which is max_docs capped to what an
// int holds.
base::Result<std::optional<std::vector<mongodb::Document>>> FakeSource::ReadWholeRange(
    const base::Context& ctx, std::string_view collection, std::string_view strategy,
    const mongoid::MongoID& lower, const mongoid::MongoID& upper, int64_t max_docs) {
  Call call{.op = Op::ReadRange,
            .collection = std::string(collection),
            .strategy = std::string(strategy),
            .lower = lower,
            .upper = upper,
            .n = static_cast<int>(std::min<int64_t>(max_docs, std::numeric_limits<int>::max()))};
  std::optional<std::vector<mongodb::Document>> whole;
  auto st = Do(ctx, call, [&]() -> base::Status {
    auto docs = selectRange(call.collection, call.strategy, call.lower, call.upper);
    if (!docs) return docs.error();
    // Too many, or more than the server's 16 MiB reply holds: the first
    // reply is dropped and the range read again the usual way, which is
    // where a planned failure then strikes.
    size_t bytes = 0;
    for (const bson::Raw& doc : *docs) bytes += doc.size();
    // Both limits are inclusive: with max_docs 100, a range of 100 documents is returned whole and
    // one of 101 gives no value. The comparison uses max_docs itself, not the capped n.
    if (static_cast<int64_t>(docs->size()) > max_docs || bytes > kReplyBytes) {
      return base::OkStatus();
    }
    // The failure's `after` plays no part here, since one reply either arrives whole or not at
    // all.
    if (const auto failure = takeReadFailure(call.collection, call.lower)) return failure->err;
    // Set even for an empty range, so that "no documents" differs from "does not fit".
    whole.emplace();
    for (bson::Raw& doc : *docs)
      whole->push_back(mongodb::Document{call.collection, std::move(doc)});
    return base::OkStatus();
  });
  if (!st) return st.error();
  return whole;
}

// Gives one entry per requested collection, in the order asked: its documents, or no value if it
// holds more than max_docs. An error in any of them fails the whole call, and the entries
// collected so far are dropped.
base::Result<std::vector<std::optional<std::vector<mongodb::Document>>>>
FakeSource::ReadWholeCollections(const base::Context& ctx, std::span<const std::string> collections,
                                 int64_t max_docs) {
  Call call{.op = Op::ReadWholeCollections,
            .n = static_cast<int>(std::min<int64_t>(max_docs, std::numeric_limits<int>::max())),
            .collections = {collections.begin(), collections.end()}};
  std::vector<std::optional<std::vector<mongodb::Document>>> out;
  auto st = Do(ctx, call, [&]() -> base::Status {
    size_t bytes = 0;
    for (const std::string& collection : collections) {
      {
        // The failure is looked at but not taken, so its attempts remain for a later read of the
        // range. The inner scope releases mu_ before selectRange locks it again.
        std::lock_guard lk(mu_);
        for (const ReadFailure& f : read_failures_) {
          if (f.collection == collection && f.lower.IsMin()) return f.err;
        }
      }
      auto docs =
          selectRange(collection, "single", mongoid::MongoID::Min(), mongoid::MongoID::Max());
      if (!docs) return docs.error();
      // Added before the size check, so a collection that is too large still has its entry and the
      // results stay aligned with the request.
      auto& whole = out.emplace_back();
      if (static_cast<int64_t>(docs->size()) > max_docs) {
        // The look into a larger one: max_docs + 1 of its documents.
        for (size_t i = 0; i <= static_cast<size_t>(max_docs); ++i) bytes += (*docs)[i].size();
        continue;
      }
      whole.emplace();
      for (bson::Raw& doc : *docs) {
        bytes += doc.size();
        whole->push_back(mongodb::Document{collection, std::move(doc)});
      }
    }
    // The limit applies to all collections together, so several that would fit alone can still
    // fail as a group. This is an error, not an entry without a value.
    if (bytes > kReplyBytes)
      return base::Error("the collections' documents do not fit in one reply");
    return base::OkStatus();
  });
  if (!st) return st.error();
  return out;
}

// Splits the sorted ids into k equal slices and takes the middle of each, so the same documents
// give the same boundaries on every call.
base::Result<std::vector<mongoid::MongoID>> FakeSource::SampleIDBoundaries(
    const base::Context& ctx, std::string_view collection, int n) {
  std::vector<mongoid::MongoID> kept;
  auto st =
      Do(ctx, Call{.op = Op::SampleIDBoundaries, .collection = std::string(collection), .n = n},
         [&]() -> base::Status {
           const std::vector<OrderedID> ids = idsOf(collection);
           const size_t count = ids.size();
           // An n below 1 counts as 1, and k never exceeds the number of ids. An empty collection
           // gives k = 0, so the loop, with its division by k, does not run.
           const size_t k = std::min(static_cast<size_t>(std::max(n, 1)), count);
           for (size_t i = 0; i < k; ++i) {
             // With 10 ids and k = 3 the positions are 1, 5 and 8. The last position is always
             // below count, because 2k - 1 is less than 2k.
             auto id = decodeID(ids[(2 * i + 1) * count / (2 * k)]);
             if (!id) return id.error();
             mongodb::keepDistinct(kept, std::move(*id));
           }
           return base::OkStatus();
         });
  if (!st) return st.error();
  return kept;
}

// Picks the same positions as SampleIDBoundaries but returns the keys themselves without decoding
// them, so an _id type that decodeID refuses does not fail this call. With four documents and n =
// 2 it gives the keys at positions 1 and 3.
base::Result<std::vector<mongoid::DocID>> FakeSource::SampleKeys(const base::Context& ctx,
                                                                 std::string_view collection,
                                                                 int n) {
  std::vector<mongoid::DocID> kept;
  auto st = Do(ctx, Call{.op = Op::SampleKeys, .collection = std::string(collection), .n = n},
               [&]() -> base::Status {
                 const std::vector<OrderedID> ids = idsOf(collection);
                 const size_t count = ids.size();
                 const size_t k = std::min(static_cast<size_t>(std::max(n, 1)), count);
                 for (size_t i = 0; i < k; ++i) {
                   const mongoid::DocID& key = ids[(2 * i + 1) * count / (2 * k)].Key();
                   // The ids are sorted, so comparing with the last kept key is enough to drop
                   // repeats.
                   if (kept.empty() || kept.back() != key) kept.push_back(key);
                 }
                 return base::OkStatus();
               });
  if (!st) return st.error();
  return kept;
}

// The options are ignored: documents come in _id order whether or not a sort is asked for.
base::Status FakeSource::Scan(const base::Context& ctx, std::string_view collection,
                              const bson::Raw& filter, const bson::Raw& /*options*/,
                              const std::function<bool(std::span<const uint8_t>)>& each) {
  const KeyRange range = RangeOfFilter(filter);
  std::vector<bson::Raw> docs;
  auto st =
      Do(ctx, Call{.op = Op::Scan, .collection = std::string(collection), .filter = filter}, [&] {
        std::lock_guard lk(mu_);
        if (auto coll = colls_.find(collection); coll != colls_.end()) {
          for (const auto& [id, doc] : coll->second.docs) {
            if (range.Contains(id.Key())) docs.push_back(doc);
          }
        }
        return base::OkStatus();
      });
  if (!st) return st;
  // The callback runs on copies, after Do has returned and mu_ is released, so it may call back
  // into this source. A false from it ends the scan early, which still counts as success.
  for (const bson::Raw& doc : docs) {
    if (!each(doc.bytes())) break;
  }
  return base::OkStatus();
}

base::Result<bson::Raw> FakeSource::CollectionOptions(const base::Context& ctx,
                                                      std::string_view collection) {
  auto st = Do(ctx, Call{.op = Op::CollectionOptions, .collection = std::string(collection)},
               [] { return base::OkStatus(); });
  if (!st) return st.error();
  {
    // Read after Do has returned, so options that a test sets while the call is held there are
    // already seen.
    std::lock_guard lk(mu_);
    if (auto c = colls_.find(collection); c != colls_.end() && c->second.options) {
      return *c->second.options;
    }
  }
  // An unknown collection and one without options get the same fixed document instead of an error.
  // The length is given explicitly because the literal contains zero bytes, at which a C string
  // would end.
  return bson::Raw::Copy(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("\x05\x00\x00\x00\x00"), 5));
}

}  // namespace ferrolt::migrate
