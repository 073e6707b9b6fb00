// BatchCursor: a server cursor driven by hand (a find, or a write command
// whose reply opens a cursor, then getMores) that gives out each batch
// whole, its documents being views into the reply that carried them.
//
// libmongoc's own cursor hands out one document at a time from a reply it
// frees on the next fetch, so a reader that passes documents to another
// thread must copy every one of them out first. Here a reply is kept whole
// for as long as any document cut from it lives: no copy per document.
//
// The opening command and every getMore go to the one server that answered
// it, under one explicit session, as servers require of a cursor. Each call
// is bounded by the context given to it (call_bound.h); the opening command
// carries maxTimeMS, the getMores do not (a server refuses it on a cursor
// that cannot wait). Destroying an open cursor kills it on the server.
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

#include "base/context.h"
#include "base/error.h"
#include "bson/raw.h"
#include "mongo/pool.h"

namespace ferrolt::mongo {

class BatchCursor {
 public:
  // Sends {find: collection, filter, batchSize, limit (unless 0)} to db on a
  // server chosen by the client's read preference, with the client's read
  // concern. A failure here is the find failing to start.
  static base::Result<std::unique_ptr<BatchCursor>> Find(const base::Context& ctx, Client& client,
                                                         std::string_view db,
                                                         std::string_view collection,
                                                         const bson_t* filter, int32_t batch_size,
                                                         int64_t limit = 0);
  // Sends {aggregate: collection, pipeline, cursor: {batchSize}} the way
  // Find sends a find. The pipeline must not write.
  static base::Result<std::unique_ptr<BatchCursor>> Aggregate(const base::Context& ctx,
                                                              Client& client, std::string_view db,
                                                              std::string_view collection,
                                                              const bson_t* pipeline,
                                                              int32_t batch_size);
  // Sends a write command whose reply opens a cursor of results (the
  // client-level bulkWrite on admin) to a writable server, with the client's
  // write concern. The reply of a command whose write concern failed is
  // still complete: its cursor is read, and the failure kept
  // (WriteConcernFailure). getMores ask for no particular batch size.
  static base::Result<std::unique_ptr<BatchCursor>> RunWrite(const base::Context& ctx,
                                                             Client& client, std::string_view db,
                                                             const bson_t* command);
  BatchCursor(const BatchCursor&) = delete;
  BatchCursor& operator=(const BatchCursor&) = delete;
  ~BatchCursor();

  // The next batch: the opening reply's own first, then one getMore each;
  // possibly empty. std::nullopt once the server's cursor is exhausted.
  base::Result<std::optional<std::vector<bson::Raw>>> Next(const base::Context& ctx);

  // The batch size the following getMores ask for (0: none).
  void SetBatchSize(int32_t batch_size) { batch_size_ = batch_size; }

  // Whether the server has closed the cursor: once it has, what the last
  // reply brought is all there is, and no getMore is sent.
  bool Exhausted() const { return id_ == 0; }

  // The write-concern error of a RunWrite command (its ErrorInfo holds the
  // whole reply), if there was one.
  const std::optional<base::Error>& WriteConcernFailure() const { return write_concern_; }

 private:
  enum class Command { Read, Write, GetMore };
  BatchCursor(Client& client, std::string db, std::string collection, int32_t batch_size,
              uint32_t server_id, mongoc_client_session_t* session);
  static base::Result<std::unique_ptr<BatchCursor>> Open(const base::Context& ctx, Client& client,
                                                         std::string_view db,
                                                         std::string collection, int32_t batch_size,
                                                         bool for_writes);
  bool AppendOpts(bson_t* opts, bson_error_t* err) const;
  base::Status Run(const base::Context& ctx, const bson_t* command, Command kind);
  void Kill();

  Client& client_;
  const std::string db_;
  int32_t batch_size_;  // 0: none asked for
  const uint32_t server_id_;
  mongoc_client_session_t* session_;               // null on deployments without sessions
  std::string collection_;                         // the getMore target, from the reply's namespace
  int64_t id_ = 0;                                 // the server's cursor; 0 once exhausted
  std::optional<std::vector<bson::Raw>> pending_;  // the batch Next gives out next
  std::optional<base::Error> write_concern_;
};

}  // namespace ferrolt::mongo
