/*
 * Generates documents that depend only on a collection index, a document number and a revision,
 * and uses them to fill a database and then keep changing it. SeedWorkload writes the numbers from
 * 0 at revision 0, and the SourceWriter constructor rebuilds the same numbers in memory, so both
 * need the same docs_per_collection. After Start, loop calls writeOne on its own thread, where
 * rng_, live_ and next_ are used without a lock. paused_ and busy_, guarded by mu_, let Pause wait
 * out a write in progress, and Stop ends and joins the thread.
 */
#include "reliability/workload.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "devserver/mongoc_util.h"

namespace ferrolt::reliability {
namespace {

namespace tu = devserver::testutil;

// These four numbers are positions in WorkloadCollections(), and callers pass such a position on
// to IdOf and DocOf, so the list there and the numbers here must change together.
constexpr int kAccounts = 0;
constexpr int kEvents = 1;
constexpr int kMixed = 2;
constexpr int kNotes = 3;

const char* const kCities[] = {"Lyon", "Zürich", "Kraków", "Porto", "São Paulo"};
const char* const kKinds[] = {"click", "view", "purchase", "refund"};

// A value that changes with the document's number and revision, so that
// updates and replacements write something new.
uint64_t Mix(uint64_t n, uint64_t rev) {
  // Unsigned arithmetic wraps by definition. The added constant keeps n = 0 with rev = 0 from
  // giving 0, which the shifts and the multiplication would leave at 0.
  uint64_t x = n * 0x9E3779B97F4A7C15ULL + rev * 0xC2B2AE3D27D4EB4FULL + 0x165667B19E3779F9ULL;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ULL;
  return x ^ (x >> 32);
}

std::string ObjectIdHex(int64_t n) {
  // Eight and sixteen hex digits make the 24 of an ObjectId: n = 1 gives 65000001 followed by
  // 0000000000010001. The first part repeats after 100000 numbers, but the second stays distinct,
  // because multiplying by an odd number modulo 2^64 maps no two values to the same one.
  return fmt::format("{:08x}{:016x}", 0x65000000U + static_cast<uint32_t>(n % 100000),
                     static_cast<uint64_t>(n) * 0x10001ULL);
}

std::string Date(int64_t ms) { return fmt::format(R"({{"$date": {{"$numberLong": "{}"}}}})", ms); }

// Canonical Extended JSON of the _id of document n of a collection.
std::string IdOf(int coll, int64_t n) {
  // The result must depend on coll and n alone: writeOne finds a document again by rebuilding its
  // _id here.
  switch (coll) {
    case kAccounts:
      return fmt::format(R"({{"$numberInt": "{}"}})", n);
    case kEvents:
      return fmt::format(R"({{"$oid": "{}"}})", ObjectIdHex(n));
    case kNotes:
      return fmt::format(R"("note-{:06d}")", n);
    default:
      break;
  }
  // The mixed collection gets here, and its _id type rotates with n: 8 gives the integer 8, 10
  // gives the double 10.5, 11 gives the string "m-000011".
  switch (n % 8) {
    case 0:
      return fmt::format(R"({{"$numberInt": "{}"}})", n);
    case 1:
      // Adding 2^40 puts the value beyond 32 bits: n = 1 gives 1099511627777.
      return fmt::format(R"({{"$numberLong": "{}"}})", n + (int64_t{1} << 40));
    case 2:
      return fmt::format(R"({{"$numberDouble": "{}.5"}})", n);
    case 3:
      return fmt::format(R"("m-{:06d}")", n);
    case 4:
      return fmt::format(R"({{"$oid": "{}"}})", ObjectIdHex(n + 7777777));
    case 5:
      return fmt::format(R"({{"$binary": {{"base64": "{}", "subType": "00"}}}})",
                         fmt::format("{:012d}", n));  // 12 digits are valid Base64
    case 6:
      // grp repeats among documents while seq keeps the _id unique: n = 6 gives grp 1 and seq 6.
      return fmt::format(R"({{"grp": {{"$numberInt": "{}"}}, "seq": {{"$numberLong": "{}"}}}})",
                         n % 5, n);
    default:
      return Date(1600000000000 + n * 1000);
  }
}

// The whole document n of a collection at revision rev (Extended JSON).
std::string DocOf(int coll, int64_t n, int64_t rev) {
  // m supplies the values that vary with the revision, while id comes from n alone, so a
  // replacement at a new rev keeps its _id.
  const uint64_t m = Mix(static_cast<uint64_t>(n), static_cast<uint64_t>(rev));
  const std::string id = IdOf(coll, n);
  switch (coll) {
    case kAccounts:
      // code is built from n and not from m, so a replacement keeps its key in the unique index.
      // The balance remainder is cast to a signed type before the subtraction and lies in -500000
      // to 499999; unsigned, it would wrap.
      return fmt::format(
          R"({{"_id": {}, "code": "acc-{}", "name": "holder {} rev {}",
              "balance": {{"$numberLong": "{}"}}, "rev": {{"$numberInt": "{}"}},
              "address": {{"street": "{} Rue Ω", "city": "{}",
                           "geo": {{"lat": {{"$numberDouble": "{}.25"}}, "lng": {{"$numberDouble": "-{}.75"}}}}}},
              "tags": ["t{}", "t{}", {{"k": "v{}"}}], "opened": {}}})",
          id, n, n, rev, static_cast<int64_t>(m % 1000000) - 500000, rev, m % 300, kCities[m % 5],
          m % 90, m % 180, m % 7, m % 11, m % 13,
          Date(1500000000000 + static_cast<int64_t>(m % 100000000)));
    case kEvents:
      return fmt::format(
          R"({{"_id": {}, "kind": "{}", "at": {}, "rev": {{"$numberInt": "{}"}},
              "payload": {{"items": [{{"sku": "s{}", "qty": {{"$numberInt": "{}"}}}},
                                     {{"sku": "s{}", "qty": {{"$numberInt": "{}"}}}}],
                           "meta": {{"ok": {}, "blob": {{"$binary": {{"base64": "AAECAwQF", "subType": "00"}}}},
                                     "none": null}}}}}})",
          id, kKinds[m % 4], Date(1700000000000 + static_cast<int64_t>(m % 1000000)), rev, m % 97,
          m % 9, m % 89, m % 5, (m % 2) == 0 ? "true" : "false");
    case kMixed:
      // The first element of v is the _id value of some number below 1000, so the type inside the
      // array rotates as well.
      return fmt::format(
          R"({{"_id": {}, "rev": {{"$numberLong": "{}"}}, "v": [{}, "x{}", {{"$numberDouble": "{}.125"}}],
              "nested": {{"deep": {{"deeper": {{"deepest": {{"n": {{"$numberInt": "{}"}}, "at": {}}}}}}}}},
              "dec": {{"$numberDecimal": "{}.01"}}}})",
          id, rev, IdOf(kMixed, static_cast<int64_t>(m % 1000)), m % 1000, m % 100, m % 1000,
          Date(1650000000000 + static_cast<int64_t>(m % 1000000)), m % 10000);
    default:
      // The body is one letter repeated 40 to 99 times: m = 61 gives 41 times "j". The link is
      // built from m without asking whether such a note exists.
      return fmt::format(
          R"({{"_id": {}, "title": "note {} — rev {}", "body": "{}",
              "rev": {{"$numberInt": "{}"}}, "links": [{{"to": "note-{:06d}"}}]}})",
          id, n, rev, std::string(40 + m % 60, static_cast<char>('a' + m % 26)), rev, m % 1000);
  }
}

}  // namespace

