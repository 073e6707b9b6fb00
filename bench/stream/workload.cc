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

Change Workload::Next() {
  Change c;
  c.key = static_cast<int32_t>(rng_.Below(present_.size()));
  const auto k = static_cast<size_t>(c.key);
  if (!present_[k]) {
    c.kind = Change::Kind::Insert;
    present_[k] = true;
  } else if (rng_.Below(4) != 0) {
    c.kind = Change::Kind::Update;
  } else {
    c.kind = Change::Kind::Delete;
    present_[k] = false;
  }
  c.version = ++version_[k];
  c.n = static_cast<int32_t>(rng_.Below(1000000));
  return c;
}

bool AppendChange(mongoc_bulk_operation_t* bulk, const Change& c, bson_error_t* err) {
  static const std::string pad(100, 'p');
  bson_t* selector = BCON_NEW("_id", BCON_INT32(c.key));
  bool ok = false;
  switch (c.kind) {
    case Change::Kind::Insert: {
      bson_t* doc = BCON_NEW("_id", BCON_INT32(c.key), "v", BCON_INT64(c.version), "n",
                             BCON_INT32(c.n), "pad", BCON_UTF8(pad.c_str()));
      ok = mongoc_bulk_operation_insert_with_opts(bulk, doc, nullptr, err);
      bson_destroy(doc);
      break;
    }
    case Change::Kind::Update: {
      bson_t* update = BCON_NEW("$set", "{", "v", BCON_INT64(c.version), "n", BCON_INT32(c.n), "}");
      ok = mongoc_bulk_operation_update_one_with_opts(bulk, selector, update, nullptr, err);
      bson_destroy(update);
      break;
    }
    case Change::Kind::Delete:
      ok = mongoc_bulk_operation_remove_one_with_opts(bulk, selector, nullptr, err);
      break;
  }
  bson_destroy(selector);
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
  while (mongoc_cursor_next(cursor, &doc)) {
    const uint8_t* bytes = bson_get_data(doc);
    for (uint32_t i = 0; i < doc->len; ++i) {
      d.hash ^= bytes[i];
      d.hash *= 1099511628211ULL;
    }
    ++d.count;
  }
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
  bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
  const bool ok = mongoc_client_command_simple(client, "admin", ping, nullptr, nullptr, &err);
  bson_destroy(ping);
  if (!ok) Die("ping " + uri, &err);
  return client;
}

}  // namespace streambench
