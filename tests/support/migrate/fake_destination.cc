/*
 * Holds documents, index specs and collection options in maps keyed by database and collection,
 * and answers destination calls from them, with failures that a test scripts beforehand. Each
 * destination call becomes a Call record that goes through Do to Run, along with a function that
 * does the work. In all but CollectionOptions that function takes mu_ and first asks
 * takeCallFailureLocked for a scripted error. The three bulk writes meet in bulk, which also
 * applies result cuts and failures of single keys. Methods whose names end in Locked expect mu_ to
 * be held already.
 */
#include "support/migrate/fake_destination.h"

#include <algorithm>
#include <utility>

#include "bson/element.h"
#include "mongoid/order.h"
#include "support/migrate/range_filter.h"
#include "tolmen/errors.h"

namespace ferrolt::migrate {

std::string_view String(DestinationOp op) {
  // With no default case, a compiler that checks enum switches can point out an operation added
  // without a name. The return below the switch serves values outside the enumerators.
  switch (op) {
    case DestinationOp::BuildIndexes:
      return "BuildIndexes";
    case DestinationOp::BulkDelete:
      return "BulkDelete";
    case DestinationOp::BulkInsert:
      return "BulkInsert";
    case DestinationOp::BulkUpsert:
      return "BulkUpsert";
    case DestinationOp::Close:
      return "Close";
    case DestinationOp::Get:
      return "Get";
    case DestinationOp::DropIndex:
      return "DropIndex";
    case DestinationOp::DropCollection:
      return "DropCollection";
    case DestinationOp::CollectionOptions:
      return "CollectionOptions";
    case DestinationOp::RenameCollection:
      return "RenameCollection";
    case DestinationOp::ListIndexes:
      return "ListIndexes";
    case DestinationOp::Scan:
      return "Scan";
  }
  return "unknown";
}

// Callers come here without holding mu_, because the function they pass takes it itself.
base::Status FakeDestination::Do(const base::Context& ctx, Call call,
                                 const std::function<base::Status()>& apply) {
  return Run(ctx, std::move(call), "", apply);
}

// Writes straight into the map, without a Call, so seeding a test neither uses up a scripted
// failure nor meets one. A document already stored under the key is replaced.
void FakeDestination::Put(const tolmen::Document& doc) {
  std::lock_guard lk(mu_);
  docs_[{doc.Database, doc.Collection}].insert_or_assign(doc.Key, doc.BSON);
}

void FakeDestination::SortIDsBytewise(bool on) {
  std::lock_guard lk(mu_);
  bytewise_order_ = on;
}

void FakeDestination::SetOptions(std::string_view database, std::string_view collection,
                                 bson::Raw options) {
  std::lock_guard lk(mu_);
  options_[{std::string(database), std::string(collection)}] = std::move(options);
}

// A positive times is counted down by matching calls, so 2 fails the next two calls of op. With 0
// or less the failure stays for good and hides later entries for the same op. Entries are tried in
// the order they were added: two entries with times 1 give the first error, then the second.
void FakeDestination::FailCalls(Op op, base::Error err, int times) {
  std::lock_guard lk(mu_);
  call_failures_.push_back({op, std::move(err), times});
}

void FakeDestination::FailKey(KeyFailure failure) {
  std::lock_guard lk(mu_);
  key_failures_.push_back(std::move(failure));
}

// Scripts a bulk call that returns results for only its first keep writes. The written flag
// decides whether the remaining writes still take effect in the store. Cuts are used in the order
// they were added, whichever bulk operation comes next.
void FakeDestination::CutResults(size_t keep, bool written, int times) {
  std::lock_guard lk(mu_);
  cuts_.push_back({keep, written, times});
}

// Reads the map directly, without a Call, so checking the outcome disturbs no scripted failure. An
// absent collection and an absent key both give nullopt, and a hit is a copy that later writes do
// not change.
std::optional<bson::Raw> FakeDestination::Stored(std::string_view database,
                                                 std::string_view collection,
                                                 const mongoid::DocID& key) const {
  std::lock_guard lk(mu_);
  auto ns = docs_.find({std::string(database), std::string(collection)});
  if (ns == docs_.end()) return std::nullopt;
  auto it = ns->second.find(key);
  if (it == ns->second.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<mongoid::DocID, bson::Raw>> FakeDestination::Documents(
    std::string_view database, std::string_view collection) const {
  std::lock_guard lk(mu_);
  auto ns = docs_.find({std::string(database), std::string(collection)});
  if (ns == docs_.end()) return {};
  return {ns->second.begin(), ns->second.end()};
}

size_t FakeDestination::Count(std::string_view database, std::string_view collection) const {
  std::lock_guard lk(mu_);
  auto ns = docs_.find({std::string(database), std::string(collection)});
  return ns == docs_.end() ? 0 : ns->second.size();
}

std::vector<bson::Raw> FakeDestination::Indexes(std::string_view database,
                                                std::string_view collection) const {
  std::lock_guard lk(mu_);
  auto it = indexes_.find({std::string(database), std::string(collection)});
  return it == indexes_.end() ? std::vector<bson::Raw>{} : it->second;
}

// A collection with no recorded indexes gives an empty list, not an error.
base::Result<std::vector<bson::Raw>> FakeDestination::ListIndexes(const base::Context& ctx,
                                                                  std::string_view database,
                                                                  std::string_view collection) {
  std::vector<bson::Raw> out;
  Call call{.op = Op::ListIndexes,
            .database = std::string(database),
            .collection = std::string(collection)};
  auto st = Do(ctx, std::move(call), [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (auto err = takeCallFailureLocked(Op::ListIndexes)) return *err;
    if (auto it = indexes_.find({std::string(database), std::string(collection)});
        it != indexes_.end()) {
      out = it->second;
    }
    return base::OkStatus();
  });
  if (!st) return st.error();
  return out;
}

base::Status FakeDestination::DropIndex(const base::Context& ctx, std::string_view database,
                                        std::string_view collection, std::string_view name) {
  Call call{.op = Op::DropIndex,
            .database = std::string(database),
            .collection = std::string(collection)};
  return Do(ctx, std::move(call), [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (auto err = takeCallFailureLocked(Op::DropIndex)) return *err;
    auto& specs = indexes_[{std::string(database), std::string(collection)}];
    // A spec without a name, or with one that is not a string, matches nothing and so is never
    // dropped here.
    const auto named = [&](const bson::Raw& spec) {
      auto n = bson::Find(spec.bytes(), "name");
      return n && BSON_ITER_HOLDS_UTF8(&*n) && bson::Utf8(*n) == name;
    };
    // Dropping an unknown index is an error, and this check comes first because erase_if would
    // pass over a missing name silently.
    if (std::none_of(specs.begin(), specs.end(), named)) {
      return base::Errorf("index not found with name [{}]", name);
    }
    std::erase_if(specs, named);
    return base::OkStatus();
  });
}

base::Result<bson::Raw> FakeDestination::CollectionOptions(const base::Context& ctx,
                                                           std::string_view database,
                                                           std::string_view collection) {
  Call call{.op = Op::CollectionOptions,
            .database = std::string(database),
            .collection = std::string(collection)};
  auto st = Do(ctx, std::move(call), [] { return base::OkStatus(); });
  if (!st) return st.error();
  {
    // The lookup happens only after Do has succeeded, so a call that Run refuses returns its error
    // and no options.
    std::lock_guard lk(mu_);
    if (auto o = options_.find({std::string(database), std::string(collection)});
        o != options_.end()) {
      return o->second;
    }
  }
  // With no options set, the answer is an empty BSON document: a little-endian length of 5
  // followed by the closing zero. The size is passed explicitly because the literal contains zero
  // bytes.
  return bson::Raw::Copy(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("\x05\x00\x00\x00\x00"), 5));
}

// Dropping a collection that does not exist succeeds, since erasing an absent key does nothing.
base::Status FakeDestination::DropCollection(const base::Context& ctx, std::string_view database,
                                             std::string_view collection) {
  Call call{.op = Op::DropCollection,
            .database = std::string(database),
            .collection = std::string(collection)};
  return Do(ctx, std::move(call), [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (auto err = takeCallFailureLocked(Op::DropCollection)) return *err;
    docs_.erase({std::string(database), std::string(collection)});
    indexes_.erase({std::string(database), std::string(collection)});
    return base::OkStatus();
  });
}

base::Status FakeDestination::RenameCollection(const base::Context& ctx, std::string_view database,
                                               std::string_view from, std::string_view to) {
  // The record carries the source name as its collection; the target name is not part of it.
  Call call{.op = Op::RenameCollection,
            .database = std::string(database),
            .collection = std::string(from)};
  return Do(ctx, std::move(call), [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (auto err = takeCallFailureLocked(Op::RenameCollection)) return *err;
    const nsKey source{std::string(database), std::string(from)};
    const nsKey target{std::string(database), std::string(to)};
    // Documents or indexes alone are enough for the source to exist. For the half that is missing,
    // operator[] below supplies an empty one, so whatever the target held before is replaced in
    // both maps.
    if (!docs_.contains(source) && !indexes_.contains(source)) {
      return base::Errorf("Source collection {}.{} does not exist", database, from);
    }
    docs_[target] = std::move(docs_[source]);
    indexes_[target] = std::move(indexes_[source]);
    docs_.erase(source);
    indexes_.erase(source);
    return base::OkStatus();
  });
}

// Works in two steps: the matching documents are copied out under the lock, then handed to each
// after it is released. The callback may therefore call this object again, and it sees the
// collection as it was when the copy was made.
base::Status FakeDestination::Scan(const base::Context& ctx, std::string_view database,
                                   std::string_view collection, const bson::Raw& filter,
                                   const bson::Raw& options,
                                   const std::function<bool(std::span<const uint8_t>)>& each) {
  const KeyRange range = RangeOfFilter(filter);
  // Only the presence of a sort option counts; its fields and direction are not read.
  const bool sorted = bson::Find(options.bytes(), "sort").has_value();
  std::vector<std::pair<mongoid::DocID, bson::Raw>> keyed;
  Call call{
      .op = Op::Scan, .database = std::string(database), .collection = std::string(collection)};
  auto st = Do(ctx, std::move(call), [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (auto err = takeCallFailureLocked(Op::Scan)) return *err;
    if (auto it = docs_.find({std::string(database), std::string(collection)}); it != docs_.end()) {
      for (const auto& [key, doc] : it->second) {
        if (range.Contains(key)) keyed.emplace_back(key, doc);
      }
    }
    return base::OkStatus();
  });
  if (!st) return st;
  // Without a sort, or with SortIDsBytewise on, documents keep the order of the map. Otherwise
  // they are put in the order of CompareKeys, and keys that compare equal stay in map order.
  if (sorted && !bytewise_order_) {
    std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
      return mongoid::CompareKeys(a.first, b.first) < 0;
    });
  }
  std::vector<bson::Raw> docs;
  for (auto& [key, doc] : keyed) docs.push_back(std::move(doc));
  for (const bson::Raw& doc : docs) {
    // A callback that returns false ends the scan early, which still counts as success.
    if (!each(doc.bytes())) break;
  }
  return base::OkStatus();
}