const std::vector<WorkloadCollection>& WorkloadCollections() {
  // A local static is initialized once even when several threads arrive together, so the test and
  // the writer thread can share the reference.
  static const std::vector<WorkloadCollection> kCollections = {
      {"accounts",
       R"([{"key": {"code": 1}, "name": "code_unique", "unique": true},
           {"key": {"address.city": 1, "balance": -1}, "name": "city_balance"}])"},
      {"events", R"([{"key": {"kind": 1, "at": -1}, "name": "kind_at"}])"},
      {"mixed", ""},
      {"notes", R"([{"key": {"title": 1}, "name": "title"}])"},
  };
  return kCollections;
}

namespace {

int Initial(int coll, int docs_per_collection) {
  // 100 gives 33 for the mixed collection, and 2 gives 1 instead of the 0 that integer division
  // leaves.
  return coll == kMixed ? std::max(1, docs_per_collection / 3) : docs_per_collection;
}

}  // namespace

void SeedWorkload(devserver::Server& source, const std::string& database, int docs_per_collection,
                  uint64_t /*seed*/) {
  const tu::ClientPtr client = tu::Connect(source.DirectURI());
  const auto& colls = WorkloadCollections();
  for (int c = 0; c < static_cast<int>(colls.size()); ++c) {
    std::vector<std::string> docs;
    for (int64_t n = 0; n < Initial(c, docs_per_collection); ++n) {
      const tu::BsonPtr doc = tu::Doc(DocOf(c, n, 0));
      // The bytes are copied into a string, because doc is released at the end of this iteration.
      docs.emplace_back(reinterpret_cast<const char*>(bson_get_data(doc.get())), doc->len);
    }
    const auto st = source.Insert(database, colls[c].name, docs);
    // A failed ASSERT leaves only this function, so a caller that must not go on has to check for
    // the fatal failure itself.
    ASSERT_TRUE(st) << st.error().Text();
    if (colls[c].indexes.empty()) continue;
    const auto r = tu::RunCommand(client.get(), database.c_str(),
                                  fmt::format(R"({{"createIndexes": "{}", "indexes": {}}})",
                                              colls[c].name, colls[c].indexes));
    ASSERT_TRUE(r.ok) << r.error.message;
  }
}

