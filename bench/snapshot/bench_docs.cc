// bench_docs: fills the snapshot benchmark's source and checks its copies.
//
//   bench_docs seed  URI DATABASE COLLECTION COUNT [SIZE]
//       inserts COUNT documents of about SIZE bytes (default 1 KiB) with the
//       integer _ids 0 .. COUNT-1 (unordered insert-many of 1000, or of
//       16 MiB for large documents, from two threads).
//   bench_docs count URI DATABASE COLLECTION EXPECTED
//       counts the collection's documents; exits 1 unless there are EXPECTED.
//   bench_docs total URI DATABASE COLLECTION
//       prints the collection's document count.
//   bench_docs seed-many  URI DATABASE PREFIX COLLECTIONS COUNT
//   bench_docs count-many URI DATABASE PREFIX COLLECTIONS EXPECTED
//       the same for COLLECTIONS collections named PREFIX00000, PREFIX00001,
//       ..., each of COUNT documents of about 1 KiB.
//
// A document mixes the kinds a real one holds (strings, numbers, a date, an
// array, an embedded document), so that whatever walks it on the copy path
// has its usual work.
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <algorithm>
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
constexpr size_t kBatchBytes = size_t{16} << 20;

bson_t* MakeDocument(int64_t id, size_t size) {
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
  // The padding brings the document to size bytes: an element of a string
  // of k bytes costs 1 (type) + 4 ("pad" and NUL) + 4 (length) + k + 1 (NUL).
  const size_t overhead = d->len + 1 + 4 + 4 + 1;
  const std::string pad(size > overhead ? size - overhead : 0, 'x');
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
bool SeedInto(mongoc_client_t* client, const char* db, const char* coll, int64_t from, int64_t to,
              size_t size) {
  const auto per_batch =
      std::min<int64_t>(kBatch, std::max<int64_t>(1, static_cast<int64_t>(kBatchBytes / size)));
  mongoc_collection_t* c = mongoc_client_get_collection(client, db, coll);
  bson_t* opts = BCON_NEW("ordered", BCON_BOOL(false), "validate", BCON_BOOL(false));
  bool ok = true;
  std::vector<bson_t*> batch;
  for (int64_t next = from; ok && next < to;) {
    for (; next < to && static_cast<int64_t>(batch.size()) < per_batch; ++next) {
      batch.push_back(MakeDocument(next, size));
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
  return ok;
}

bool SeedRange(const char* uri, const char* db, const char* coll, int64_t from, int64_t to,
               size_t size) {
  mongoc_client_t* client = Connect(uri);
  if (client == nullptr) return false;
  const bool ok = SeedInto(client, db, coll, from, to, size);
  mongoc_client_destroy(client);
  return ok;
}

int Seed(const char* uri, const char* db, const char* coll, int64_t count, size_t size) {
  std::vector<std::thread> threads;
  std::vector<char> ok(kSeedThreads, 0);
  for (int t = 0; t < kSeedThreads; ++t) {
    threads.emplace_back([&, t] {
      ok[t] =
          SeedRange(uri, db, coll, count * t / kSeedThreads, count * (t + 1) / kSeedThreads, size);
    });
  }
  for (std::thread& t : threads) t.join();
  for (char o : ok) {
    if (!o) return 1;
  }
  return 0;
}

// The collection's document count; -1 after printing a failure.
int64_t DocumentsIn(mongoc_client_t* client, const char* db, const char* coll) {
  mongoc_collection_t* c = mongoc_client_get_collection(client, db, coll);
  bson_t filter = BSON_INITIALIZER;
  bson_error_t err;
  const int64_t n = mongoc_collection_count_documents(c, &filter, nullptr, nullptr, nullptr, &err);
  mongoc_collection_destroy(c);
  if (n < 0) std::fprintf(stderr, "bench_docs: count: %s\n", err.message);
  return n;
}

int CountIn(mongoc_client_t* client, const char* db, const char* coll, int64_t expected) {
  const int64_t n = DocumentsIn(client, db, coll);
  if (n < 0) return 1;
  if (n != expected) {
    std::fprintf(stderr, "bench_docs: %s.%s holds %lld documents, expected %lld\n", db, coll,
                 static_cast<long long>(n), static_cast<long long>(expected));
    return 1;
  }
  return 0;
}

int Total(const char* uri, const char* db, const char* coll) {
  mongoc_client_t* client = Connect(uri);
  if (client == nullptr) return 1;
  const int64_t n = DocumentsIn(client, db, coll);
  mongoc_client_destroy(client);
  if (n < 0) return 1;
  std::printf("%lld\n", static_cast<long long>(n));
  return 0;
}

int Count(const char* uri, const char* db, const char* coll, int64_t expected) {
  mongoc_client_t* client = Connect(uri);
  if (client == nullptr) return 1;
  const int status = CountIn(client, db, coll, expected);
  mongoc_client_destroy(client);
  return status;
}

std::string Name(const char* prefix, int64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%05lld", static_cast<long long>(i));
  return std::string(prefix) + buf;
}

// Collections one after another, each with one insert-many.
int SeedMany(const char* uri, const char* db, const char* prefix, int64_t collections,
             int64_t count) {
  mongoc_client_t* client = Connect(uri);
  if (client == nullptr) return 1;
  int status = 0;
  for (int64_t i = 0; i < collections && status == 0; ++i) {
    if (!SeedInto(client, db, Name(prefix, i).c_str(), 0, count, kDocumentSize)) status = 1;
  }
  mongoc_client_destroy(client);
  return status;
}

int CountMany(const char* uri, const char* db, const char* prefix, int64_t collections,
              int64_t expected) {
  mongoc_client_t* client = Connect(uri);
  if (client == nullptr) return 1;
  int status = 0;
  for (int64_t i = 0; i < collections && status == 0; ++i) {
    status = CountIn(client, db, Name(prefix, i).c_str(), expected);
  }
  mongoc_client_destroy(client);
  return status;
}

bool Number(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return *end == '\0' && out >= 0;
}

int Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s seed|count URI DATABASE COLLECTION N [SIZE]\n"
               "       %s total URI DATABASE COLLECTION\n"
               "       %s seed-many|count-many URI DATABASE PREFIX COLLECTIONS N\n",
               self, self, self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "total") {
    mongoc_init();
    const int status = Total(argv[2], argv[3], argv[4]);
    mongoc_cleanup();
    return status;
  }
  if (argc < 6) return Usage(argv[0]);
  const std::string mode = argv[1];
  long long n = 0;
  long long extra = 0;
  const bool many = mode == "seed-many" || mode == "count-many";
  if (!Number(argv[5], n) || (mode != "seed" && mode != "count" && !many)) return Usage(argv[0]);
  if (argc == 7 &&
      (!Number(argv[6], extra) || (mode == "count") || (mode == "seed" && extra < 1))) {
    return Usage(argv[0]);
  }
  if (argc > 7 || (many && argc != 7)) return Usage(argv[0]);
  mongoc_init();
  int status = 0;
  if (mode == "seed") {
    status =
        Seed(argv[2], argv[3], argv[4], n, argc == 7 ? static_cast<size_t>(extra) : kDocumentSize);
  } else if (mode == "count") {
    status = Count(argv[2], argv[3], argv[4], n);
  } else if (mode == "seed-many") {
    status = SeedMany(argv[2], argv[3], argv[4], n, extra);
  } else {
    status = CountMany(argv[2], argv[3], argv[4], n, extra);
  }
  mongoc_cleanup();
  return status;
}
