// stream_tool: the steps of bench/stream_vs_bare.sh that are not ferrolt.
//
//   stream_tool create URI DB COLL
//       creates the (empty) collection, so that a snapshot has one to copy
//   stream_tool token URI DB
//       prints a resume token of the database's change stream, taken now,
//       as Extended JSON
//   stream_tool generate URI DB COLL CHANGES KEYS SEED DELETE_ONE_IN
//       applies CHANGES changes of the seeded workload (workload.h), in
//       ordered bulkWrite commands of 1000, each change one change-stream
//       event
//   stream_tool digest URI DB COLL
//       prints "<count> <digest>" of the collection
//   stream_tool wait URI DB COLL COUNT DIGEST TIMEOUT_S
//       polls the collection every 100 ms until it holds exactly that count
//       and digest (exit 0), or prints what it last saw and exits 1
//   stream_tool bare SRC_URI DB TOKEN_JSON DST_URI CHANGES
//       the bare replay loop: reads the database's change stream after the
//       token and applies every insert, update, replace and delete to the
//       same collection of DST_URI, as unordered client bulkWrite commands
//       of the changes read in batches of 200, until CHANGES of them are
//       applied
//   stream_tool commands URI
//       prints "<all> <writes>": the commands a dev server has received
//       since it started, and those of them that write
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "workload.h"

