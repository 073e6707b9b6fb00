/*
 * Makes a repeatable sequence of changes, packs them into one bulkWrite command, and hashes a
 * collection so that results can be compared. The generator tracks which keys exist, so each
 * update or delete it picks refers to a key its own sequence inserted earlier. Operations gather
 * in a BSON array that stays open between additions; sending closes it, appends the namespaces the
 * operations refer to by index, and clears the batch. Digests come from a sorted cursor.
 */
#include "workload.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace streambench {

uint64_t Rng::Next() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Versions count every change to a key, deletes included, and never restart: insert, update,
// delete, insert on one key give 1, 2, 3, 4. There must be at least one key, since Below divides
// by their number.
Change Workload::Next() {
  Change c;
  c.key = static_cast<int32_t>(rng_.Below(present_.size()));
  const auto k = static_cast<size_t>(c.key);
  if (!present_[k]) {
    c.kind = Change::Kind::Insert;
    present_[k] = true;
  } else if (delete_one_in_ == 0 || rng_.Below(delete_one_in_) != 0) {
    // Testing for 0 first keeps Below from dividing by zero. With 4, draws of 1 to 3 update and a
    // draw of 0 deletes.
    c.kind = Change::Kind::Update;
  } else {
    c.kind = Change::Kind::Delete;
    present_[k] = false;
  }
  c.version = ++version_[k];
  c.n = static_cast<int32_t>(rng_.Below(1000000));
  return c;
}

BulkWrite::~BulkWrite() {
  if (ops_doc_ != nullptr) bson_destroy(ops_doc_);
}

bson_t* BulkWrite::Begin(const char* kind, std::string_view coll) {
  if (ops_doc_ == nullptr) {
    ops_doc_ = bson_new();
    BSON_APPEND_ARRAY_BEGIN(ops_doc_, "ops", &ops_array_);
  }
  // An operation names its collection by position in namespaces_, added at first use: writes to a,
  // b, a get 0, 1, 0. Send lists them in the same order.
  int32_t ns = 0;
  while (static_cast<size_t>(ns) < namespaces_.size() && namespaces_[ns] != coll) ++ns;
  if (static_cast<size_t>(ns) == namespaces_.size()) namespaces_.emplace_back(coll);
  const std::string key = std::to_string(ops_++);
  BSON_APPEND_DOCUMENT_BEGIN(&ops_array_, key.c_str(), &op_);
  BSON_APPEND_INT32(&op_, kind, ns);
  // op_ is the only slot for an open operation, so the caller must end it before the next Begin.
  return &op_;
}

void BulkWrite::Insert(std::string_view coll, const bson_t* doc) {
  bson_t* op = Begin("insert", coll);
  BSON_APPEND_DOCUMENT(op, "document", doc);
  bson_append_document_end(&ops_array_, op);
}

void BulkWrite::Update(std::string_view coll, const bson_t* filter, const bson_t* mods,
                       bool upsert) {
  bson_t* op = Begin("update", coll);
  BSON_APPEND_DOCUMENT(op, "filter", filter);
  BSON_APPEND_DOCUMENT(op, "updateMods", mods);
  BSON_APPEND_BOOL(op, "multi", false);
  BSON_APPEND_BOOL(op, "upsert", upsert);
  bson_append_document_end(&ops_array_, op);
}

void BulkWrite::Delete(std::string_view coll, const bson_t* filter) {
  bson_t* op = Begin("delete", coll);
  BSON_APPEND_DOCUMENT(op, "filter", filter);
  BSON_APPEND_BOOL(op, "multi", false);
  bson_append_document_end(&ops_array_, op);
}

void BulkWrite::Add(std::string_view coll, const Change& c) {
  static const std::string pad(100, 'p');
  bson_t* filter = BCON_NEW("_id", BCON_INT32(c.key));
  switch (c.kind) {
    case Change::Kind::Insert: {
      bson_t* doc = BCON_NEW("_id", BCON_INT32(c.key), "v", BCON_INT64(c.version), "n",
                             BCON_INT32(c.n), "pad", BCON_UTF8(pad.c_str()));
      Insert(coll, doc);
      bson_destroy(doc);
      break;
    }
    case Change::Kind::Update: {
      bson_t* mods = BCON_NEW("$set", "{", "v", BCON_INT64(c.version), "n", BCON_INT32(c.n), "}");
      // Without upsert, an update whose key is absent changes nothing instead of creating a
      // partial document.
      Update(coll, filter, mods, false);
      bson_destroy(mods);
      break;
    }
    case Change::Kind::Delete:
      Delete(coll, filter);
      break;
  }
  bson_destroy(filter);
}

void BulkWrite::Reset() {
  if (ops_doc_ != nullptr) bson_destroy(ops_doc_);
  ops_doc_ = nullptr;
  namespaces_.clear();
  ops_ = 0;
}

