/*
 * Reads the error state libmongoc keeps on a cursor or change stream and converts it, together
 * with any reply document, into a base::Status.
 */
#include "mongo/handles.h"

#include "mongo/error.h"

namespace ferrolt::mongo {

base::Status CursorStatus(mongoc_cursor_t* cursor) {
  bson_error_t err{};
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor, &err, &reply)) return ToError(err, reply);
  return base::OkStatus();
}

base::Status ChangeStreamStatus(const mongoc_change_stream_t* stream) {
  bson_error_t err{};
  const bson_t* reply = nullptr;
  if (mongoc_change_stream_error_document(stream, &err, &reply)) return ToError(err, reply);
  return base::OkStatus();
}

}  // namespace ferrolt::mongo