namespace streambench {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int Create(const std::string& uri, const std::string& db, const std::string& coll) {
  mongoc_client_t* client = Connect(uri, "stream_tool-create");
  mongoc_database_t* d = mongoc_client_get_database(client, db.c_str());
  bson_error_t err{};
  mongoc_collection_t* c = mongoc_database_create_collection(d, coll.c_str(), nullptr, &err);
  if (c == nullptr) Die("create " + db + "." + coll, &err);
  mongoc_collection_destroy(c);
  mongoc_database_destroy(d);
  mongoc_client_destroy(client);
  return 0;
}

int Token(const std::string& uri, const std::string& db) {
  mongoc_client_t* client = Connect(uri, "stream_tool-token");
  mongoc_database_t* d = mongoc_client_get_database(client, db.c_str());
  bson_t pipeline = BSON_INITIALIZER;
  mongoc_change_stream_t* stream = mongoc_database_watch(d, &pipeline, nullptr);
  bson_error_t err{};
  if (mongoc_change_stream_error_document(stream, &err, nullptr)) Die("watch", &err);
  const bson_t* token = mongoc_change_stream_get_resume_token(stream);
  if (token == nullptr) Die("the change stream gave no resume token");
  char* json = bson_as_canonical_extended_json(token, nullptr);
  std::printf("%s\n", json);
  bson_free(json);
  mongoc_change_stream_destroy(stream);
  bson_destroy(&pipeline);
  mongoc_database_destroy(d);
  mongoc_client_destroy(client);
  return 0;
}

int Generate(const std::string& uri, const std::string& db, const std::string& coll, long changes,
             int32_t keys, uint64_t seed, uint64_t delete_one_in) {
  mongoc_client_t* client = Connect(uri, "stream_tool-generate");
  Workload workload(seed, keys, delete_one_in);
  BulkWrite bulk(db);
  long kinds[3] = {0, 0, 0};
  const auto start = Clock::now();
  for (long done = 0; done < changes;) {
    for (int i = 0; i < 1000 && done < changes; ++i, ++done) {
      const Change ch = workload.Next();
      ++kinds[static_cast<int>(ch.kind)];
      bulk.Add(coll, ch);
    }
    bson_error_t err{};
    if (!bulk.Send(client, true, &err)) Die("bulk write", &err);
  }
  std::printf("generated %ld changes (%ld inserts, %ld updates, %ld deletes) in %.1f s\n", changes,
              kinds[0], kinds[1], kinds[2], SecondsSince(start));
  mongoc_client_destroy(client);
  return 0;
}

int PrintDigest(const std::string& uri, const std::string& db, const std::string& coll) {
  mongoc_client_t* client = Connect(uri, "stream_tool-digest");
  bson_error_t err{};
  auto d = DigestOf(client, db.c_str(), coll.c_str(), &err);
  if (!d) Die("digest", &err);
  std::printf("%s\n", d->Text().c_str());
  mongoc_client_destroy(client);
  return 0;
}

int Wait(const std::string& uri, const std::string& db, const std::string& coll, const Digest& want,
         double timeout_s) {
  mongoc_client_t* client = Connect(uri, "stream_tool-wait");
  mongoc_collection_t* c = mongoc_client_get_collection(client, db.c_str(), coll.c_str());
  const auto start = Clock::now();
  std::string last = "nothing yet";
  int digests = 0;
  while (SecondsSince(start) < timeout_s) {
    bson_error_t err{};
    const int64_t n =
        mongoc_collection_estimated_document_count(c, nullptr, nullptr, nullptr, &err);
    if (n < 0) {
      last = std::string("count failed: ") + err.message;
    } else if (n != want.count) {
      last = std::to_string(n) + " documents";
    } else {
      ++digests;
      auto d = DigestOf(client, db.c_str(), coll.c_str(), &err);
      if (!d) {
        last = std::string("digest failed: ") + err.message;
      } else if (*d == want) {
        std::printf("caught up after %.2f s (%d digest(s) taken)\n", SecondsSince(start), digests);
        mongoc_collection_destroy(c);
        mongoc_client_destroy(client);
        return 0;
      } else {
        last = d->Text();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "wait: not caught up after %.0f s; want %s, last saw %s\n", timeout_s,
               want.Text().c_str(), last.c_str());
  return 1;
}

// The bare loop's pending batch: the changes read since the last command,
// one operation per document (the last change of a key decides its state,
// so the unordered command may apply them in any order).
class Batch {
 public:
  explicit Batch(std::string db) : db_(std::move(db)) {}
  ~Batch() { Clear(); }

  size_t changes() const { return changes_; }

  // full is the event's fullDocument, or null for a delete.
  void Add(std::string_view coll, const bson_t* key, const bson_t* full) {
    std::string id(coll);
    id.push_back('\0');
    id.append(reinterpret_cast<const char*>(bson_get_data(key)), key->len);
    auto [it, added] = index_.try_emplace(std::move(id), ops_.size());
    if (added) {
      ops_.push_back(Op{std::string(coll), bson_copy(key), nullptr});
    } else if (ops_[it->second].full != nullptr) {
      bson_destroy(ops_[it->second].full);
    }
    ops_[it->second].full = full == nullptr ? nullptr : bson_copy(full);
    ++changes_;
  }

  // One unordered bulkWrite; false with err set on any failure.
  bool Send(mongoc_client_t* client, bson_error_t* err) {
    if (ops_.empty()) return true;
    BulkWrite bulk(db_);
    for (const Op& op : ops_) {
      if (op.full != nullptr) {
        bulk.Update(op.coll, op.key, op.full, true);
      } else {
        bulk.Delete(op.coll, op.key);
      }
    }
    const bool ok = bulk.Send(client, false, err);
    ++commands_;
    Clear();
    return ok;
  }

  long commands() const { return commands_; }

 private:
  struct Op {
    std::string coll;
    bson_t* key;
    bson_t* full;  // null: delete
  };

  void Clear() {
    for (Op& op : ops_) {
      bson_destroy(op.key);
      if (op.full != nullptr) bson_destroy(op.full);
    }
    ops_.clear();
    index_.clear();
    changes_ = 0;
  }

  std::string db_;
  std::vector<Op> ops_;
  std::map<std::string, size_t> index_;
  size_t changes_ = 0;
  long commands_ = 0;
};

// The event's sub-document under key, or false.
bool SubDocument(const bson_t* event, const char* key, bson_t* out) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, event, key) || !BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  return bson_init_static(out, data, len);
}

int Bare(const std::string& src_uri, const std::string& db, const std::string& token_json,
         const std::string& dst_uri, long changes) {
  bson_error_t err{};
  bson_t* token = bson_new_from_json(reinterpret_cast<const uint8_t*>(token_json.data()),
                                     static_cast<ssize_t>(token_json.size()), &err);
  if (token == nullptr) Die("token", &err);
  mongoc_client_t* src = Connect(src_uri, "stream_tool-bare-source");
  mongoc_client_t* dst = Connect(dst_uri, "stream_tool-bare-destination");
  mongoc_database_t* d = mongoc_client_get_database(src, db.c_str());
  bson_t* pipeline =
      BCON_NEW("pipeline", "[", "{", "$project", "{", "_id", BCON_INT32(1), "operationType",
               BCON_INT32(1), "ns", BCON_INT32(1), "documentKey", BCON_INT32(1), "fullDocument",
               BCON_INT32(1), "wallTime", BCON_INT32(1), "}", "}", "]");
  bson_t* opts = BCON_NEW("fullDocument", BCON_UTF8("updateLookup"), "batchSize", BCON_INT32(1000),
                          "maxAwaitTimeMS", BCON_INT64(1000), "resumeAfter", BCON_DOCUMENT(token));
  const auto start = Clock::now();
  mongoc_change_stream_t* stream = mongoc_database_watch(d, pipeline, opts);
  Batch batch(db);
  long applied = 0;
  while (applied < changes) {
    const bson_t* event = nullptr;
    if (!mongoc_change_stream_next(stream, &event)) {
      const bson_t* reply = nullptr;
      if (mongoc_change_stream_error_document(stream, &err, &reply)) Die("change stream", &err);
      // Idle: what was read so far goes out now.
      applied += static_cast<long>(batch.changes());
      if (!batch.Send(dst, &err)) Die("bulkWrite", &err);
      continue;
    }
    bson_iter_t it;
    if (!bson_iter_init_find(&it, event, "operationType")) continue;
    const std::string_view type = bson_iter_utf8(&it, nullptr);
    const bool upsert = type == "insert" || type == "update" || type == "replace";
    if (!upsert && type != "delete") continue;
    bson_t key;
    if (!SubDocument(event, "documentKey", &key)) Die("an event without documentKey");
    std::string_view coll;
    bson_iter_t ns;
    if (bson_iter_init_find(&it, event, "ns") && bson_iter_recurse(&it, &ns) &&
        bson_iter_find(&ns, "coll")) {
      coll = bson_iter_utf8(&ns, nullptr);
    }
    bson_t full;
    // An update whose document is already gone deletes it.
    const bool has_full = upsert && SubDocument(event, "fullDocument", &full);
    batch.Add(coll, &key, has_full ? &full : nullptr);
    if (batch.changes() == 200 || applied + static_cast<long>(batch.changes()) == changes) {
      applied += static_cast<long>(batch.changes());
      if (!batch.Send(dst, &err)) Die("bulkWrite", &err);
    }
  }
  std::printf("bare: %ld changes in %ld bulkWrite commands, %.2f s\n", applied, batch.commands(),
              SecondsSince(start));
  mongoc_change_stream_destroy(stream);
  bson_destroy(opts);
  bson_destroy(pipeline);
  bson_destroy(token);
  mongoc_database_destroy(d);
  mongoc_client_destroy(dst);
  mongoc_client_destroy(src);
  return 0;
}

long PositiveArg(const char* text, const char* what) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v <= 0) Die(std::string(what) + " wants a positive number");
  return v;
}

