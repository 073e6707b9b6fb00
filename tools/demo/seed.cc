// ferrolt-demo-seed: the sample shop the demo migrates.
//
//   seed     fills the source database with customers (ObjectId _ids, nested
//            addresses, a unique email index), orders (64-bit integer _ids,
//            arrays of line items, a compound index) and events (_ids of six
//            kinds side by side, nested payloads), about --docs documents in all;
//   write    keeps inserting, updating and deleting at about --rate changes
//            a second until SIGINT or SIGTERM, then prints what it changed
//            as one JSON line;
//   compare  reads every collection of the source and of the destination in
//            _id order and tells whether they hold the same bytes.
//
// Connection strings and credentials come from the environment, as ferrolt
// reads them (FERROLT_SOURCE_URI, FERROLT_SOURCE_DATABASE,
// FERROLT_DESTINATION_URI, FERROLT_DESTINATION_USERNAME,
// FERROLT_DESTINATION_PASSWORD, FERROLT_DESTINATION_DATABASE), so no secret
// appears on a command line.
#include <bson/bson.h>
#include <fmt/format.h>
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kCities[] = {"Lisbon", "Porto",  "Oslo",   "Bergen", "Turku",
                                        "Ghent",  "Leiden", "Aarhus", "Graz",   "Brno"};
constexpr std::string_view kStatuses[] = {"new", "paid", "shipped", "delivered", "returned"};
constexpr std::string_view kEventTypes[] = {"view", "cart", "search", "login"};
// Base for the generated dates, in the milliseconds a BSON date counts. The builders add a
// multiple of the document's number, so dates rise with that number: customers step by 60'000,
// orders by 1000 and events by 250. Customer 2 gets 1'700'000'120'000.
constexpr int64_t kEpochMs = 1'700'000'000'000;

// Set by the signal handler and polled by the loop in write. It is atomic because the handler can
// run in the middle of that loop.
std::atomic<bool> stopping{false};

// Does no more than set the flag, since a signal handler may not allocate, print or call the
// driver.
void onSignal(int) { stopping.store(true); }

// Ends the process with status 1 through std::exit, which does not unwind the stack: destructors
// of locals such as a Client do not run. Callers rely on it not returning; env, for one, has no
// return statement after it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ferrolt-demo-seed: %s\n", what.c_str());
  std::exit(1);
}

// An empty variable counts as unset. Without a fallback that ends the program; passing "" as the
// fallback makes a setting optional, and the caller then tests for an empty result, as connect
// does with the user name.
std::string env(const char* name, const char* fallback = nullptr) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  if (fallback) return fallback;
  die(fmt::format("{} is not set", name));
}

// Owns one driver client and the handle of the database it works on. The unique_ptr member and the
// declared destructor leave it neither copyable nor movable, so db cannot be released twice, and
// connect hands it out behind a pointer.
struct Client {
  std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)> client{nullptr,
                                                                            mongoc_client_destroy};
  mongoc_database_t* db = nullptr;
  std::string db_name;
  ~Client() {
    // A destructor's body runs before its members are destroyed, so the database handle goes first
    // and the client it came from after it, which is the order the driver needs.
    if (db) mongoc_database_destroy(db);
  }
};

// A client for the source, or for the destination with PLAIN credentials
// and a direct connection, as ferrolt dials the proxy.
std::unique_ptr<Client> connect(bool destination) {
  const std::string uri_text = env(destination ? "FERROLT_DESTINATION_URI" : "FERROLT_SOURCE_URI");
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &err);
  if (!uri) die(fmt::format("bad connection string: {}", err.message));
  if (destination) {
    // Keeps the driver from discovering other members of a deployment and dialing the addresses a
    // server reports; it talks to the host of the connection string alone.
    mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, true);
    const std::string user = env("FERROLT_DESTINATION_USERNAME", "");
    // Without a user name the connection string is used as it stands, with whatever credentials it
    // holds.
    if (!user.empty()) {
      mongoc_uri_set_username(uri, user.c_str());
      mongoc_uri_set_password(uri, env("FERROLT_DESTINATION_PASSWORD", "").c_str());
      mongoc_uri_set_auth_mechanism(uri, "PLAIN");
    }
  }
  auto c = std::make_unique<Client>();
  c->client.reset(mongoc_client_new_from_uri(uri));
  // The client keeps its own copy of the URI. Freeing this one before the check covers the case
  // where no client came back.
  mongoc_uri_destroy(uri);
  if (!c->client) die("cannot create a client");
  mongoc_client_set_appname(c->client.get(), "ferrolt-demo-seed");
  // Needed for the destination too, because the source's database name is the fallback for the
  // destination's.
  const std::string source_db = env("FERROLT_SOURCE_DATABASE");
  c->db_name = destination ? env("FERROLT_DESTINATION_DATABASE", source_db.c_str()) : source_db;
  c->db = mongoc_client_get_database(c->client.get(), c->db_name.c_str());
  // The driver connects lazily, so having a client proves nothing about the host or the
  // credentials. The ping forces a connection, and a bad setting fails here instead of halfway
  // through a load.
  bson_t ping = BSON_INITIALIZER;
  BSON_APPEND_INT32(&ping, "ping", 1);
  const bool ok =
      mongoc_client_command_simple(c->client.get(), "admin", &ping, nullptr, nullptr, &err);
  bson_destroy(&ping);
  if (!ok) die(fmt::format("ping: {}", err.message));
  return c;
}

