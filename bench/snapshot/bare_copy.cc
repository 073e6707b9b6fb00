// bare_copy: the yardstick that `ferrolt snapshot` is measured against.
// The least a program can do to copy one collection with libmongoc: one
// reader thread runs a find (batch size 1000) and copies each document out
// of the cursor into batches of 1000; one writer thread sends each batch as
// an unordered insert-many. Nothing else: no validation (libmongoc's own is
// off too), no retries, no progress records.
//
//   bare_copy SOURCE_URI DATABASE COLLECTION DESTINATION_URI
//
// Prints "copied N documents in S s (R docs/s)" and exits 0, or names the
// failure and exits 1.
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// libbson's bson_t is over-aligned; pointers to it in containers are fine.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace {

constexpr int32_t kBatch = 1000;
// Batches waiting between the threads: enough that neither side waits on
// the other's every reply, bounded so memory stays flat.
constexpr size_t kQueued = 4;

using Batch = std::vector<bson_t*>;

void Free(Batch& batch) {
  for (bson_t* doc : batch) bson_destroy(doc);
  batch.clear();
}

// A bounded hand-over of batches from the reader to the writer.
class Queue {
 public:
  // False once the writer has given up.
  bool Push(Batch batch) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return batches_.size() < kQueued || abandoned_; });
    if (abandoned_) {
      Free(batch);
      return false;
    }
    batches_.push_back(std::move(batch));
    cv_.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The next batch; nullopt once the reader is done and all are taken.
  std::optional<Batch> Pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !batches_.empty() || closed_; });
    if (batches_.empty()) return std::nullopt;
    Batch b = std::move(batches_.front());
    batches_.pop_front();
    cv_.notify_all();
    return b;
  }
  void Abandon() {
    std::lock_guard lk(mu_);
    abandoned_ = true;
    for (Batch& b : batches_) Free(b);
    batches_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> batches_;
  bool closed_ = false;
  bool abandoned_ = false;
};

struct Outcome {
  std::string error;  // empty on success
  int64_t docs = 0;
};

void Read(mongoc_client_t* client, const char* db, const char* coll, Queue& queue, Outcome& out) {
  mongoc_collection_t* c = mongoc_client_get_collection(client, db, coll);
  bson_t filter = BSON_INITIALIZER;
  bson_t* opts = BCON_NEW("batchSize", BCON_INT32(kBatch));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, &filter, opts, nullptr);
  Batch batch;
  const bson_t* doc = nullptr;
  bool writer_alive = true;
  while (writer_alive && mongoc_cursor_next(cursor, &doc)) {
    batch.push_back(bson_copy(doc));
    ++out.docs;
    if (batch.size() == static_cast<size_t>(kBatch)) {
      writer_alive = queue.Push(std::move(batch));
      batch = Batch();
    }
  }
  bson_error_t err;
  if (mongoc_cursor_error(cursor, &err)) out.error = std::string("find: ") + err.message;
  if (writer_alive && !batch.empty()) queue.Push(std::move(batch));
  Free(batch);
  queue.Close();
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  mongoc_collection_destroy(c);
}

void Write(mongoc_client_t* client, const char* db, const char* coll, Queue& queue, Outcome& out) {
  mongoc_collection_t* c = mongoc_client_get_collection(client, db, coll);
  bson_t* opts = BCON_NEW("ordered", BCON_BOOL(false), "validate", BCON_BOOL(false));
  while (auto batch = queue.Pop()) {
    bson_error_t err;
    bson_t reply;
    const bool ok = mongoc_collection_insert_many(c, const_cast<const bson_t**>(batch->data()),
                                                  batch->size(), opts, &reply, &err);
    if (ok) out.docs += static_cast<int64_t>(batch->size());
    bson_destroy(&reply);
    Free(*batch);
    if (!ok) {
      out.error = std::string("insert-many: ") + err.message;
      queue.Abandon();
      break;
    }
  }
  bson_destroy(opts);
  mongoc_collection_destroy(c);
}

mongoc_client_t* Connect(const char* uri_text, std::string& error) {
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text, &err);
  if (uri == nullptr) {
    error = err.message;
    return nullptr;
  }
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &err);
  mongoc_uri_destroy(uri);
  if (client == nullptr) error = err.message;
  return client;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SOURCE_URI DATABASE COLLECTION DESTINATION_URI\n", argv[0]);
    return 2;
  }
  const char* db = argv[2];
  const char* coll = argv[3];
  mongoc_init();
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  mongoc_client_t* src = Connect(argv[1], error);
  mongoc_client_t* dst = src == nullptr ? nullptr : Connect(argv[4], error);
  int status = 1;
  if (dst != nullptr) {
    Queue queue;
    Outcome read, written;
    std::thread reader([&] { Read(src, db, coll, queue, read); });
    std::thread writer([&] { Write(dst, db, coll, queue, written); });
    reader.join();
    writer.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!read.error.empty() || !written.error.empty()) {
      std::fprintf(stderr, "bare_copy: %s%s%s\n", read.error.c_str(),
                   read.error.empty() || written.error.empty() ? "" : "; ", written.error.c_str());
    } else if (read.docs != written.docs) {
      std::fprintf(stderr, "bare_copy: read %lld documents but wrote %lld\n",
                   static_cast<long long>(read.docs), static_cast<long long>(written.docs));
    } else {
      std::printf("copied %lld documents in %.3f s (%.0f docs/s)\n",
                  static_cast<long long>(written.docs), seconds,
                  static_cast<double>(written.docs) / seconds);
      status = 0;
    }
  } else {
    std::fprintf(stderr, "bare_copy: connect: %s\n", error.c_str());
  }
  if (dst != nullptr) mongoc_client_destroy(dst);
  if (src != nullptr) mongoc_client_destroy(src);
  mongoc_cleanup();
  return status;
}