bool BulkWrite::Send(mongoc_client_t* client, bool ordered, bson_error_t* err) {
  if (ops_ == 0) return true;
  // ops_doc_ is not a complete document until its array is closed, so this must come before the
  // concat.
  bson_append_array_end(ops_doc_, &ops_array_);
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_INT32(&cmd, "bulkWrite", 1);
  BSON_APPEND_BOOL(&cmd, "errorsOnly", true);
  BSON_APPEND_BOOL(&cmd, "ordered", ordered);
  bson_concat(&cmd, ops_doc_);
  bson_t ns_info;
  BSON_APPEND_ARRAY_BEGIN(&cmd, "nsInfo", &ns_info);
  for (size_t i = 0; i < namespaces_.size(); ++i) {
    const std::string key = std::to_string(i);
    const std::string ns = db_ + "." + namespaces_[i];
    bson_t entry;
    BSON_APPEND_DOCUMENT_BEGIN(&ns_info, key.c_str(), &entry);
    BSON_APPEND_UTF8(&entry, "ns", ns.c_str());
    bson_append_document_end(&ns_info, &entry);
  }
  bson_append_array_end(&cmd, &ns_info);
  bson_t reply;
  bool ok = mongoc_client_command_simple(client, "admin", &cmd, nullptr, &reply, err);
  bson_iter_t it;
  // The command can succeed while single operations fail, so a nonzero nErrors is turned into a
  // failure here.
  if (ok && bson_iter_init_find(&it, &reply, "nErrors") && bson_iter_as_int64(&it) != 0) {
    char* json = bson_as_relaxed_extended_json(&reply, nullptr);
    bson_set_error(err, 0, 0, "bulkWrite reported errors: %.400s", json);
    bson_free(json);
    ok = false;
  }
  bson_destroy(&reply);
  bson_destroy(&cmd);
  // A failed batch is dropped too, so a retry must add its operations again.
  Reset();
  return ok;
}

std::string Digest::Text() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%" PRId64 " %016" PRIx64, count, hash);
  return buf;
}

std::optional<Digest> DigestOf(mongoc_client_t* client, const char* db, const char* coll,
                               bson_error_t* err) {
  mongoc_collection_t* c = mongoc_client_get_collection(client, db, coll);
  bson_t filter = BSON_INITIALIZER;
  bson_t* opts = BCON_NEW("sort", "{", "_id", BCON_INT32(1), "}", "batchSize", BCON_INT32(10000));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, &filter, opts, nullptr);
  Digest d;
  d.hash = 14695981039346656037ULL;
  const bson_t* doc = nullptr;
  // The hash runs on across documents and so depends on their order, hence the sort on _id. An
  // empty collection leaves count 0 and the starting hash.
  while (mongoc_cursor_next(cursor, &doc)) {
    const uint8_t* bytes = bson_get_data(doc);
    for (uint32_t i = 0; i < doc->len; ++i) {
      d.hash ^= bytes[i];
      d.hash *= 1099511628211ULL;
    }
    ++d.count;
  }
  // The loop ends the same way on exhaustion and on error, so the cursor must be asked before it
  // is destroyed.
  const bool failed = mongoc_cursor_error(cursor, err);
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  bson_destroy(&filter);
  mongoc_collection_destroy(c);
  if (failed) return std::nullopt;
  return d;
}

std::optional<Digest> ParseDigest(const std::string& count, const std::string& hash) {
  char* end = nullptr;
  Digest d;
  d.count = std::strtoll(count.c_str(), &end, 10);
  // strtoll stops at the first character it cannot use, so *end rejects "12x"; empty text also
  // leaves *end at '\0' and needs its own test.
  if (count.empty() || *end != '\0') return std::nullopt;
  d.hash = std::strtoull(hash.c_str(), &end, 16);
  if (hash.empty() || *end != '\0') return std::nullopt;
  return d;
}

void Die(const std::string& what, const bson_error_t* err) {
  if (err != nullptr) {
    std::fprintf(stderr, "%s: %s (domain %u, code %u)\n", what.c_str(), err->message, err->domain,
                 err->code);
  } else {
    std::fprintf(stderr, "%s\n", what.c_str());
  }
  std::exit(1);
}

mongoc_client_t* Connect(const std::string& uri, const char* app) {
  bson_error_t err{};
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
  if (u == nullptr) Die("bad URI " + uri, &err);
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(u, &err);
  mongoc_uri_destroy(u);
  if (client == nullptr) Die("client for " + uri, &err);
  mongoc_client_set_appname(client, app);
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  // The client connects lazily, so the ping brings a connection failure to light here; the
  // application name has to be set before it.
  bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
  const bool ok = mongoc_client_command_simple(client, "admin", ping, nullptr, nullptr, &err);
  bson_destroy(ping);
  if (!ok) Die("ping " + uri, &err);
  return client;
}

}  // namespace streambench
