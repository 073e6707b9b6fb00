// Owning handles for libmongoc objects, and the errors they report.
// A handle must be destroyed on the thread that uses it, before the client
// it came from is returned to its pool.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>

#include "base/error.h"

namespace ferrolt::mongo {

struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
struct ChangeStreamDeleter {
  void operator()(mongoc_change_stream_t* s) const { mongoc_change_stream_destroy(s); }
};
struct DatabaseDeleter {
  void operator()(mongoc_database_t* d) const { mongoc_database_destroy(d); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};

using Cursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
using ChangeStream = std::unique_ptr<mongoc_change_stream_t, ChangeStreamDeleter>;
using Database = std::unique_ptr<mongoc_database_t, DatabaseDeleter>;
using Collection = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

// The error a cursor ended with, or success when it was merely exhausted.
[[nodiscard]] base::Status CursorStatus(mongoc_cursor_t* cursor);
// The error that finished a change stream, or success while it is healthy.
[[nodiscard]] base::Status ChangeStreamStatus(const mongoc_change_stream_t* stream);

}  // namespace ferrolt::mongo