std::optional<base::Error> FakeDestination::takeCallFailureLocked(Op op) {
  for (auto it = call_failures_.begin(); it != call_failures_.end(); ++it) {
    if (it->op != op) continue;
    // Copied before the entry may be erased, as erasing invalidates the iterator.
    base::Error err = it->err;
    // With times 1 the countdown reaches 0 and the entry goes; with times 0 the first test fails,
    // so nothing is counted and the entry stays.
    if (it->times > 0 && --it->times == 0) call_failures_.erase(it);
    return err;
  }
  return std::nullopt;
}

// Only the front entry is looked at, and each bulk call that gets this far uses one turn of it.
// The copy is taken first, because the entry may be erased on its last turn.
std::optional<FakeDestination::resultCut> FakeDestination::takeCutLocked() {
  if (cuts_.empty()) return std::nullopt;
  resultCut cut = cuts_.front();
  if (cuts_.front().times > 0 && --cuts_.front().times == 0) cuts_.erase(cuts_.begin());
  return cut;
}

// An entry without an op matches the key in any bulk operation. The returned result stands in for
// the write, so the store keeps what it had for that key.
std::optional<tolmen::WriteResult> FakeDestination::takeKeyFailureLocked(
    Op op, const mongoid::DocID& key) {
  for (auto it = key_failures_.begin(); it != key_failures_.end(); ++it) {
    if (it->key != key || (it->op && *it->op != op)) continue;
    tolmen::WriteResult r{.Key = key, .Err = it->err, .Retryable = it->retryable};
    if (it->times > 0 && --it->times == 0) key_failures_.erase(it);
    return r;
  }
  return std::nullopt;
}

