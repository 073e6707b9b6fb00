// Small RAII helpers over libmongoc for the dev server's conformance tests.
#pragma once

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// libbson declares bson_t over-aligned; GCC warns that templates over it drop
// the attribute, which is harmless for pointers.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace ferrolt::devserver::testutil {

// Initialises libmongoc once per test program: declare
// `[[maybe_unused]] auto* const kEnv = RegisterMongocEnvironment();` in one file.
class MongocEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { mongoc_init(); }
  void TearDown() override { mongoc_cleanup(); }
};
inline ::testing::Environment* RegisterMongocEnvironment() {
  return ::testing::AddGlobalTestEnvironment(new MongocEnvironment);
}

struct BsonDeleter {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;

struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
using ClientPtr = std::unique_ptr<mongoc_client_t, ClientDeleter>;

struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

struct StreamDeleter {
  void operator()(mongoc_change_stream_t* s) const { mongoc_change_stream_destroy(s); }
};
using StreamPtr = std::unique_ptr<mongoc_change_stream_t, StreamDeleter>;

struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// Parses relaxed or canonical Extended JSON; fails the test on a typo.
inline BsonPtr Doc(std::string_view json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  EXPECT_NE(b, nullptr) << json << ": " << err.message;
  return BsonPtr(b != nullptr ? b : bson_new());
}

inline std::string Json(const bson_t* b) {
  char* s = bson_as_relaxed_extended_json(b, nullptr);
  std::string out(s);
  bson_free(s);
  return out;
}

// A client that fails fast instead of waiting the default 30 s.
inline ClientPtr Connect(const std::string& uri) {
  std::string full = uri + (uri.find('?') == std::string::npos ? "?" : "&") +
                     "serverSelectionTimeoutMS=3000&connectTimeoutMS=3000";
  mongoc_client_t* c = mongoc_client_new(full.c_str());
  EXPECT_NE(c, nullptr) << full;
  return ClientPtr(c);
}

struct CommandResult {
  bool ok = false;
  bson_error_t error{};
  BsonPtr reply;
  std::string Text() const { return Json(reply.get()); }
};

inline CommandResult RunCommand(mongoc_client_t* client, const char* db, std::string_view json) {
  CommandResult r;
  BsonPtr cmd = Doc(json);
  bson_t reply;
  r.ok = mongoc_client_command_with_opts(client, db, cmd.get(), nullptr, nullptr, &reply, &r.error);
  r.reply = BsonPtr(bson_copy(&reply));
  bson_destroy(&reply);
  return r;
}

// Every document of a cursor as relaxed Extended JSON.
inline std::vector<std::string> Drain(mongoc_cursor_t* cursor) {
  std::vector<std::string> out;
  const bson_t* d;
  while (mongoc_cursor_next(cursor, &d)) out.push_back(Json(d));
  bson_error_t err;
  EXPECT_FALSE(mongoc_cursor_error(cursor, &err)) << err.message;
  return out;
}

}  // namespace ferrolt::devserver::testutil
