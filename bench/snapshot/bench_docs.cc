// bench_docs: fills the snapshot benchmark's source and checks its copies.
//
//   bench_docs seed  URI DATABASE COLLECTION COUNT
//       inserts COUNT documents of about 1 KiB with the integer _ids
//       0 .. COUNT-1 (unordered insert-many of 1000, from two threads).
//   bench_docs count URI DATABASE COLLECTION EXPECTED
//       counts the collection's documents; exits 1 unless there are EXPECTED.
//
// A document mixes the kinds a real one holds (strings, numbers, a date, an
// array, an embedded document), so that whatever walks it on the copy path
// has its usual work.
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// libbson's bson_t is over-aligned; pointers to it in containers are fine.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace {

constexpr int64_t kBatch = 1000;
constexpr int kSeedThreads = 2;
constexpr size_t kDocumentSize = 1024;

bson_t* MakeDocument(int64_t id) {
  bson_t* d = bson_new();
  BSON_APPEND_INT64(d, "_id", id);
  const std::string name = "customer " + std::to_string(id);
  BSON_APPEND_UTF8(d, "name", name.c_str());
  BSON_APPEND_INT32(d, "n", static_cast<int32_t>(id % 1000));
  BSON_APPEND_DOUBLE(d, "score", static_cast<double>(id % 977) / 7.0);
  BSON_APPEND_DATE_TIME(d, "created", 1700000000000 + id * 1000);
  BSON_APPEND_BOOL(d, "active", id % 3 != 0);
  bson_t tags;
  BSON_APPEND_ARRAY_BEGIN(d, "tags", &tags);
  BSON_APPEND_UTF8(&tags, "0", "alpha");
  BSON_APPEND_UTF8(&tags, "1", id % 2 == 0 ? "even" : "odd");
  BSON_APPEND_INT32(&tags, "2", static_cast<int32_t>(id % 7));
  bson_append_array_end(d, &tags);
  bson_t address;
  BSON_APPEND_DOCUMENT_BEGIN(d, "address", &address);
  BSON_APPEND_UTF8(&address, "street", "1 Long Road");
  BSON_APPEND_UTF8(&address, "city", "Harbourtown");
  BSON_APPEND_INT32(&address, "zip", static_cast<int32_t>(10000 + id % 90000));
  bson_append_document_end(d, &address);
  // The padding brings the document to kDocumentSize bytes: an element of
  // a string of k bytes costs 1 (type) + 4 ("pad" and NUL) + 4 (length) +
  // k + 1 (NUL).
  const size_t overhead = d->len + 1 + 4 + 4 + 1;
  const std::string pad(kDocumentSize > overhead ? kDocumentSize - overhead : 0, 'x');
  BSON_APPEND_UTF8(d, "pad", pad.c_str());
  return d;
}

mongoc_client_t* Connect(const char* uri_text) {
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text, &err);
  if (uri == nullptr) {
    std::fprintf(stderr, "bench_docs: %s\n", err.message);
    return nullptr;
  }
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &err);
  mongoc_uri_destroy(uri);
  if (client == nullptr) std::fprintf(stderr, "bench_docs: %s\n", err.message);
  return client;
}

// Inserts the _ids [from, to) in batches; false after printing a failure.
bool SeedRange(const char* uri, const char* db, const char* coll, int64_t from, int64_t to) {
  mongoc_client_t* client = Connect(uri);
  if (client == nullptr) return false;
  mongoc_collection_t* c = mongoc_client_get_collection(client, db, coll);
  bson_t* opts = BCON_NEW("ordered", BCON_BOOL(false), "validate", BCON_BOOL(false));
  bool ok = true;
  std::vector<bson_t*> batch;
  for (int64_t next = from; ok && next < to;) {
    for (; next < to && static_cast<int64_t>(batch.size()) < kBatch; ++next) {
      batch.push_back(MakeDocument(next));
    }
    bson_error_t err;
    ok = mongoc_collection_insert_many(c, const_cast<const bson_t**>(batch.data()), batch.size(),
                                       opts, nullptr, &err);
    if (!ok) std::fprintf(stderr, "bench_docs: insert-many: %s\n", err.message);
    for (bson_t* d : batch) bson_destroy(d);
    batch.clear();
  }
  bson_destroy(opts);
  mongoc_collection_destroy(c);
  mongoc_client_destroy(client);
  return ok;
}

int Seed(const char* uri, const char* db, const char* coll, int64_t count) {
  std::vector<std::thread> threads;
  std::vector<char> ok(kSeedThreads, 0);
  for (int t = 0; t < kSeedThreads; ++t) {
    threads.emplace_back([&, t] {
      ok[t] = SeedRange(uri, db, coll, count * t / kSeedThreads, count * (t + 1) / kSeedThreads);
    });
  }
  for (std::thread& t : threads) t.join();
  for (char o : ok) {
    if (!o) return 1;
  }
  return 0;
}

int Count(const char* uri, const char* db, const char* coll, int64_t expected) {
  mongoc_client_t* client = Connect(uri);
  if (client == nullptr) return 1;
  mongoc_collection_t* c = mongoc_client_get_collection(client, db, coll);
  bson_t filter = BSON_INITIALIZER;
  bson_error_t err;
  const int64_t n = mongoc_collection_count_documents(c, &filter, nullptr, nullptr, nullptr, &err);
  mongoc_collection_destroy(c);
  mongoc_client_destroy(client);
  if (n < 0) {
    std::fprintf(stderr, "bench_docs: count: %s\n", err.message);
    return 1;
  }
  if (n != expected) {
    std::fprintf(stderr, "bench_docs: %s.%s holds %lld documents, expected %lld\n", db, coll,
                 static_cast<long long>(n), static_cast<long long>(expected));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s seed|count URI DATABASE COLLECTION N\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  char* end = nullptr;
  const long long n = std::strtoll(argv[5], &end, 10);
  if (*end != '\0' || n < 0 || (mode != "seed" && mode != "count")) {
    std::fprintf(stderr, "usage: %s seed|count URI DATABASE COLLECTION N\n", argv[0]);
    return 2;
  }
  mongoc_init();
  const int status =
      mode == "seed" ? Seed(argv[2], argv[3], argv[4], n) : Count(argv[2], argv[3], argv[4], n);
  mongoc_cleanup();
  return status;
}