SourceWriter::SourceWriter(std::string uri, std::string database, int docs_per_collection,
                           uint64_t seed, std::chrono::milliseconds pause_between)
    : uri_(std::move(uri)),
      database_(std::move(database)),
      pause_between_(pause_between),
      rng_(seed) {
  for (int c = 0; c < static_cast<int>(WorkloadCollections().size()); ++c) {
    const int n = Initial(c, docs_per_collection);
    std::vector<std::string> ids;
    // An entry is the decimal document number, such as "17", and not the _id text; writeOne parses
    // it and calls IdOf.
    for (int64_t i = 0; i < n; ++i) ids.push_back(std::to_string(i));
    live_.push_back(std::move(ids));
    // The first number the seed did not use, so inserts do not meet seeded documents.
    next_.push_back(n);
  }
}

SourceWriter::~SourceWriter() { Stop(); }

void SourceWriter::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void SourceWriter::Pause() {
  std::unique_lock lk(mu_);
  paused_ = true;
  // loop tests paused_ and sets busy_ under one lock, so once busy_ is false here no further write
  // starts until Resume.
  cv_.wait(lk, [&] { return !busy_; });
}

void SourceWriter::Resume() {
  {
    std::lock_guard lk(mu_);
    paused_ = false;
  }
  cv_.notify_all();
}

void SourceWriter::Stop() {
  // Not started, or already joined: this makes a second Stop, such as the destructor's, do
  // nothing.
  if (!thread_.joinable()) return;
  // The waits in loop take the stop token, so a paused writer ends without Resume. A write already
  // under way is finished before join returns.
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
}

std::map<std::string, int64_t> SourceWriter::Counts() const {
  std::lock_guard lk(mu_);
  return counts_;
}

std::string SourceWriter::LastRefusal() const {
  std::lock_guard lk(mu_);
  return last_refusal_;
}

void SourceWriter::loop(std::stop_token stop) {
  const tu::ClientPtr client = tu::Connect(uri_);
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, stop, [&] { return !paused_; });
      // The wait can also end because of the stop request while still paused, and then no write
      // may follow.
      if (stop.stop_requested()) break;
      busy_ = true;
    }
    writeOne(client.get());
    {
      std::lock_guard lk(mu_);
      busy_ = false;
    }
    // Wakes a Pause that is waiting for busy_ to clear.
    cv_.notify_all();
    std::unique_lock lk(mu_);
    // The predicate is always false, so a notification from Resume does not shorten the pause;
    // only the timeout or a stop request ends it.
    cv_.wait_for(lk, stop, pause_between_, [] { return false; });
  }
}

