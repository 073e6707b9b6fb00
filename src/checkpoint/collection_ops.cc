/*
 * Wraps libmongoc's update, delete, insert and find calls so that failures come back as error
 * results instead of out-parameters. The write calls share one pattern: pass a reply and an error
 * struct to the driver, then hand both to mongo::ToError when it reports failure. Reading instead
 * drains a cursor into owned documents. No state is kept between calls.
 */
#include "checkpoint/collection_ops.h"

#include <memory>

#include "bson/element.h"
#include "mongo/error.h"
#include "mongo/handles.h"

namespace ferrolt::checkpoint {
namespace {

// A key that is missing, or whose value is not an int32, int64 or double, counts as 0 and not as
// an error.
int64_t CountOf(const bson::Out& reply, std::string_view key) {
  const auto it = bson::Find(reply.bytes(), key);
  return it && BSON_ITER_HOLDS_NUMBER(&*it) ? bson_iter_as_int64(&*it) : 0;
}

using DeleteFn = bool (*)(mongoc_collection_t*, const bson_t*, const bson_t*, bson_t*,
                          bson_error_t*);

// Works for both delete calls because their signatures are the same. The deleted count is not
// read, so a filter that matches nothing also returns OK.
base::Status Delete(DeleteFn fn, mongoc_collection_t* coll, const bson::Doc& filter) {
  bson::Out reply;
  bson_error_t err{};
  if (!fn(coll, filter.get(), nullptr, reply.get(), &err)) return mongo::ToError(err, reply.get());
  return base::OkStatus();
}

}  // namespace

base::Result<updateOutcome> updateOne(mongoc_collection_t* coll, const bson::Doc& filter,
                                      const bson::Doc& update, bool upsert) {
  bson::Doc opts;
  if (upsert) BSON_APPEND_BOOL(opts.get(), "upsert", true);
  bson::Out reply;
  bson_error_t err{};
  if (!mongoc_collection_update_one(coll, filter.get(), update.get(), opts.get(), reply.get(),
                                    &err)) {
    return mongo::ToError(err, reply.get());
  }
  return updateOutcome{CountOf(reply, "matchedCount"), CountOf(reply, "upsertedCount")};
}

base::Status deleteOne(mongoc_collection_t* coll, const bson::Doc& filter) {
  return Delete(mongoc_collection_delete_one, coll, filter);
}

base::Status deleteMany(mongoc_collection_t* coll, const bson::Doc& filter) {
  return Delete(mongoc_collection_delete_many, coll, filter);
}

base::Status insertManyUnordered(mongoc_collection_t* coll, const std::vector<bson::Doc>& docs) {
  // A plain array: bson_t's alignment attribute makes a std::vector of
  // pointers to it a warning.
  auto ptrs = std::make_unique_for_overwrite<const bson_t*[]>(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) ptrs[i] = docs[i].get();
  bson::Doc opts;
  // Unordered lets the server go on past a failing document, so an error here can still leave
  // other documents stored.
  BSON_APPEND_BOOL(opts.get(), "ordered", false);
  bson::Out reply;
  bson_error_t err{};
  if (!mongoc_collection_insert_many(coll, ptrs.get(), docs.size(), opts.get(), reply.get(),
                                     &err)) {
    return mongo::ToError(err, reply.get());
  }
  return base::OkStatus();
}

base::Result<std::vector<bson::Raw>> findAll(const base::Context& ctx, mongoc_collection_t* coll,
                                             const bson::Doc& filter, int64_t limit) {
  bson::Doc opts;
  if (limit > 0) BSON_APPEND_INT64(opts.get(), "limit", limit);
  mongo::Cursor cursor(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr));
  std::vector<bson::Raw> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    // The cursor owns doc only until the next mongoc_cursor_next call, hence the copy.
    out.push_back(bson::Raw::Copy(bson::BytesOf(doc)));
    if (auto st = ctx.Err(); !st) return st.error();
  }
  // mongoc_cursor_next returns false on failure as well as at the end; without this check a broken
  // read would pass as a short result.
  if (auto st = mongo::CursorStatus(cursor.get()); !st) return st.error();
  return out;
}

}  // namespace ferrolt::checkpoint
