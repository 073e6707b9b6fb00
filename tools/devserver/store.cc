/*
 * Holds databases, collections and documents in memory, and keeps unique-index entries and a
 * bounded oplog in step with them. A document write checks for key clashes first, then changes
 * index entries and the document, and appends its oplog entry last, so a refused write leaves
 * nothing behind. Appending stamps the entry with a growing cluster time and wakes the threads
 * blocked in WaitForOplog. Documents are immutable strings behind shared pointers, so the map and
 * the oplog share the same bytes. Lookups return raw pointers into the maps, so a caller must hold
 * the mutex from the lookup until its last use of the result.
 */
#include "devserver/store.h"

#include <fmt/format.h>

#include <ctime>
#include <random>

#include "devserver/update.h"

namespace ferrolt::devserver {
namespace {

std::string IdKeyDoc(const Value& id) { return SingleElementDoc("_id", id); }

// keyValue of a duplicate-key error: the key tuple under the pattern's field names.
std::string KeyValueDoc(std::string_view key_pattern, std::string_view tuple) {
  // Both documents are walked in step, because the tuple's field names are empty and only position
  // ties a value to its name. Pattern {a: 1, b: -1} with tuple {"": 5, "": null} gives {a: 5, b:
  // null}.
  DocBuilder kv;
  DocIter names(key_pattern);
  DocIter values(tuple);
  while (auto n = names.Next()) {
    auto v = values.Next();
    if (v) kv.AppendValue(n->key, v->value);
  }
  return kv.Finish();
}

}  // namespace

bool EncodedValueLess::operator()(const std::string& a, const std::string& b) const {
  // The common _id kinds compare without the general type dispatch.
  if (!a.empty() && !b.empty() && a[0] == b[0]) {
    // Only two values of the same type get here; int32 against int64 goes to CompareValues below.
    // The shortcuts and CompareValues must agree on one order, or lookups in the docs map would
    // miss entries.
    switch (static_cast<uint8_t>(a[0])) {
      case bsontype::kInt32:
      case bsontype::kInt64: {
        Value va = Value::Decode(a), vb = Value::Decode(b);
        int64_t x = a[0] == bsontype::kInt32 ? va.AsInt32() : va.AsInt64Raw();
        int64_t y = a[0] == bsontype::kInt32 ? vb.AsInt32() : vb.AsInt64Raw();
        return x < y;
      }
      case bsontype::kString:
        return Value::Decode(a).AsString() < Value::Decode(b).AsString();
      case bsontype::kObjectId:
        // Skips the type byte. string_view compares chars as unsigned, so this is plain byte
        // order.
        return std::string_view(a).substr(1) < std::string_view(b).substr(1);
      default:
        break;
    }
  }
  return CompareValues(Value::Decode(a), Value::Decode(b)) < 0;
}

// Inserts, updates and replaces take the _id from the post image. A delete has just its pre image,
// and drops, renames and no-ops have neither, which yields the empty string.
std::string OplogEntry::DocumentKey() const {
  const DocPtr& doc = post_image ? post_image : pre_image;
  if (!doc) return {};
  auto id = Lookup(*doc, "_id");
  return id ? IdKeyDoc(*id) : std::string();
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const std::string& IdKeyPattern() {
  // Built once on first use. C++ makes that initialisation thread-safe, so callers need no lock
  // for it.
  static const std::string pattern = [] {
    DocBuilder b;
    b.AppendInt32("_id", 1);
    return b.Finish();
  }();
  return pattern;
}

std::string NewUUIDBytes() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out(16, '\0');
  for (size_t i = 0; i < 16; i += 8) {
    uint64_t r = rng();
    for (size_t j = 0; j < 8; ++j) out[i + j] = static_cast<char>(r >> (8 * j));
  }
  // Sets the version and variant bits of a random (version 4) UUID: the high nibble of byte 6
  // becomes 4 and the top two bits of byte 8 become 10. A random 0xff turns into 0x4f in byte 6
  // and into 0xbf in byte 8.
  out[6] = static_cast<char>((out[6] & 0x0f) | 0x40);
  out[8] = static_cast<char>((out[8] & 0x3f) | 0x80);
  return out;
}

ServerError DuplicateKeyError(std::string_view db, std::string_view coll, std::string_view index,
                              std::string_view key_pattern, std::string_view key_value_doc) {
  ServerError e;
  e.code = code::kDuplicateKey;
  e.message = fmt::format("E11000 duplicate key error collection: {}.{} index: {} dup key: {}", db,
                          coll, index, ShellDocText(key_value_doc));
  DocBuilder extra;
  extra.AppendDocument("keyPattern", key_pattern);
  extra.AppendDocument("keyValue", key_value_doc);
  e.extra = extra.Finish();
  return e;
}

// A capacity of 0 is raised to 1, so the trimming in AppendLocked leaves the entry it has just
// pushed in place.
Store::Store(size_t oplog_capacity)
    : oplog_capacity_(oplog_capacity == 0 ? 1 : oplog_capacity),
      last_ts_((static_cast<uint64_t>(std::time(nullptr)) << 32) | 1) {}

Database* Store::FindDatabaseLocked(std::string_view db) {
  auto it = dbs_.find(std::string(db));
  return it == dbs_.end() ? nullptr : &it->second;
}

Collection* Store::FindLocked(std::string_view db, std::string_view coll) {
  Database* d = FindDatabaseLocked(db);
  if (d == nullptr) return nullptr;
  auto it = d->collections.find(std::string(coll));
  return it == d->collections.end() ? nullptr : &it->second;
}

// Creating a collection appends no oplog entry and leaves the cluster time as it is.
Collection& Store::EnsureLocked(std::string_view db, std::string_view coll, bool* created) {
  Database& d = dbs_[std::string(db)];
  auto [it, inserted] = d.collections.try_emplace(std::string(coll));
  if (inserted) {
    // An empty BSON document: the little-endian length 5 and the closing zero byte. The explicit
    // size is needed because the literal contains NULs.
    it->second.options = std::string("\x05\0\0\0\0", 5);
    it->second.uuid = NewUUIDBytes();
  }
  if (created != nullptr) *created = inserted;
  return it->second;
}

// Each result is greater than the one before. From (100 << 32) | 7, a call in second 101 gives
// (101 << 32) | 1, while a call still in second 100, or after the clock stepped back, gives (100
// << 32) | 8.
uint64_t Store::NextTsLocked() {
  auto now = static_cast<uint64_t>(std::time(nullptr));
  if (now > (last_ts_ >> 32)) {
    last_ts_ = (now << 32) | 1;
  } else {
    ++last_ts_;
  }
  return last_ts_;
}

void Store::AppendLocked(OplogEntry entry) {
  entry.ts = NextTsLocked();
  entry.wall_ms = NowMillis();
  oplog_.push_back(std::move(entry));
  while (oplog_.size() > oplog_capacity_) {
    // The time is noted before the entry goes, so a reader can tell that its position fell off the
    // front. With capacity 2 and entries 5 and 6, appending 7 drops 5 and sets this to 5.
    truncated_through_ = oplog_.front().ts;
    oplog_.pop_front();
  }
  oplog_cv_.notify_all();
}

void Store::AppendNoopLocked() {
  // A no-op takes a slot like other entries, so it can push the oldest one out.
  OplogEntry e;
  e.op = OpType::kNoop;
  AppendLocked(std::move(e));
}

void Store::TruncateOplogLocked(size_t keep_last) {
  while (oplog_.size() > keep_last) {
    truncated_through_ = oplog_.front().ts;
    oplog_.pop_front();
  }
  // A resume point at the newest write must also count as lost once every
  // entry is gone, so the window starts after it.
  if (keep_last == 0) truncated_through_ = last_ts_;
}

bool Store::WaitForOplog(std::unique_lock<std::mutex>& lk, uint64_t after_ts,
                         std::chrono::steady_clock::time_point deadline) {
  // wait_until returns the predicate's final value, so a write that lands just at the deadline
  // still counts. A stopped store gives false even when new entries exist. lk must hold mu_ on
  // entry, and it holds it again on return.
  return oplog_cv_.wait_until(lk, deadline, [&] { return stopped_ || last_ts_ > after_ts; }) &&
         !stopped_;
}

void Store::Stop() {
  {
    // Setting the flag under the mutex keeps a waiter from testing it, finding it false, and then
    // going to sleep after the notification has passed.
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  oplog_cv_.notify_all();
}

// A missing field is keyed as null, so two documents that lack it clash in a plain unique index. A
// sparse index skips a document only when none of its fields is found: with key {a: 1, b: 1}, {b:
// 2} gives {"": null, "": 2} and {c: 3} gives nullopt.
std::optional<std::string> Store::IndexKey(const Index& index, std::string_view doc) {
  if (index.partial && !index.partial->Matches(doc)) return std::nullopt;
  DocBuilder b;
  bool any = false;
  DocIter it(index.key);
  while (auto e = it.Next()) {
    auto v = LookupPath(doc, e->key);
    if (v) {
      any = true;
      b.AppendValue("", *v);
    } else {
      b.AppendNull("");
    }
  }
  if (index.sparse && !any) return std::nullopt;
  return b.Finish();
}

std::optional<ServerError> Store::CheckUniqueLocked(std::string_view db, std::string_view coll,
                                                    const Collection& c, std::string_view doc,
                                                    const std::string* own_id) const {
  for (const Index& index : c.indexes) {
    if (!index.unique) continue;
    auto key = IndexKey(index, doc);
    if (!key) continue;
    auto hit = index.entries.find(*key);
    if (hit == index.entries.end()) continue;
    // A replaced document may keep its own key. Inserts pass a null own_id, so there any hit is a
    // clash.
    if (own_id != nullptr && hit->second == *own_id) continue;
    return DuplicateKeyError(db, coll, index.name, index.key, KeyValueDoc(index.key, *key));
  }
  return std::nullopt;
}

// Only unique indexes keep entries. emplace leaves an existing entry alone, so CheckUniqueLocked
// must have passed first, or this document would be silently missing from the index.
void Store::IndexAddLocked(Collection& c, std::string_view doc, const std::string& id) {
  for (Index& index : c.indexes) {
    if (!index.unique) continue;
    if (auto key = IndexKey(index, doc)) index.entries.emplace(std::move(*key), id);
  }
}

// The keys are recomputed from doc and erased without comparing the stored _id, so doc must be the
// version that was indexed.
void Store::IndexRemoveLocked(Collection& c, std::string_view doc) {
  for (Index& index : c.indexes) {
    if (!index.unique) continue;
    if (auto key = IndexKey(index, doc)) index.entries.erase(*key);
  }
}

std::optional<ServerError> Store::InsertLocked(std::string_view db, std::string_view coll,
                                               Collection& c, std::string doc) {
  DocIter it(doc);
  auto first = it.Next();
  if (!first || first->key != "_id") {
    return ServerError{code::kInvalidIdField, "document has no _id", {}, {}};
  }
  // As the server, which refuses these kinds on insert as on update.
  if (auto bad = CheckIdValue(first->value)) return bad;
  // The encoded copy is needed because `first` refers to bytes of doc, which is moved away below.
  std::string id = first->value.Encode();
  // lower_bound finds the first id that is not less than the new one; if the new one is not less
  // than it either, the two are equal. Otherwise the iterator serves as the insertion hint, still
  // valid because nothing in between changes c.docs.
  auto hint = c.docs.lower_bound(id);
  if (hint != c.docs.end() && !c.docs.key_comp()(id, hint->first)) {
    std::string key_doc = IdKeyDoc(first->value);
    return DuplicateKeyError(db, coll, "_id_", IdKeyPattern(), key_doc);
  }
  if (auto err = CheckUniqueLocked(db, coll, c, doc, nullptr)) return err;
  auto ptr = std::make_shared<const std::string>(std::move(doc));
  IndexAddLocked(c, *ptr, id);
  OplogEntry e;
  e.op = OpType::kInsert;
  e.db = std::string(db);
  e.coll = std::string(coll);
  e.post_image = ptr;
  c.docs.emplace_hint(hint, std::move(id), std::move(ptr));
  AppendLocked(std::move(e));
  return std::nullopt;
}

std::optional<ServerError> Store::ReplaceLocked(std::string_view db, std::string_view coll,
                                                Collection& c, const DocPtr& old, std::string doc,
                                                OpType kind, std::string update_description) {
  auto id_value = Lookup(*old, "_id");
  std::string id = id_value ? id_value->Encode() : std::string();
  // Checked before anything is removed, so after a clash the old document and its index entries
  // are still in place.
  if (auto err = CheckUniqueLocked(db, coll, c, doc, &id)) return err;
  DocPtr keep = old;  // the caller's reference may point into the map entry
  // Removal must precede adding. With an unchanged key, emplace would do nothing and the later
  // removal would erase the only entry.
  IndexRemoveLocked(c, *keep);
  auto ptr = std::make_shared<const std::string>(std::move(doc));
  IndexAddLocked(c, *ptr, id);
  // Stored under the old document's id. That doc carries the same _id is up to the caller; it is
  // not checked here.
  c.docs[id] = ptr;
  OplogEntry e;
  e.op = kind;
  e.db = std::string(db);
  e.coll = std::string(coll);
  e.post_image = ptr;
  e.pre_image = keep;
  e.update_description = std::move(update_description);
  AppendLocked(std::move(e));
  return std::nullopt;
}

void Store::DeleteLocked(std::string_view db, std::string_view coll, Collection& c,
                         const DocPtr& doc) {
  // doc may refer to the pointer inside the map entry erased below. This copy keeps the bytes
  // alive for id_value and the oplog entry.
  DocPtr keep = doc;
  auto id_value = Lookup(*keep, "_id");
  if (!id_value) return;
  IndexRemoveLocked(c, *keep);
  c.docs.erase(id_value->Encode());
  OplogEntry e;
  e.op = OpType::kDelete;
  e.db = std::string(db);
  e.coll = std::string(coll);
  e.pre_image = keep;
  AppendLocked(std::move(e));
}

bool Store::DropCollectionLocked(std::string_view db, std::string_view coll) {
  Database* d = FindDatabaseLocked(db);
  if (d == nullptr || d->collections.erase(std::string(coll)) == 0) return false;
  // A database goes with its last collection, after which d dangles.
  if (d->collections.empty()) dbs_.erase(std::string(db));
  OplogEntry e;
  e.op = OpType::kDrop;
  e.db = std::string(db);
  e.coll = std::string(coll);
  AppendLocked(std::move(e));
  return true;
}

bool Store::DropDatabaseLocked(std::string_view db) {
  Database* d = FindDatabaseLocked(db);
  if (d == nullptr) return false;
  // The names are copied because DropCollectionLocked erases from the map being walked, and
  // dropping the last collection erases the database itself. d must not be used after the loop.
  // The oplog gets one drop per collection, in name order, and then the database drop.
  std::vector<std::string> names;
  for (const auto& [name, c] : d->collections) names.push_back(name);
  for (const std::string& name : names) DropCollectionLocked(db, name);
  dbs_.erase(std::string(db));
  OplogEntry e;
  e.op = OpType::kDropDatabase;
  e.db = std::string(db);
  AppendLocked(std::move(e));
  return true;
}

std::optional<ServerError> Store::RenameLocked(std::string_view db, std::string_view from,
                                               std::string_view to, bool drop_target) {
  Database* d = FindDatabaseLocked(db);
  if (d == nullptr || !d->collections.contains(std::string(from))) {
    return ServerError{code::kNamespaceNotFound, "Source collection does not exist", {}, {}};
  }
  if (d->collections.contains(std::string(to))) {
    if (!drop_target) {
      return ServerError{code::kNamespaceExists, "target namespace exists", {}, {}};
    }
    // As MongoDB does, the target goes without an event of its own: its
    // documents vanish with the rename that replaces it.
    d->collections.erase(std::string(to));
  }
  // Moving the map node carries documents, indexes and uuid over without copying, and pointers to
  // the Collection stay valid.
  auto node = d->collections.extract(std::string(from));
  node.key() = std::string(to);
  d->collections.insert(std::move(node));
  OplogEntry e;
  e.op = OpType::kRename;
  e.db = std::string(db);
  e.coll = std::string(from);
  e.to_coll = std::string(to);
  AppendLocked(std::move(e));
  return std::nullopt;
}

std::optional<ServerError> Store::AddIndexLocked(std::string_view db, std::string_view coll,
                                                 Collection& c, Index index) {
  // The entries are built in the by-value parameter, so a duplicate found halfway discards them
  // and leaves the collection unchanged.
  if (index.unique) {
    for (const auto& [id, doc] : c.docs) {
      auto key = IndexKey(index, *doc);
      if (!key) continue;
      auto [pos, inserted] = index.entries.emplace(*key, id);
      if (!inserted) {
        return DuplicateKeyError(db, coll, index.name, index.key, KeyValueDoc(index.key, *key));
      }
    }
  }
  c.indexes.push_back(std::move(index));
  return std::nullopt;
}

}  // namespace ferrolt::devserver
