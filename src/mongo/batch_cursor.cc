#include "mongo/batch_cursor.h"

#include <fmt/format.h>

#include <span>
#include <utility>

#include "bson/doc.h"
#include "mongo/error.h"

namespace ferrolt::mongo {
namespace {

struct ServerDescriptionDeleter {
  void operator()(mongoc_server_description_t* sd) const { mongoc_server_description_destroy(sd); }
};

std::string_view IterString(const bson_iter_t& it) {
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return {s, len};
}

}  // namespace

base::Result<std::unique_ptr<BatchCursor>> BatchCursor::Find(mongoc_client_t* client,
                                                             std::string_view db,
                                                             std::string_view collection,
                                                             const bson_t* filter,
                                                             int32_t batch_size) {
  bson_error_t err{};
  std::unique_ptr<mongoc_server_description_t, ServerDescriptionDeleter> sd(
      mongoc_client_select_server(client, false, mongoc_client_get_read_prefs(client), &err));
  if (!sd) return ToError(err);
  const uint32_t server_id = mongoc_server_description_id(sd.get());

  // Without a session of our own libmongoc would give each command an
  // implicit one, and the server refuses a getMore from another session
  // than the find's.
  mongoc_client_session_t* session = mongoc_client_start_session(client, nullptr, &err);
  if (session == nullptr &&
      !(err.domain == MONGOC_ERROR_CLIENT && err.code == MONGOC_ERROR_CLIENT_SESSION_FAILURE)) {
    return ToError(err);
  }
  std::unique_ptr<BatchCursor> cursor(new BatchCursor(
      client, std::string(db), std::string(collection), batch_size, server_id, session));

  bson::Doc cmd;
  BSON_APPEND_UTF8(cmd.get(), "find", cursor->collection_.c_str());
  BSON_APPEND_DOCUMENT(cmd.get(), "filter", filter);
  BSON_APPEND_INT32(cmd.get(), "batchSize", batch_size);
  if (auto st = cursor->Run(cmd.get(), true); !st) return st.error();
  return cursor;
}

BatchCursor::BatchCursor(mongoc_client_t* client, std::string db, std::string collection,
                         int32_t batch_size, uint32_t server_id, mongoc_client_session_t* session)
    : client_(client),
      db_(std::move(db)),
      batch_size_(batch_size),
      server_id_(server_id),
      session_(session),
      collection_(std::move(collection)) {}

BatchCursor::~BatchCursor() {
  Kill();
  if (session_ != nullptr) mongoc_client_session_destroy(session_);
}

base::Result<std::optional<std::vector<bson::Raw>>> BatchCursor::Next() {
  if (pending_) return std::exchange(pending_, std::nullopt);
  if (id_ == 0) return std::optional<std::vector<bson::Raw>>();
  bson::Doc cmd;
  BSON_APPEND_INT64(cmd.get(), "getMore", id_);
  BSON_APPEND_UTF8(cmd.get(), "collection", collection_.c_str());
  BSON_APPEND_INT32(cmd.get(), "batchSize", batch_size_);
  if (auto st = Run(cmd.get(), false); !st) {
    // The server ends a cursor whose getMore failed; nothing is left to kill.
    id_ = 0;
    return st.error();
  }
  return std::exchange(pending_, std::nullopt);
}

// Runs the find (with the client's read concern) or a getMore (which must not
// carry one) on the cursor's server and session, and keeps the reply's batch
// in pending_.
base::Status BatchCursor::Run(const bson_t* command, bool is_find) {
  bson::Doc opts;
  bson_error_t err{};
  if (!AppendOpts(opts.get(), &err)) return ToError(err);
  bson_t reply;
  const mongoc_read_prefs_t* prefs = mongoc_client_get_read_prefs(client_);
  const bool ok = is_find ? mongoc_client_read_command_with_opts(client_, db_.c_str(), command,
                                                                 prefs, opts.get(), &reply, &err)
                          : mongoc_client_command_with_opts(client_, db_.c_str(), command, prefs,
                                                            opts.get(), &reply, &err);
  if (!ok) {
    base::Error e = ToError(err, &reply);
    bson_destroy(&reply);
    return e;
  }
  // The reply's buffer becomes the owner of every document in its batch.
  uint32_t len = 0;
  uint8_t* buf = bson_destroy_with_steal(&reply, true, &len);
  std::shared_ptr<const uint8_t> owner(
      buf, [](const uint8_t* p) { bson_free(const_cast<uint8_t*>(p)); });
  bson_t view;
  if (buf == nullptr || !bson_init_static(&view, buf, len)) {
    return base::Error("cursor reply is not a BSON document");
  }

  const char* batch_key = is_find ? "firstBatch" : "nextBatch";
  bson_iter_t top;
  bson_iter_t cur;
  if (!bson_iter_init_find(&top, &view, "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&top) ||
      !bson_iter_recurse(&top, &cur)) {
    return base::Error("cursor reply has no cursor document");
  }
  bool have_id = false;
  bool have_batch = false;
  std::vector<bson::Raw> docs;
  while (bson_iter_next(&cur)) {
    const std::string_view key = bson_iter_key(&cur);
    if (key == "id" && BSON_ITER_HOLDS_INT64(&cur)) {
      id_ = bson_iter_int64(&cur);
      have_id = true;
    } else if (key == "ns" && BSON_ITER_HOLDS_UTF8(&cur)) {
      // getMore names the collection as the server spelled the namespace.
      const std::string_view ns = IterString(cur);
      if (auto dot = ns.find('.'); dot != std::string_view::npos) {
        collection_ = std::string(ns.substr(dot + 1));
      }
    } else if (key == batch_key && BSON_ITER_HOLDS_ARRAY(&cur)) {
      have_batch = true;
      bson_iter_t el;
      if (!bson_iter_recurse(&cur, &el)) return base::Error("cursor reply has a broken batch");
      while (bson_iter_next(&el)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&el)) {
          return base::Errorf("cursor batch holds a value of BSON type {:#04x}, not a document",
                              static_cast<int>(bson_iter_type(&el)));
        }
        uint32_t doc_len = 0;
        const uint8_t* doc = nullptr;
        bson_iter_document(&el, &doc_len, &doc);
        docs.push_back(bson::Raw::View(owner, std::span(doc, doc_len)));
      }
    }
  }
  if (!have_id || !have_batch) {
    id_ = 0;
    return base::Errorf("cursor reply lacks {}", have_id ? batch_key : "the cursor id");
  }
  pending_ = std::move(docs);
  return base::OkStatus();
}

// Every command of the cursor goes to its server, in its session.
bool BatchCursor::AppendOpts(bson_t* opts, bson_error_t* err) const {
  BSON_APPEND_INT32(opts, "serverId", static_cast<int32_t>(server_id_));
  return session_ == nullptr || mongoc_client_session_append(session_, opts, err);
}

void BatchCursor::Kill() {
  if (id_ == 0) return;
  bson::Doc cmd;
  BSON_APPEND_UTF8(cmd.get(), "killCursors", collection_.c_str());
  bson_t ids;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "cursors", &ids);
  BSON_APPEND_INT64(&ids, "0", id_);
  bson_append_array_end(cmd.get(), &ids);
  id_ = 0;
  bson::Doc opts;
  bson_error_t err{};
  if (!AppendOpts(opts.get(), &err)) return;
  // Best effort, as libmongoc's own cursors do: the server reaps a
  // forgotten cursor after its idle timeout anyway.
  bson_t reply;
  mongoc_client_command_with_opts(client_, db_.c_str(), cmd.get(),
                                  mongoc_client_get_read_prefs(client_), opts.get(), &reply, &err);
  bson_destroy(&reply);
}

}  // namespace ferrolt::mongo
