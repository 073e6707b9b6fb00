// What the stream benchmarks share: a seeded stream of inserts, updates and
// deletes over a fixed set of integer keys, and a count and digest of a
// collection to tell whether two servers hold the same documents byte for
// byte. Plain libmongoc; none of ferrolt's own code, so that the bare side
// of a comparison owes nothing to the side it is compared with.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace streambench {

// splitmix64: the same numbers from a seed with any standard library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  // Uniform in [0, n), n > 0 (the bias of the modulo is negligible here).
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t state_;
};

// One change of the workload.
struct Change {
  enum class Kind { Insert, Update, Delete };
  Kind kind = Kind::Insert;
  int32_t key = 0;
  int64_t version = 0;  // the document's v after the change
  int32_t n = 0;        // a random field, so that updates change bytes
};

// Picks a key uniformly; an absent key is inserted, a present one deleted
// with probability 1 / delete_one_in (never when 0), else updated. With 4,
// the long run is about 20% inserts, 60% updates and 20% deletes, with 80%
// of the keys present.
class Workload {
 public:
  Workload(uint64_t seed, int32_t keys, uint64_t delete_one_in)
      : rng_(seed), delete_one_in_(delete_one_in), present_(keys, false), version_(keys, 0) {}
  Change Next();

 private:
  Rng rng_;
  uint64_t delete_one_in_;
  std::vector<bool> present_;
  std::vector<int64_t> version_;
};

// A client-level bulkWrite command (libmongoc 1.23 has no helper for it),
// sent on admin: one round trip for operations of any kind over any
// namespaces of one database.
class BulkWrite {
 public:
  explicit BulkWrite(std::string db) : db_(std::move(db)) {}
  ~BulkWrite();
  BulkWrite(const BulkWrite&) = delete;
  BulkWrite& operator=(const BulkWrite&) = delete;

  size_t size() const { return ops_; }
  void Insert(std::string_view coll, const bson_t* doc);
  // An update with operators, or a replacement when upsert is set.
  void Update(std::string_view coll, const bson_t* filter, const bson_t* mods, bool upsert);
  void Delete(std::string_view coll, const bson_t* filter);
  // The workload's change as the writes that make it.
  void Add(std::string_view coll, const Change& c);

  // Sends what was added (nothing when empty) and starts afresh; false with
  // err set when the command failed or any operation did.
  bool Send(mongoc_client_t* client, bool ordered, bson_error_t* err);

 private:
  bson_t* Begin(const char* kind, std::string_view coll);
  void Reset();

  std::string db_;
  std::vector<std::string> namespaces_;
  bson_t* ops_doc_ = nullptr;
  bson_t ops_array_;
  bson_t op_;
  size_t ops_ = 0;
};

// The count and an FNV-1a 64 digest of every document's bytes, in _id order.
struct Digest {
  int64_t count = 0;
  uint64_t hash = 0;
  bool operator==(const Digest&) const = default;
  std::string Text() const;  // "<count> <16 hex digits>"
};
std::optional<Digest> DigestOf(mongoc_client_t* client, const char* db, const char* coll,
                               bson_error_t* err);
std::optional<Digest> ParseDigest(const std::string& count, const std::string& hash);

// Fails with a message on standard error and exit status 1.
[[noreturn]] void Die(const std::string& what, const bson_error_t* err = nullptr);

// A client of its own (not pooled) for the URI, pinged once.
mongoc_client_t* Connect(const std::string& uri, const char* app);

}  // namespace streambench