// Runs the writes in order, with keys[i] belonging to writes[i], so both lists must be the same
// length. With three writes and a cut of keep 1, one result comes back; the other two writes are
// applied if written is true and skipped if it is false. A scripted failure of the whole call
// applies none of them.
base::Result<std::vector<tolmen::WriteResult>> FakeDestination::bulk(
    const base::Context& ctx, Call call, const std::vector<writeFn>& writes) {
  // The operation and the keys are copied out here because call is moved into Do below.
  const Op op = call.op;
  const std::vector<mongoid::DocID> keys = call.keys;
  std::vector<tolmen::WriteResult> results;
  auto st = Do(ctx, std::move(call), [&]() -> base::Status {
    std::lock_guard lk(mu_);
    // Checked before the cut is taken, so a call that fails as a whole leaves the cut for the next
    // one.
    if (auto err = takeCallFailureLocked(op)) return *err;
    const auto cut = takeCutLocked();
    for (size_t i = 0; i < writes.size(); ++i) {
      const bool reported = !cut || i < cut->keep;
      // Skipped writes do not reach the key failures, so those keep their remaining count.
      if (!reported && !cut->written) continue;
      auto r = takeKeyFailureLocked(op, keys[i]);
      // The write runs with mu_ held, which is why the functions built by the bulk methods touch
      // docs_ without locking.
      if (!r) r = writes[i]();
      if (reported) results.push_back(std::move(*r));
    }
    return base::OkStatus();
  });
  if (!st) return st.error();
  return results;
}

