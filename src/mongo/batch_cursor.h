// BatchCursor: a server cursor driven by hand (find, then getMore) that gives
// out each batch whole, its documents being views into the reply that
// carried them.
//
// libmongoc's own cursor hands out one document at a time from a reply it
// frees on the next fetch, so a reader that passes documents to another
// thread must copy every one of them out first. Here a reply is kept whole
// for as long as any document cut from it lives: no copy per document.
//
// The find and every getMore go to the one server that answered the find,
// under one explicit session, as servers require of a cursor. Destroying an
// open cursor kills it on the server.
//
// Thread-safety: one thread at a time; destroy it before the client goes
// back to its pool.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bson/raw.h"

namespace ferrolt::mongo {

class BatchCursor {
 public:
  // Sends {find: collection, filter, batchSize} to db on a server chosen by
  // the client's read preference, with the client's read concern. A failure
  // here is the find failing to start.
  static base::Result<std::unique_ptr<BatchCursor>> Find(mongoc_client_t* client,
                                                         std::string_view db,
                                                         std::string_view collection,
                                                         const bson_t* filter, int32_t batch_size);
  BatchCursor(const BatchCursor&) = delete;
  BatchCursor& operator=(const BatchCursor&) = delete;
  ~BatchCursor();

  // The next batch: the find's own first, then one getMore each; possibly
  // empty. std::nullopt once the server's cursor is exhausted.
  base::Result<std::optional<std::vector<bson::Raw>>> Next();

 private:
  BatchCursor(mongoc_client_t* client, std::string db, std::string collection, int32_t batch_size,
              uint32_t server_id, mongoc_client_session_t* session);
  bool AppendOpts(bson_t* opts, bson_error_t* err) const;
  base::Status Run(const bson_t* command, bool is_find);
  void Kill();

  mongoc_client_t* client_;
  const std::string db_;
  const int32_t batch_size_;
  const uint32_t server_id_;
  mongoc_client_session_t* session_;               // null on deployments without sessions
  std::string collection_;                         // the getMore target, from the reply's namespace
  int64_t id_ = 0;                                 // the server's cursor; 0 once exhausted
  std::optional<std::vector<bson::Raw>> pending_;  // the batch Next gives out next
};

}  // namespace ferrolt::mongo
