// The dev server's data: databases of collections of documents ordered by
// `_id` in MongoDB's comparison order, their index specifications (unique
// ones enforced), and the bounded oplog that change streams read.
//
// Thread-safety: one mutex guards everything. Methods named *Locked need the
// caller to hold mu(); WaitForOplog releases it while waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/bson_view.h"
#include "devserver/matcher.h"
#include "devserver/pipeline.h"
#include "devserver/server_error.h"

namespace ferrolt::devserver {

// Orders encoded values (type byte + value bytes) as MongoDB orders them.
struct EncodedValueLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
struct DocumentLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return CompareDocuments(a, b) < 0;
  }
};

struct Index {
  std::string name;
  std::string key;   // the key pattern document
  std::string spec;  // the stored specification: v, key, name, then the given options
  bool unique = false;
  bool sparse = false;
  std::optional<Matcher> partial;
  // For unique indexes: key tuple {"": v, ...} -> encoded _id.
  std::map<std::string, std::string, DocumentLess> entries;
};

struct Collection {
  // "collection", "view" (no documents: reading it runs options.pipeline
  // over options.viewOn) or "timeseries" (its documents live in
  // system.buckets.<name>), as listCollections reports it.
  std::string type = "collection";
  std::string options;                                   // the create options, as a document
  std::string uuid;                                      // 16 bytes
  std::map<std::string, DocPtr, EncodedValueLess> docs;  // encoded _id -> document
  std::vector<Index> indexes;                            // secondary indexes, in creation order
};

struct Database {
  std::map<std::string, Collection> collections;
};

enum class OpType { kInsert, kUpdate, kReplace, kDelete, kDrop, kRename, kDropDatabase, kNoop };

struct OplogEntry {
  uint64_t ts = 0;  // cluster time: seconds << 32 | increment
  int64_t wall_ms = 0;
  OpType op = OpType::kInsert;
  std::string db;
  std::string coll;
  DocPtr post_image;  // inserted / resulting document
  DocPtr pre_image;   // document before an update, replace or delete
  std::string update_description;
  std::string to_coll;  // rename target (same database)

  // {_id: ...} of the document a write touched; empty for other entries.
  std::string DocumentKey() const;
};

class Store {
 public:
  explicit Store(size_t oplog_capacity);

  std::mutex& mu() { return mu_; }

  Database* FindDatabaseLocked(std::string_view db);
  Collection* FindLocked(std::string_view db, std::string_view coll);
  // Creates the collection when missing; created tells which happened.
  Collection& EnsureLocked(std::string_view db, std::string_view coll, bool* created = nullptr);
  const std::map<std::string, Database>& DatabasesLocked() const { return dbs_; }

  // Inserts a document whose `_id` comes first. Fails with DuplicateKey on
  // `_id` or a unique index; appends an insert entry to the oplog.
  std::optional<ServerError> InsertLocked(std::string_view db, std::string_view coll, Collection& c,
                                          std::string doc);
  // Replaces the stored document `old` (same `_id`) by doc.
  std::optional<ServerError> ReplaceLocked(std::string_view db, std::string_view coll,
                                           Collection& c, const DocPtr& old, std::string doc,
                                           OpType kind, std::string update_description);
  void DeleteLocked(std::string_view db, std::string_view coll, Collection& c, const DocPtr& doc);
  // Returns whether the collection existed.
  bool DropCollectionLocked(std::string_view db, std::string_view coll);
  bool DropDatabaseLocked(std::string_view db);
  std::optional<ServerError> RenameLocked(std::string_view db, std::string_view from,
                                          std::string_view to, bool drop_target);
  // Adds a secondary index (building its entries); DuplicateKey when a unique
  // index meets existing duplicates.
  std::optional<ServerError> AddIndexLocked(std::string_view db, std::string_view coll,
                                            Collection& c, Index index);

  // Appends a no-op entry: it moves the cluster time and no stream shows it.
  void AppendNoopLocked();

  // Cluster time of the newest write (or of the server's start).
  uint64_t LastTsLocked() const { return last_ts_; }
  const std::deque<OplogEntry>& OplogLocked() const { return oplog_; }
  // Every entry with ts <= this value has been dropped from the oplog (0: none).
  uint64_t TruncatedThroughLocked() const { return truncated_through_; }
  // Drops all but the newest keep_last entries.
  void TruncateOplogLocked(size_t keep_last);

  // Waits (releasing lk) until the newest cluster time passes after_ts, the
  // deadline passes or the store stops. True when something new arrived.
  bool WaitForOplog(std::unique_lock<std::mutex>& lk, uint64_t after_ts,
                    std::chrono::steady_clock::time_point deadline);
  // Wakes every waiter for good.
  void Stop();
  bool StoppedLocked() const { return stopped_; }

  // The unique-index key tuple of doc, or nullopt when the index skips it.
  static std::optional<std::string> IndexKey(const Index& index, std::string_view doc);

 private:
  uint64_t NextTsLocked();
  void AppendLocked(OplogEntry entry);
  std::optional<ServerError> CheckUniqueLocked(std::string_view db, std::string_view coll,
                                               const Collection& c, std::string_view doc,
                                               const std::string* own_id) const;
  void IndexAddLocked(Collection& c, std::string_view doc, const std::string& id);
  void IndexRemoveLocked(Collection& c, std::string_view doc);

  std::mutex mu_;
  std::condition_variable oplog_cv_;
  std::map<std::string, Database> dbs_;
  std::deque<OplogEntry> oplog_;
  size_t oplog_capacity_;
  uint64_t last_ts_;
  uint64_t truncated_through_ = 0;
  bool stopped_ = false;
};

// The DuplicateKey error MongoDB gives for a key clash in db.coll.
ServerError DuplicateKeyError(std::string_view db, std::string_view coll, std::string_view index,
                              std::string_view key_pattern, std::string_view key_value_doc);

// Milliseconds since the Unix epoch (BSON datetime).
int64_t NowMillis();

// The key pattern {_id: 1}.
const std::string& IdKeyPattern();

// 16 random bytes for a collection UUID.
std::string NewUUIDBytes();

}  // namespace ferrolt::devserver