// Each document names its own database and collection, so those fields of the Call stay empty. The
// stored functions refer to docs and write rather than copying them, so they must not be run after
// this method returns.
base::Result<std::vector<tolmen::WriteResult>> FakeDestination::bulkDocs(
    const base::Context& ctx, Op op, std::span<const tolmen::Document> docs,
    const std::function<tolmen::WriteResult(const tolmen::Document&)>& write) {
  Call call{.op = op, .docs = {docs.begin(), docs.end()}};
  std::vector<writeFn> writes;
  for (const tolmen::Document& doc : docs) {
    call.keys.push_back(doc.Key);
    writes.emplace_back([&write, &doc] { return write(doc); });
  }
  return bulk(ctx, std::move(call), writes);
}

base::Result<std::vector<tolmen::WriteResult>> FakeDestination::BulkInsert(
    const base::Context& ctx, std::span<const tolmen::Document> docs) {
  return bulkDocs(ctx, Op::BulkInsert, docs, [this](const tolmen::Document& doc) {
    // emplace leaves an existing document untouched, and the result then says Duplicate. The same
    // holds for a key that appears twice in one batch: the first is stored, the second is the
    // duplicate.
    const bool inserted = docs_[{doc.Database, doc.Collection}].emplace(doc.Key, doc.BSON).second;
    return tolmen::WriteResult{.Key = doc.Key, .Duplicate = !inserted};
  });
}

