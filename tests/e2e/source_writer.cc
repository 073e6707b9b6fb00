/*
 * Runs a background thread that sends a random but seeded mix of inserts, updates, replaces and
 * deletes to the source at a steady rate. Start launches the loop and Stop joins it, returning the
 * successful writes counted by kind. The loop tracks which keys exist in each collection, so it
 * can choose an operation that fits the key. Key sets, version, counts and random state carry over
 * from one Start to the next. The first refused write or failed read ends the loop, and Stop turns
 * it into a test failure.
 */
#include "e2e/source_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "devserver/mongoc_util.h"

namespace ferrolt::e2e {
namespace {

namespace tu = devserver::testutil;

// A few BSON types in every image, so that a value re-encoded on the way to
// the destination shows in the byte comparison.
std::string Image(int64_t version, uint32_t r, bool replaced) {
  // With version 3 and r 29, score is 29.5, the tags are "t1" and 1, s is 13 times 'd' and flag is
  // false. There is no _id here, so the same image serves inserts and replaces.
  return fmt::format(
      R"({{"v": {{"$numberLong": "{0}"}}, "score": {{"$numberDouble": "{1}.5"}},
          "at": {{"$date": {{"$numberLong": "{2}"}}}}, "tags": ["t{3}", {{"$numberInt": "{3}"}}],
          "nested": {{"s": "{4}", "flag": {5}}}{6}}})",
      version, r % 1000, 1700000000000LL + static_cast<int64_t>(r % 100000), r % 7,
      std::string(8 + r % 24, static_cast<char>('a' + r % 26)), r % 2 == 0 ? "true" : "false",
      replaced ? R"(, "replaced": true)" : "");
}

}  // namespace

SourceWriter::SourceWriter(std::string uri, std::string database,
                           std::vector<std::string> collections, int keys, uint32_t seed)
    : uri_(std::move(uri)),
      database_(std::move(database)),
      collections_(std::move(collections)),
      keys_(keys),
      rng_(seed) {}

SourceWriter::~SourceWriter() { Stop(); }

void SourceWriter::Start(int per_second) {
  // Joining the previous thread first keeps the unlocked members in the hands of one loop at a
  // time.
  Stop();
  thread_ = std::jthread([this, per_second](std::stop_token stop) { loop(stop, per_second); });
}

std::map<std::string, int> SourceWriter::Stop() {
  // A second call, such as the destructor's, finds nothing to join and returns the same totals.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  std::lock_guard lk(err_mu_);
  EXPECT_EQ(err_, "") << "the source refused a write";
  return done_;
}

void SourceWriter::loop(std::stop_token stop, int per_second) {
  const tu::ClientPtr client = tu::Connect(uri_);
  const auto fail = [&](std::string what, const bson_error_t& err) {
    std::lock_guard lk(err_mu_);
    if (err_.empty()) err_ = what + ": " + err.message;
  };
  // Declared after the client, so the handles are destroyed before the client they came from.
  std::vector<tu::CollectionPtr> handles;
  for (const std::string& name : collections_) {
    handles.emplace_back(
        mongoc_client_get_collection(client.get(), database_.c_str(), name.c_str()));
  }
  if (!loaded_) {
    loaded_ = true;
    for (size_t c = 0; c < collections_.size(); ++c) {
      const tu::BsonPtr projection = tu::Doc(R"({"projection": {"_id": 1}})");
      tu::CursorPtr cursor(mongoc_collection_find_with_opts(handles[c].get(), tu::Doc("{}").get(),
                                                            projection.get(), nullptr));
      const bson_t* doc;
      while (mongoc_cursor_next(cursor.get(), &doc)) {
        bson_iter_t it;
        if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_INT32(&it)) {
          present_[collections_[c]].insert(bson_iter_int32(&it));
        }
      }
      bson_error_t err;
      if (mongoc_cursor_error(cursor.get(), &err)) return fail("read " + collections_[c], err);
    }
  }

  // Needs at least one collection and one key, as both upper bounds subtract one.
  std::uniform_int_distribution<size_t> pick_collection(0, collections_.size() - 1);
  std::uniform_int_distribution<int> pick_key(0, keys_ - 1);
  std::uniform_int_distribution<int> pick_kind(0, 99);
  // Writes keep to a schedule, so time lost to a slow write is made up.
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / std::max(per_second, 1));
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    // A stop request does not cut this sleep short: the loop still does one more write before it
    // sees it.
    std::this_thread::sleep_until(next);
    next += interval;
    const size_t c = pick_collection(rng_);
    const int key = pick_key(rng_);
    const int kind = pick_kind(rng_);
    const uint32_t r = rng_();
    std::set<int>& present = present_[collections_[c]];
    mongoc_collection_t* coll = handles[c].get();
    const tu::BsonPtr filter = tu::Doc(fmt::format(R"({{"_id": {}}})", key));
    ++version_;
    bson_error_t err;
    std::string op;
    bool ok = true;
    // An absent key is inserted whatever kind says. For a present one, 0-39 updates, 40-64
    // replaces and 65-99 deletes, so kind 80 inserts a missing key and deletes it if drawn again.
    if (!present.contains(key)) {
      op = "insert";
      tu::BsonPtr doc = tu::Doc(Image(version_, r, false));
      BSON_APPEND_INT32(doc.get(), "_id", key);
      ok = mongoc_collection_insert_one(coll, doc.get(), nullptr, nullptr, &err);
      present.insert(key);
    } else if (kind < 40) {
      // The dotted path leaves nested.flag alone, and n starts at 1 on the first update; a later
      // replace drops it.
      op = "update";
      const tu::BsonPtr update = tu::Doc(fmt::format(
          R"({{"$set": {{"v": {{"$numberLong": "{}"}}, "nested.s": "u{}"}}, "$inc": {{"n": 1}}}})",
          version_, r % 1000));
      ok = mongoc_collection_update_one(coll, filter.get(), update.get(), nullptr, nullptr, &err);
    } else if (kind < 65) {
      op = "replace";
      const tu::BsonPtr doc = tu::Doc(Image(version_, r, true));
      ok = mongoc_collection_replace_one(coll, filter.get(), doc.get(), nullptr, nullptr, &err);
    } else {
      op = "delete";
      ok = mongoc_collection_delete_one(coll, filter.get(), nullptr, nullptr, &err);
      present.erase(key);
    }
    if (!ok) return fail(fmt::format("{} {} {}", op, collections_[c], key), err);
    ++done_[op];
  }
}

}  // namespace ferrolt::e2e