bool SourceWriter::writeOne(void* raw_client) {
  auto* client = static_cast<mongoc_client_t*>(raw_client);
  // Random draws happen only in this method, and live_ and next_ change before the server answers,
  // so the sequence of commands follows from the seed and the starting counts, not from timing or
  // replies.
  const int coll = static_cast<int>(rng_() % live_.size());
  std::vector<std::string>& live = live_[static_cast<size_t>(coll)];
  const std::string& name = WorkloadCollections()[static_cast<size_t>(coll)].name;
  const uint64_t dice = rng_() % 100;
  std::string kind;
  std::string command;
  // The test for an empty list avoids a remainder by zero.
  size_t pick = live.empty() ? 0 : static_cast<size_t>(rng_() % live.size());
  // Revisions run from 1 to 1000000, which leaves 0 to the seed and fits the 32-bit rev field.
  const int64_t rev = static_cast<int64_t>(rng_() % 1000000) + 1;
  // Of 100 dice values, 30 insert, 30 update, 20 replace and 20 delete. With no document left, an
  // insert is the only choice.
  if (dice < 30 || live.empty()) {
    kind = "insert";
    const int64_t n = next_[static_cast<size_t>(coll)]++;
    command = fmt::format(R"({{"insert": "{}", "documents": [{}]}})", name, DocOf(coll, n, rev));
    live.push_back(std::to_string(n));
  } else {
    const int64_t n = std::stoll(live[pick]);
    const std::string id = IdOf(coll, n);
    if (dice < 60) {
      kind = "update";
      // The dotted paths change one nested value and one array element and leave their neighbours.
      // With rev = 15 note is set and extra is removed; with rev = 10 it is the other way round,
      // except that accounts set their address and tag instead of extra.
      const std::string set =
          rev % 3 == 0 ? fmt::format(R"("note": "touched {}")", rev)
          : coll == kAccounts
              ? fmt::format(R"("address.geo.lat": {{"$numberDouble": "{}.5"}}, "tags.1": "u{}")",
                            rev % 80, rev)
              : fmt::format(R"("extra": {{"at": {}, "k": ["a", {{"$numberInt": "{}"}}]}})",
                            Date(1710000000000 + rev), rev);
      // Never the field that $set writes: mongod refuses the conflict.
      const std::string unset = rev % 5 != 0   ? ""
                                : rev % 3 == 0 ? R"(, "$unset": {"extra": ""})"
                                               : R"(, "$unset": {"note": ""})";
      command = fmt::format(
          R"({{"update": "{}", "updates": [{{"q": {{"_id": {}}},
              "u": {{"$set": {{{}}}, "$inc": {{"rev": {{"$numberInt": "1"}}}}{}}}}}]}})",
          name, id, set, unset);
    } else if (dice < 80) {
      kind = "replace";
      // An update document without operators replaces the whole document; DocOf repeats the same
      // _id, which mongod does not let a replacement change.
      command = fmt::format(R"({{"update": "{}", "updates": [{{"q": {{"_id": {}}}, "u": {}}}]}})",
                            name, id, DocOf(coll, n, rev));
    } else {
      kind = "delete";
      command = fmt::format(
          R"({{"delete": "{}", "deletes": [{{"q": {{"_id": {}}}, "limit": {{"$numberInt": "1"}}}}]}})",
          name, id);
      // Filling the gap with the last entry avoids shifting the rest; the order of live does not
      // matter, as picks are random.
      live[pick] = live.back();
      live.pop_back();
    }
  }
  const auto r = tu::RunCommand(client, database_.c_str(), command);
  // A write command can reply with ok while listing failed writes in writeErrors, so both have to
  // be checked.
  const bool ok = r.ok && r.Text().find("writeErrors") == std::string::npos;
  std::lock_guard lk(mu_);
  if (ok) {
    ++counts_[kind];
  } else {
    ++refused_;
    last_refusal_ = kind + ": " + (r.ok ? r.Text() : std::string(r.error.message));
  }
  return ok;
}

}  // namespace ferrolt::reliability