// Turns a number into an ObjectId: four fixed bytes, then i in the last eight, highest byte first.
// Customer 258 (0x0102) ends in 01 02. Different numbers give different ids, and for the
// non-negative numbers used here the ids sort in number order. appendOrder and write rebuild a
// customer's id from its number this way, without a query.
bson_oid_t customerID(int64_t i) {
  uint8_t bytes[12] = {0x65, 0xde, 0x30, 0x00};
  for (int b = 0; b < 8; ++b) bytes[11 - b] = static_cast<uint8_t>(i >> (8 * b));
  bson_oid_t oid;
  bson_oid_init_from_data(&oid, bytes);
  return oid;
}

void appendCustomer(bson_t* doc, int64_t i, std::mt19937_64& rng) {
  const bson_oid_t id = customerID(i);
  BSON_APPEND_OID(doc, "_id", &id);
  BSON_APPEND_UTF8(doc, "name", fmt::format("Customer {}", i).c_str());
  BSON_APPEND_UTF8(doc, "email", fmt::format("customer{}@example.test", i).c_str());
  bson_t address, geo, tags;
  // A child begun like this writes straight into its parent's buffer. The parent must not be
  // appended to until the matching end call, so geo is closed before address, and address before
  // tags begins.
  BSON_APPEND_DOCUMENT_BEGIN(doc, "address", &address);
  BSON_APPEND_UTF8(&address, "street", fmt::format("{} Harbour Road", 1 + rng() % 400).c_str());
  BSON_APPEND_UTF8(&address, "city", std::string(kCities[rng() % std::size(kCities)]).c_str());
  BSON_APPEND_UTF8(&address, "zip", fmt::format("{:05}", rng() % 100000).c_str());
  BSON_APPEND_DOCUMENT_BEGIN(&address, "geo", &geo);
  // Drawn in hundredths of a degree: lat runs from 38.00 to 57.99 and lng from -9.00 to 20.99.
  BSON_APPEND_DOUBLE(&geo, "lat", 38.0 + static_cast<double>(rng() % 2000) / 100.0);
  BSON_APPEND_DOUBLE(&geo, "lng", -9.0 + static_cast<double>(rng() % 3000) / 100.0);
  bson_append_document_end(&address, &geo);
  bson_append_document_end(doc, &address);
  BSON_APPEND_ARRAY_BEGIN(doc, "tags", &tags);
  // The count is drawn once, from 0 to 3, so some customers have an empty array. A BSON array is a
  // document whose keys are "0", "1" and so on, hence the key made from t.
  for (uint64_t t = 0, n = rng() % 4; t < n; ++t) {
    const std::string key = std::to_string(t);
    BSON_APPEND_UTF8(&tags, key.c_str(), fmt::format("tag{}", rng() % 12).c_str());
  }
  bson_append_array_end(doc, &tags);
  BSON_APPEND_DATE_TIME(doc, "created", kEpochMs + i * 60'000);
  BSON_APPEND_INT32(doc, "visits", static_cast<int32_t>(rng() % 100));
}

// customers must be at least 1, because it is the divisor of the draw below; shapeOf sees to that.
// The draw stays under customers, so the order refers to a customer that seed has inserted.
void appendOrder(bson_t* doc, int64_t id, int64_t customers, std::mt19937_64& rng) {
  BSON_APPEND_INT64(doc, "_id", id);
  const bson_oid_t customer = customerID(static_cast<int64_t>(rng() % customers));
  BSON_APPEND_OID(doc, "customer", &customer);
  BSON_APPEND_UTF8(doc, "status", std::string(kStatuses[rng() % std::size(kStatuses)]).c_str());
  bson_t items;
  BSON_APPEND_ARRAY_BEGIN(doc, "items", &items);
  // The sum is kept in whole cents so that the total is exact, while the single prices are stored
  // as doubles. A price is 100 to 9999 cents and a quantity 1 to 5.
  int64_t cents = 0;
  for (uint64_t k = 0, n = 1 + rng() % 4; k < n; ++k) {
    bson_t item;
    const std::string key = std::to_string(k);
    const int64_t price = 100 + static_cast<int64_t>(rng() % 9900);
    const int32_t qty = 1 + static_cast<int32_t>(rng() % 5);
    cents += price * qty;
    BSON_APPEND_DOCUMENT_BEGIN(&items, key.c_str(), &item);
    BSON_APPEND_UTF8(&item, "sku", fmt::format("SKU-{:05}", rng() % 5000).c_str());
    BSON_APPEND_INT32(&item, "qty", qty);
    BSON_APPEND_DOUBLE(&item, "price", static_cast<double>(price) / 100.0);
    bson_append_document_end(&items, &item);
  }
  bson_append_array_end(doc, &items);
  bson_decimal128_t total;
  // Going through text keeps the decimal exact. Three items at 1999 cents make 5997 and give
  // "59.97"; the two-digit padding turns 6105 into "61.05" and not "61.5".
  bson_decimal128_from_string(fmt::format("{}.{:02}", cents / 100, cents % 100).c_str(), &total);
  BSON_APPEND_DECIMAL128(doc, "total", &total);
  BSON_APPEND_DATE_TIME(doc, "created", kEpochMs + id * 1000);
  // write raises this by one with each update it makes to the order.
  BSON_APPEND_INT32(doc, "revision", 0);
}

// Six kinds of _id in one collection: 32- and 64-bit integers, doubles
// (numbers that never collide), texts, ObjectIds and UUIDs.
void appendEventID(bson_t* doc, int64_t i) {
  // The server's unique _id index compares numbers by value whatever their type, so the three
  // numeric kinds must stay apart. The 64-bit ones start at 10^12 and the doubles end in .5: event
  // 6 gets 6, event 7 gets 1'000'000'000'007 and event 8 gets 8.5.
  switch (i % 6) {
    case 0:
      // The cast keeps the value as long as i is below 2^31.
      BSON_APPEND_INT32(doc, "_id", static_cast<int32_t>(i));
      break;
    case 1:
      BSON_APPEND_INT64(doc, "_id", 1'000'000'000'000 + i);
      break;
    case 2:
      BSON_APPEND_DOUBLE(doc, "_id", static_cast<double>(i) + 0.5);
      break;
    case 3:
      BSON_APPEND_UTF8(doc, "_id", fmt::format("evt-{:08}", i).c_str());
      break;
    case 4: {
      uint8_t bytes[12] = {0x66, 0x00, 0xe7, 0x00};
      for (int b = 0; b < 8; ++b) bytes[11 - b] = static_cast<uint8_t>(i >> (8 * b));
      bson_oid_t oid;
      bson_oid_init_from_data(&oid, bytes);
      BSON_APPEND_OID(doc, "_id", &oid);
      break;
    }
    default: {
      // Bytes 0 to 8 are fixed and the seven low bytes of i fill 9 to 15, highest first, so event
      // 11 ends in 0b. An eighth round of the loop would overwrite byte 8.
      uint8_t uuid[16] = {0x9e, 0x1c, 0x0d, 0x3a, 0x52, 0x77, 0x4b, 0x10, 0x80};
      for (int b = 0; b < 7; ++b) uuid[15 - b] = static_cast<uint8_t>(i >> (8 * b));
      BSON_APPEND_BINARY(doc, "_id", BSON_SUBTYPE_UUID, uuid, sizeof uuid);
    }
  }
}

// Adds everything but the _id, which the caller appends first: seed through appendEventID, write
// with a text of its own.
void appendEventBody(bson_t* doc, int64_t i, std::mt19937_64& rng) {
  BSON_APPEND_UTF8(doc, "type", std::string(kEventTypes[rng() % std::size(kEventTypes)]).c_str());
  BSON_APPEND_DATE_TIME(doc, "at", kEpochMs + i * 250);
  bson_t payload, detail;
  BSON_APPEND_DOCUMENT_BEGIN(doc, "payload", &payload);
  BSON_APPEND_UTF8(&payload, "page", fmt::format("/p/{}", rng() % 300).c_str());
  BSON_APPEND_DOCUMENT_BEGIN(&payload, "detail", &detail);
  BSON_APPEND_INT32(&detail, "ms", static_cast<int32_t>(rng() % 5000));
  BSON_APPEND_BOOL(&detail, "mobile", rng() % 2 == 0);
  bson_append_document_end(&payload, &detail);
  bson_append_document_end(doc, &payload);
}

// Takes over cmd and frees it whether or not the command succeeds, so a caller can pass a fresh
// BCON_NEW and must not touch it afterwards. A failure ends the program with what as the prefix of
// the message.
void command(Client& c, bson_t* cmd, const char* what) {
  bson_error_t err;
  const bool ok = mongoc_database_command_simple(c.db, cmd, nullptr, nullptr, &err);
  bson_destroy(cmd);
  if (!ok) die(fmt::format("{}: {}", what, err.message));
}

// indexes: pairs of (name, key as relaxed JSON), unique when the name ends in "!".
void createIndexes(Client& c, const char* collection,
                   std::vector<std::pair<std::string, std::string>> indexes) {
  bson_t* cmd = BCON_NEW("createIndexes", BCON_UTF8(collection));
  bson_t list;
  BSON_APPEND_ARRAY_BEGIN(cmd, "indexes", &list);
  for (size_t i = 0; i < indexes.size(); ++i) {
    auto& [name, key_json] = indexes[i];
    // The list came in by value, so the mark can be cut off in place: "email_1!" becomes an index
    // named "email_1" with unique set.
    const bool unique = name.ends_with('!');
    if (unique) name.pop_back();
    bson_error_t err;
    bson_t* key = bson_new_from_json(reinterpret_cast<const uint8_t*>(key_json.data()),
                                     static_cast<ssize_t>(key_json.size()), &err);
    if (!key) die(fmt::format("index key: {}", err.message));
    bson_t definition;
    const std::string k = std::to_string(i);
    BSON_APPEND_DOCUMENT_BEGIN(&list, k.c_str(), &definition);
    BSON_APPEND_DOCUMENT(&definition, "key", key);
    BSON_APPEND_UTF8(&definition, "name", name.c_str());
    if (unique) BSON_APPEND_BOOL(&definition, "unique", true);
    bson_append_document_end(&list, &definition);
    // The append above copied the key into the definition, so the parsed original can go.
    bson_destroy(key);
  }
  bson_append_array_end(cmd, &list);
  command(c, cmd, "createIndexes");
}

// fill(doc, i) builds document i.
template <class Fill>
void insertAll(Client& c, const char* collection, int64_t n, Fill fill) {
  // Sends n documents in batches of up to 1000: 2500 go out as 1000, 1000 and 500. When n is 0 the
  // loop does not run at all, which matters because the driver refuses to execute an empty bulk
  // operation.
  mongoc_collection_t* coll = mongoc_database_get_collection(c.db, collection);
  constexpr int64_t kBatch = 1000;
  for (int64_t from = 0; from < n; from += kBatch) {
    bson_t opts = BSON_INITIALIZER;
    // Unordered lets the server carry on past a document it rejects. The batch still reports the
    // failure, and the program then ends.
    BSON_APPEND_BOOL(&opts, "ordered", false);
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(coll, &opts);
    bson_destroy(&opts);
    for (int64_t i = from; i < std::min(n, from + kBatch); ++i) {
      bson_t doc = BSON_INITIALIZER;
      fill(&doc, i);
      mongoc_bulk_operation_insert(bulk, &doc);
      bson_destroy(&doc);
    }
    bson_error_t err;
    const uint32_t ok = mongoc_bulk_operation_execute(bulk, nullptr, &err);
    mongoc_bulk_operation_destroy(bulk);
    if (!ok) die(fmt::format("insert into {}: {}", collection, err.message));
  }
  mongoc_collection_destroy(coll);
}

struct Shape {
  int64_t customers, orders, events;
};

// Splits docs into a quarter customers, three twentieths events and the rest orders: 200'000 gives
// 50'000, 30'000 and 120'000. Customers and orders are at least 1 because other code divides by
// them. For 3 documents the split is 1, 0 and 2. seed and write both call this, so they agree on
// which ids exist when they are given the same --docs.
Shape shapeOf(int64_t docs) {
  Shape s;
  s.customers = std::max<int64_t>(1, docs / 4);
  s.events = docs * 3 / 20;
  s.orders = std::max<int64_t>(1, docs - s.customers - s.events);
  return s;
}

int seed(int64_t docs) {
  auto c = connect(false);
  const Shape s = shapeOf(docs);
  // A fixed start value makes the sequence of draws repeat from run to run. The three loads share
  // this one generator, so an extra draw in one builder shifts the data of what is built after it.
  std::mt19937_64 rng(14);
  // Collections and indexes come before the documents, so a failure there ends the program before
  // anything is inserted, and the unique email index checks customers as they arrive.
  for (const char* name : {"customers", "orders", "events"}) {
    command(*c, BCON_NEW("create", BCON_UTF8(name)), "create");
  }
  createIndexes(*c, "customers",
                {{"email_1!", R"({"email": 1})"}, {"address.city_1", R"({"address.city": 1})"}});
  createIndexes(*c, "orders",
                {{"customer_1_created_-1", R"({"customer": 1, "created": -1})"},
                 {"status_1", R"({"status": 1})"}});
  createIndexes(*c, "events", {{"type_1_at_-1", R"({"type": 1, "at": -1})"}});
  insertAll(*c, "customers", s.customers, [&](bson_t* d, int64_t i) { appendCustomer(d, i, rng); });
  insertAll(*c, "orders", s.orders,
            [&](bson_t* d, int64_t i) { appendOrder(d, i, s.customers, rng); });
  insertAll(*c, "events", s.events, [&](bson_t* d, int64_t i) {
    appendEventID(d, i);
    appendEventBody(d, i, rng);
  });
  std::printf("seeded %s: customers %lld, orders %lld, events %lld (%lld documents)\n",
              c->db_name.c_str(), static_cast<long long>(s.customers),
              static_cast<long long>(s.orders), static_cast<long long>(s.events),
              static_cast<long long>(s.customers + s.orders + s.events));
  return 0;
}

// The number of documents a write changed, from its reply.
int64_t changed(const bson_t& reply, const char* field) {
  // An update or delete that matched nothing reports 0, and a reply without the field counts as 0
  // too.
  bson_iter_t it;
  return bson_iter_init_find(&it, &reply, field) ? bson_iter_as_int64(&it) : 0;
}

// Needs the --docs that seed was given: new order ids start right after the seeded ones, and
// updates and deletes draw from the ids below that point. The result is 0 if no write failed and 1
// otherwise.
int write(int64_t docs, double rate) {
  auto c = connect(false);
  const Shape s = shapeOf(docs);
  mongoc_collection_t* orders = mongoc_database_get_collection(c->db, "orders");
  mongoc_collection_t* customers = mongoc_database_get_collection(c->db, "customers");
  mongoc_collection_t* events = mongoc_database_get_collection(c->db, "events");
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  // Seeded from the clock, unlike seed, so that runs differ.
  std::mt19937_64 rng(
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  int64_t next_order = s.orders;
  int64_t next_event = 0;
  int64_t inserts = 0, updates = 0, deletes = 0, failures = 0;
  // A rate of 200 gives a change every 5 ms. The floor of 0.1 avoids dividing by zero and limits
  // the wait to 10 seconds.
  const auto period = std::chrono::duration<double>(1.0 / std::max(rate, 0.1));
  auto due = std::chrono::steady_clock::now();
  // The flag is tested once per change, so a signal that arrives during the sleep still lets that
  // sleep and one more write finish.
  while (!stopping.load()) {
    // Due times advance by a fixed step and not from the end of the last write. After a slow write
    // the loop runs without sleeping until it has caught up, which keeps the average near the
    // rate.
    due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    std::this_thread::sleep_until(due);
    bson_error_t err;
    bson_t reply;
    bool ok = true;
    // Out of 100 draws about 35 insert an order, 35 update an order, 15 update a customer, 10
    // delete an order and 5 insert an event.
    const uint64_t pick = rng() % 100;
    if (pick < 35) {
      bson_t doc = BSON_INITIALIZER;
      appendOrder(&doc, next_order, s.customers, rng);
      ok = mongoc_collection_insert_one(orders, &doc, nullptr, &reply, &err);
      bson_destroy(&doc);
      if (ok) {
        // Moves on only after success, so the draws below next_order refer to orders that were
        // seeded or inserted here. Some may have been deleted since; they match nothing and count
        // as no change.
        ++next_order;
        ++inserts;
      }
    } else if (pick < 70) {
      bson_t* filter = BCON_NEW("_id", BCON_INT64(static_cast<int64_t>(rng() % next_order)));
      bson_t* update =
          BCON_NEW("$set", "{", "status",
                   BCON_UTF8(std::string(kStatuses[rng() % std::size(kStatuses)]).c_str()), "}",
                   "$inc", "{", "revision", BCON_INT32(1), "}");
      ok = mongoc_collection_update_one(orders, filter, update, nullptr, &reply, &err);
      if (ok) updates += changed(reply, "modifiedCount");
      bson_destroy(filter);
      bson_destroy(update);
    } else if (pick < 85) {
      const bson_oid_t id = customerID(static_cast<int64_t>(rng() % s.customers));
      bson_t* filter = BCON_NEW("_id", BCON_OID(&id));
      bson_t* update = BCON_NEW("$set", "{", "address.city",
                                BCON_UTF8(std::string(kCities[rng() % std::size(kCities)]).c_str()),
                                "}", "$inc", "{", "visits", BCON_INT32(1), "}");
      ok = mongoc_collection_update_one(customers, filter, update, nullptr, &reply, &err);
      if (ok) updates += changed(reply, "modifiedCount");
      bson_destroy(filter);
      bson_destroy(update);
    } else if (pick < 95) {
      bson_t* filter = BCON_NEW("_id", BCON_INT64(static_cast<int64_t>(rng() % next_order)));
      ok = mongoc_collection_delete_one(orders, filter, nullptr, &reply, &err);
      if (ok) deletes += changed(reply, "deletedCount");
      bson_destroy(filter);
    } else {
      bson_t doc = BSON_INITIALIZER;
      // The process id keeps these ids apart from those of another writer running at the same
      // time, and the prefix from the "evt-" ids of seed. Process 4242 starts with "live-4242-0".
      BSON_APPEND_UTF8(&doc, "_id", fmt::format("live-{}-{}", getpid(), next_event).c_str());
      appendEventBody(&doc, next_event, rng);
      ok = mongoc_collection_insert_one(events, &doc, nullptr, &reply, &err);
      bson_destroy(&doc);
      if (ok) {
        ++next_event;
        ++inserts;
      }
    }
    // The driver initializes the reply on failure as well, so each path above ends in this one
    // release.
    bson_destroy(&reply);
    if (!ok) {
      ++failures;
      std::fprintf(stderr, "ferrolt-demo-seed: write failed: %s\n", err.message);
    }
  }
  // changes is the sum of inserts, updates and deletes; failures are reported beside it and are
  // not part of it.
  std::printf(
      "{\"changes\": %lld, \"inserts\": %lld, \"updates\": %lld, \"deletes\": %lld, "
      "\"failures\": %lld}\n",
      static_cast<long long>(inserts + updates + deletes), static_cast<long long>(inserts),
      static_cast<long long>(updates), static_cast<long long>(deletes),
      static_cast<long long>(failures));
  mongoc_collection_destroy(events);
  mongoc_collection_destroy(customers);
  mongoc_collection_destroy(orders);
  return failures == 0 ? 0 : 1;
}

// Returns the names sorted, so that compare reports in the same order from run to run. The
// driver's list ends with a null pointer and is freed together with its strings.
std::vector<std::string> collectionsOf(Client& c) {
  bson_t opts = BSON_INITIALIZER;
  bson_error_t err;
  char** names = mongoc_database_get_collection_names_with_opts(c.db, &opts, &err);
  bson_destroy(&opts);
  if (!names) die(fmt::format("list collections: {}", err.message));
  std::vector<std::string> out;
  for (char** n = names; *n; ++n) out.emplace_back(*n);
  bson_strfreev(names);
  std::sort(out.begin(), out.end());
  return out;
}

// Every document of a collection, as raw bytes by the bytes of its _id
// (type and value).
std::map<std::string, std::string> documentsOf(Client& c, const std::string& collection) {
  // Holds the whole collection in memory. Documents and keys are copied because the cursor's
  // document is valid only until the next call.
  mongoc_collection_t* coll = mongoc_database_get_collection(c.db, collection.c_str());
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
  std::map<std::string, std::string> out;
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) {
    bson_iter_t it;
    std::string key;
    if (bson_iter_init_find(&it, doc, "_id")) {
      // Wrapping the _id in a small document of its own yields bytes that include the type, so a
      // 32-bit 6 and a 64-bit 6 become different keys.
      bson_t id = BSON_INITIALIZER;
      bson_append_iter(&id, "_id", 3, &it);
      key.assign(reinterpret_cast<const char*>(bson_get_data(&id)), id.len);
      bson_destroy(&id);
    }
    out.emplace(std::move(key),
                std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len));
  }
  bson_error_t err;
  // The cursor returns false both at the end and on an error. Without this check a broken read
  // would pass for a shorter collection.
  if (mongoc_cursor_error(cursor, &err)) die(fmt::format("read {}: {}", collection, err.message));
  mongoc_cursor_destroy(cursor);
  bson_destroy(&filter);
  mongoc_collection_destroy(coll);
  return out;
}