// Prints the number of commands the dev server at URI received since it
// started (devserverCommandCounts), and those that write, by name.
int Commands(const std::string& uri) {
  mongoc_client_t* client = Connect(uri, "stream_tool-commands");
  bson_t* cmd = BCON_NEW("devserverCommandCounts", BCON_INT32(1));
  bson_t reply;
  bson_error_t err{};
  if (!mongoc_client_command_simple(client, "admin", cmd, nullptr, &reply, &err)) {
    Die("devserverCommandCounts", &err);
  }
  bson_iter_t it;
  int64_t total = 0;
  int64_t writes = 0;
  if (bson_iter_init_find(&it, &reply, "total")) total = bson_iter_as_int64(&it);
  bson_iter_t counts;
  if (bson_iter_init_find(&it, &reply, "counts") && bson_iter_recurse(&it, &counts)) {
    while (bson_iter_next(&counts)) {
      const std::string name = bson_iter_key(&counts);
      if (name == "bulkWrite" || name == "insert" || name == "update" || name == "delete") {
        writes += bson_iter_as_int64(&counts);
      }
    }
  }
  std::printf("%lld %lld\n", static_cast<long long>(total), static_cast<long long>(writes));
  bson_destroy(&reply);
  bson_destroy(cmd);
  mongoc_client_destroy(client);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: stream_tool create URI DB COLL\n"
               "       stream_tool token URI DB\n"
               "       stream_tool generate URI DB COLL CHANGES KEYS SEED DELETE_ONE_IN\n"
               "       stream_tool digest URI DB COLL\n"
               "       stream_tool wait URI DB COLL COUNT DIGEST TIMEOUT_S\n"
               "       stream_tool bare SRC_URI DB TOKEN_JSON DST_URI CHANGES\n"
               "       stream_tool commands URI\n");
  return 2;
}

int Main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  std::vector<std::string> a(argv + 2, argv + argc);
  if (cmd == "create" && a.size() == 3) return Create(a[0], a[1], a[2]);
  if (cmd == "token" && a.size() == 2) return Token(a[0], a[1]);
  if (cmd == "generate" && a.size() == 7) {
    return Generate(a[0], a[1], a[2], PositiveArg(a[3].c_str(), "CHANGES"),
                    static_cast<int32_t>(PositiveArg(a[4].c_str(), "KEYS")),
                    static_cast<uint64_t>(PositiveArg(a[5].c_str(), "SEED")),
                    std::strtoull(a[6].c_str(), nullptr, 10));
  }
  if (cmd == "digest" && a.size() == 3) return PrintDigest(a[0], a[1], a[2]);
  if (cmd == "wait" && a.size() == 6) {
    auto want = ParseDigest(a[3], a[4]);
    if (!want) Die("wait: COUNT DIGEST as digest prints them");
    return Wait(a[0], a[1], a[2], *want, static_cast<double>(PositiveArg(a[5].c_str(), "TIMEOUT")));
  }
  if (cmd == "commands" && a.size() == 1) return Commands(a[0]);
  if (cmd == "bare" && a.size() == 5) {
    return Bare(a[0], a[1], a[2], a[3], PositiveArg(a[4].c_str(), "CHANGES"));
  }
  return Usage();
}

}  // namespace
}  // namespace streambench

int main(int argc, char** argv) {
  mongoc_init();
  const int rc = streambench::Main(argc, argv);
  mongoc_cleanup();
  return rc;
}