base::Result<std::vector<tolmen::WriteResult>> FakeDestination::BulkUpsert(
    const base::Context& ctx, std::span<const tolmen::Document> docs) {
  return bulkDocs(ctx, Op::BulkUpsert, docs, [this](const tolmen::Document& doc) {
    // An existing document is replaced whole, so of two documents with one key in a batch the
    // later one remains.
    docs_[{doc.Database, doc.Collection}].insert_or_assign(doc.Key, doc.BSON);
    return tolmen::WriteResult{.Key = doc.Key};
  });
}

base::Result<std::vector<tolmen::WriteResult>> FakeDestination::BulkDelete(
    const base::Context& ctx, std::string_view database, std::string_view collection,
    std::span<const mongoid::DocID> keys) {
  Call call{.op = Op::BulkDelete,
            .database = std::string(database),
            .collection = std::string(collection),
            .keys = {keys.begin(), keys.end()}};
  const nsKey ns{std::string(database), std::string(collection)};
  std::vector<writeFn> writes;
  for (const mongoid::DocID& key : keys) {
    writes.emplace_back([this, &ns, &key] {
      // Looking up with find avoids creating an empty collection as a side effect. A key or
      // collection that is absent gives the same plain result as a real delete.
      if (auto it = docs_.find(ns); it != docs_.end()) it->second.erase(key);
      return tolmen::WriteResult{.Key = key};
    });
  }
  return bulk(ctx, std::move(call), writes);
}

base::Status FakeDestination::BuildIndexes(const base::Context& ctx, std::string_view database,
                                           std::string_view collection,
                                           std::span<const bson::Raw> definitions) {
  Call call{.op = Op::BuildIndexes,
            .database = std::string(database),
            .collection = std::string(collection),
            .indexes = {definitions.begin(), definitions.end()}};
  return Do(ctx, std::move(call), [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (auto err = takeCallFailureLocked(Op::BuildIndexes)) return *err;
    auto& specs = indexes_[{std::string(database), std::string(collection)}];
    // Specs are appended in the order given, after those of earlier calls, and that is the order
    // Indexes and ListIndexes return.
    specs.insert(specs.end(), definitions.begin(), definitions.end());
    return base::OkStatus();
  });
}

// Nothing stored is cleared, so a test can still inspect the documents after closing.
base::Status FakeDestination::Close(const base::Context& ctx) {
  return Do(ctx, Call{.op = Op::Close}, [&]() -> base::Status {
    std::lock_guard lk(mu_);
    if (auto err = takeCallFailureLocked(Op::Close)) return *err;
    return base::OkStatus();
  });
}

base::Result<bson::Raw> FakeDestination::Get(const base::Context& ctx, std::string_view database,
                                             std::string_view collection,
                                             const mongoid::DocID& key) {
  bson::Raw found;
  auto st = Do(ctx,
               Call{.op = Op::Get,
                    .database = std::string(database),
                    .collection = std::string(collection),
                    .keys = {key}},
               [&]() -> base::Status {
                 std::lock_guard lk(mu_);
                 // A scripted failure comes before the lookup, so it is returned even for a key
                 // that does not exist.
                 if (auto err = takeCallFailureLocked(Op::Get)) return *err;
                 auto ns = docs_.find({std::string(database), std::string(collection)});
                 // An absent collection answers just like an absent key, so callers have one error
                 // to test for.
                 if (ns == docs_.end()) return tolmen::ErrNotFound;
                 auto it = ns->second.find(key);
                 if (it == ns->second.end()) return tolmen::ErrNotFound;
                 found = it->second;
                 return base::OkStatus();
               });
  if (!st) return st.error();
  return found;
}

}  // namespace ferrolt::migrate