// Exit status 0 when every source collection has its exact copy (and
// nothing more); 3 when something differs.
int compare(bool quiet) {
  // Names are taken from the source, and both copies of a collection are loaded before they are
  // matched by _id. A document counts as different on any change of bytes, be it field order or an
  // int32 that became an int64.
  auto src = connect(false);
  auto dst = connect(true);
  int64_t differ_total = 0;
  for (const std::string& name : collectionsOf(*src)) {
    const auto a = documentsOf(*src, name);
    const auto b = documentsOf(*dst, name);
    int64_t missing = 0, different = 0, extra = 0;
    for (const auto& [id, bytes] : a) {
      const auto it = b.find(id);
      if (it == b.end()) {
        ++missing;
      } else if (it->second != bytes) {
        ++different;
      }
    }
    // The first loop cannot see ids that only the destination holds, so a second pass over b
    // counts them.
    for (const auto& [id, bytes] : b) extra += a.contains(id) ? 0 : 1;
    differ_total += missing + different + extra;
    if (!quiet) {
      const std::string verdict =
          missing + different + extra == 0
              ? "identical"
              : fmt::format("{} missing, {} different, {} extra", missing, different, extra);
      std::printf("  %-10s source %zu, destination %zu: %s\n", name.c_str(), a.size(), b.size(),
                  verdict.c_str());
    }
  }
  return differ_total == 0 ? 0 : 3;
}

void usage() {
  std::fprintf(stderr,
               "usage: ferrolt-demo-seed seed [--docs N]\n"
               "       ferrolt-demo-seed write [--docs N] [--rate PER_SECOND]\n"
               "       ferrolt-demo-seed compare [--quiet]\n"
               "Connection settings come from the FERROLT_SOURCE_* and FERROLT_DESTINATION_*\n"
               "environment variables.\n");
  // Status 2 marks a wrong command line, apart from 1 for a failure and 3 for a difference found
  // by compare.
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string mode = argv[1];
  int64_t docs = 200'000;
  double rate = 200;
  bool quiet = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option that needs a value but stands last fails this test and ends up in usage.
    if (arg == "--docs" && i + 1 < argc) {
      docs = std::strtoll(argv[++i], nullptr, 10);
    } else if (arg == "--rate" && i + 1 < argc) {
      rate = std::strtod(argv[++i], nullptr);
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      usage();
    }
  }
  // Also catches text that is not a number, which strtoll reads as 0.
  if (docs < 3) die("--docs must be at least 3");
  // The driver must be initialized before its first use and cleaned up after its last. The clients
  // live inside the mode functions, so they are gone by the time mongoc_cleanup runs.
  mongoc_init();
  int rc = 2;
  if (mode == "seed") {
    rc = seed(docs);
  } else if (mode == "write") {
    rc = write(docs, rate);
  } else if (mode == "compare") {
    rc = compare(quiet);
  } else {
    usage();
  }
  mongoc_cleanup();
  return rc;
}
