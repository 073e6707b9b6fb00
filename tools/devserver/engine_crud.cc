// Queries, cursors and the insert/update/delete commands.
#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <set>

#include "devserver/change_stream.h"
#include "devserver/engine.h"
#include "devserver/update.h"

namespace ferrolt::devserver {
namespace {

constexpr int64_t kDefaultFirstBatch = 101;
constexpr int32_t kCommandNotSupportedOnView = 166;
// Counted from last_used, which registering and releasing a cursor both renew; a cursor in use is
// exempt.
constexpr auto kCursorIdleTimeout = std::chrono::minutes(10);

// The result is a view into arg's bytes, so the argument must outlive it.
Outcome<std::string_view> CollectionArg(const Value& arg) {
  if (arg.type != bsontype::kString) {
    return Fail(code::kInvalidNamespace,
                fmt::format("collection name has invalid type {}", static_cast<int>(arg.type)));
  }
  if (auto bad = CheckCollectionName(arg.AsString())) return std::unexpected(*bad);
  return arg.AsString();
}

// Reads an optional integral option; TypeMismatch for other types.
Outcome<std::optional<int64_t>> IntOption(std::string_view body, std::string_view field) {
  auto v = Lookup(body, field);
  // An explicit null counts as absent, so the caller's default applies.
  if (!v || v->type == bsontype::kNull) return std::optional<int64_t>();
  auto n = v->AsExactInt64();
  // A number with no exact 64-bit integer value gets the same error as a string would.
  if (!v->IsNumber() || !n) {
    return Fail(code::kTypeMismatch, fmt::format("Field '{}' must be a number", field));
  }
  return std::optional<int64_t>(*n);
}

// Numbers are taken as booleans, 0 as false and 1 as true. A null is a type error here, whereas
// IntOption treats it as absent.
Outcome<bool> BoolOption(std::string_view body, std::string_view field, bool dflt) {
  auto v = Lookup(body, field);
  if (!v) return dflt;
  if (v->type != bsontype::kBool && !v->IsNumber()) {
    return Fail(code::kTypeMismatch, fmt::format("Field '{}' must be a boolean", field));
  }
  return v->Truthy();
}

// Passes when the option is absent or its locale is "simple". A collation without a locale, or one
// that is not a document, is refused with the same error as a foreign locale.
Outcome<void> RejectCollation(std::string_view body) {
  auto c = Lookup(body, "collation");
  if (!c) return {};
  if (c->IsDocument()) {
    auto locale = Lookup(c->data, "locale");
    if (locale && locale->AsString() == "simple") return {};
  }
  return Fail(code::kBadValue, "collations other than 'simple' are not supported by this server");
}

// mongod's refusal of a document above its limit on insert.
std::optional<ServerError> TooLargeToInsert(size_t size, size_t max) {
  if (size <= max) return std::nullopt;
  return ServerError{
      code::kBSONObjectTooLarge,
      fmt::format("object to insert too large. size in bytes: {}, max size: {}", size, max),
      {},
      {}};
}

// The index is the position of the failed statement in the client's array, which lets the client
// tell which of its writes failed in an unordered batch.
void AppendWriteError(DocBuilder& b, int64_t index, const ServerError& e) {
  b.BeginDocument("");
  b.AppendCount("index", index);
  b.AppendInt32("code", e.code);
  b.AppendString("errmsg", e.message);
  if (!e.extra.empty()) {
    DocIter it(e.extra);
    while (auto x = it.Next()) b.AppendValue(x->key, x->value);
  }
  b.End();
}

// The accepted range includes both ends: 1 and 100000 pass, 0 and 100001 fail.
Outcome<void> CheckBatchSize(size_t n) {
  if (n == 0 || n > 100000) {
    return Fail(
        16, fmt::format("Write batch sizes must be between 1 and 100000. Got {} operations.", n));
  }
  return {};
}

// Without errors the field is left out of the reply altogether and no empty array is written.
void AppendWriteErrors(DocBuilder& b, const std::vector<std::pair<int64_t, ServerError>>& errors) {
  if (errors.empty()) return;
  b.BeginArray("writeErrors");
  for (const auto& [index, e] : errors) AppendWriteError(b, index, e);
  b.End();
}

// A statement-level collation option: only the simple collation is served.
Outcome<void> CheckStatementCollation(const Value& v) {
  // The value is wrapped as {collation: v} so that RejectCollation, which looks the option up by
  // name in a body, can judge it like a command-level one.
  DocBuilder tmp;
  tmp.AppendValue("collation", v);
  return RejectCollation(tmp.Finish());
}

std::string NamespaceOf(std::string_view db, std::string_view coll) {
  return fmt::format("{}.{}", db, coll);
}

using StatementArray = Outcome<std::optional<std::vector<std::string_view>>>;

// The statements of an update or delete command and its ordered option.
template <class Stmt>
struct Statements {
  bool ordered = true;
  // The statements hold views into the command body, so the list must not outlive the command.
  std::vector<Stmt> list;
};

// Reads one statement field of a command's own into stmt: false when the
// command does not know the field, an error when it refuses the value.
template <class Stmt>
using StatementField = Outcome<bool> (*)(const Element& field, Stmt& stmt);

// The shape update and delete share: a required array of statement
// documents (docs, as fetched), the ordered option, and per statement a
// required query document "q", the accepted "collation" and "hint", the
// command's own fields (read_field) and the required ones among them, in
// the order given after "q". Errors name fields as command.array.field.
template <class Stmt>
Outcome<Statements<Stmt>> ParseStatements(std::string_view body, std::string_view command,
                                          std::string_view array, StatementArray docs,
                                          std::initializer_list<std::string_view> required,
                                          StatementField<Stmt> read_field) {
  // The array arrives in one of three states, tested in this order: an error from fetching it,
  // absent, or present. An error has to be handled before the inner optional is touched.
  if (!docs) return std::unexpected(docs.error());
  // With "update" and "updates", field_name("q") gives "update.updates.q" and an empty field gives
  // "update.updates", the name of the array itself.
  const auto field_name = [&](std::string_view field) {
    return field.empty() ? fmt::format("{}.{}", command, array)
                         : fmt::format("{}.{}.{}", command, array, field);
  };
  const auto missing = [&](std::string_view field) {
    return Fail(40414,
                fmt::format("BSON field '{}' is missing but a required field", field_name(field)));
  };
  if (!*docs) return missing("");
  auto ordered = BoolOption(body, "ordered", true);
  if (!ordered) return std::unexpected(ordered.error());
  Statements<Stmt> out{.ordered = *ordered, .list = {}};
  for (std::string_view stmt_doc : **docs) {
    Stmt stmt;
    // The keys met in this statement. Required fields are checked for presence here and not by
    // value, so a statement type needs no flags of its own.
    std::vector<std::string_view> seen;
    DocIter f(stmt_doc);
    while (auto x = f.Next()) {
      if (x->key == "q") {
        if (!x->value.IsDocument()) {
          return Fail(code::kTypeMismatch,
                      fmt::format("BSON field '{}' is the wrong type", field_name("q")));
        }
        stmt.q = x->value.data;
      } else if (x->key == "collation") {
        if (auto ok = CheckStatementCollation(x->value); !ok) return std::unexpected(ok.error());
      } else if (x->key != "hint") {
        // Only keys other than q, collation and hint reach the command's reader. False from it
        // means an unknown key, while an error means a known key with a refused value; the two
        // give different replies.
        auto known = read_field(*x, stmt);
        if (!known) return std::unexpected(known.error());
        if (!*known) {
          return Fail(40415,
                      fmt::format("BSON field '{}' is an unknown field.", field_name(x->key)));
        }
      }
      seen.push_back(x->key);
    }
    // A statement lacking both q and a required field is reported for q.
    if (std::find(seen.begin(), seen.end(), "q") == seen.end()) return missing("q");
    for (std::string_view field : required) {
      if (std::find(seen.begin(), seen.end(), field) == seen.end()) return missing(field);
    }
    out.list.push_back(std::move(stmt));
  }
  // Counted after parsing, so a malformed statement is reported ahead of a batch of the wrong
  // size. Since nothing has run yet, either error leaves the store untouched.
  if (auto ok = CheckBatchSize(out.list.size()); !ok) return std::unexpected(ok.error());
  return out;
}

// Runs the statements in turn, each with its index. A failing one is
// reported under its index and, in an ordered batch, ends the batch.
template <class Stmt, class Run>
std::vector<std::pair<int64_t, ServerError>> RunStatements(const Statements<Stmt>& stmts, Run run) {
  // With three statements of which the second fails, an ordered batch returns one error at index 1
  // and never runs the third; an unordered batch runs the third as well. An empty result means
  // that every statement succeeded.
  std::vector<std::pair<int64_t, ServerError>> errors;
  for (size_t i = 0; i < stmts.list.size(); ++i) {
    if (auto ok = run(static_cast<int64_t>(i), stmts.list[i]); !ok) {
      errors.emplace_back(static_cast<int64_t>(i), ok.error());
      if (stmts.ordered) break;
    }
  }
  return errors;
}

struct UpdateStmt {
  std::string_view q;
  Value u;
  bool upsert = false;
  bool multi = false;
};

// Returns false only for a key it does not know. The value of u is stored whatever its type,
// because UpdateOne parses it and can then report a bad one under this statement's index.
Outcome<bool> ReadUpdateField(const Element& x, UpdateStmt& s) {
  if (x.key == "u") {
    s.u = x.value;
  } else if (x.key == "upsert") {
    s.upsert = x.value.Truthy();
  } else if (x.key == "multi") {
    s.multi = x.value.Truthy();
  } else if (x.key == "arrayFilters") {
    // Five bytes is an empty array (length and terminator), so only an array with elements is
    // refused.
    if (x.value.IsArray() && DeclaredLength(x.value.data) > 5) {
      return Fail(code::kBadValue, "arrayFilters are not supported by this server");
    }
  } else if (x.key == "sort" || x.key == "c") {
    return Fail(code::kBadValue,
                fmt::format("update option '{}' is not supported by this server", x.key));
  } else if (x.key != "upsertSupplied") {
    return false;
  }
  return true;
}

struct DeleteStmt {
  std::string_view q;
  bool multi = false;
};

// Turns the wire's limit into the multi flag: 0 means no limit and so deletes every match, 1
// deletes a single match. Other numbers are refused and not rounded to one of the two.
Outcome<bool> ReadDeleteField(const Element& x, DeleteStmt& s) {
  if (x.key != "limit") return false;
  auto lim = x.value.AsExactInt64();
  if (!x.value.IsNumber() || !lim || (*lim != 0 && *lim != 1)) {
    return Fail(code::kFailedToParse,
                fmt::format("The limit field in delete objects must be 0 or 1. Got {}",
                            ShellText(x.value)));
  }
  s.multi = *lim == 0;
  return true;
}

// A session as mongod prints one in its messages: the id, the hash of the
// user (here always that of an unauthenticated client, SHA-256 of ""), and
// two empty transaction fields.
std::string SessionText(const std::string& encoded) {
  const Value v = Value::Decode(encoded);
  std::string id;
  // A binary value starts with a 4-byte length and a 1-byte subtype, so a 16-byte id makes 21
  // bytes in all. Such an id is printed as a UUID; anything else goes through ShellText.
  if (v.type == bsontype::kBinary && v.data.size() == 4 + 1 + 16) {
    const std::string_view uuid = v.data.substr(5);
    for (size_t i = 0; i < uuid.size(); ++i) {
      // Dashes before bytes 4, 6, 8 and 10 group the hex digits as 8-4-4-4-12.
      if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
      id += fmt::format("{:02x}", static_cast<uint8_t>(uuid[i]));
    }
  } else {
    id = ShellText(v);
  }
  return id + " - 47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU= -  - ";
}

}  // namespace

// ---- cursors ----

int64_t Engine::RegisterCursor(std::unique_ptr<Cursor> cursor) {
  std::lock_guard lk(cursors_mu_);
  // Old cursors are swept whenever a new one is added, under the lock already held, so registering
  // needs no separate timer to clear idle ones out.
  ExpireIdleCursorsLocked();
  int64_t id;
  do {
    // Clearing the top bit keeps the id non-negative. The loop also refuses 0, which tells a
    // client that nothing is left to fetch, and any id still in the table.
    id = static_cast<int64_t>(cursor_rng_() & 0x7fffffffffffffffULL);
  } while (id == 0 || cursors_.contains(id));
  cursor->id = id;
  cursor->last_used = std::chrono::steady_clock::now();
  cursors_.emplace(id, std::shared_ptr<Cursor>(std::move(cursor)));
  return id;
}

// The caller must hold cursors_mu_. Cursors in use are skipped because their last_used is renewed
// only on release: a long getMore would otherwise look idle while it is still working.
void Engine::ExpireIdleCursorsLocked() {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(cursors_, [&](const auto& kv) {
    return !kv.second->in_use && now - kv.second->last_used > kCursorIdleTimeout;
  });
}

// Marks the cursor as in use and returns it with the lock already released, so a slow getMore does
// not block other cursors. Each successful call must be paired with ReleaseCursor; without it the
// cursor stays marked, refuses further use and is exempt from expiry.
Outcome<std::shared_ptr<Cursor>> Engine::AcquireCursor(int64_t id) {
  std::lock_guard lk(cursors_mu_);
  auto it = cursors_.find(id);
  if (it == cursors_.end()) {
    return Fail(code::kCursorNotFound, fmt::format("cursor id {} not found", id));
  }
  if (it->second->in_use) {
    return Fail(
        292, fmt::format("Cursor already in use (namespace: '{}', id: {}).", it->second->ns, id));
  }
  it->second->in_use = true;
  // The shared pointer keeps the cursor alive for its user even if killCursors removes it from the
  // table in the meantime.
  return it->second;
}

void Engine::ReleaseCursor(const std::shared_ptr<Cursor>& cursor, bool exhausted) {
  std::lock_guard lk(cursors_mu_);
  cursor->in_use = false;
  cursor->last_used = std::chrono::steady_clock::now();
  if (exhausted) {
    // The entry may have been killed while the cursor was in use, and its id could since have gone
    // to another cursor. Comparing the pointers makes sure that only this very cursor is erased.
    auto it = cursors_.find(cursor->id);
    if (it != cursors_.end() && it->second == cursor) cursors_.erase(it);
  }
}

// Writes documents from cursor.pos on and moves pos past them, so the next call continues where
// this one stopped. A batch_size of 0 or less sets no limit on the count. Five documents with a
// batch size of 2 go out as 2, 2 and 1, with pos at 2, 4 and 5.
void Engine::AppendBatch(DocBuilder& out, std::string_view key, Cursor& cursor,
                         int64_t batch_size) {
  // Leave room for the rest of the reply around the batch.
  constexpr size_t kBudget = kMaxBsonObjectSize - 64 * 1024;
  out.BeginArray(key);
  // Taken after the array is opened, so that only the growth of this batch counts against the
  // budget and not what the reply held before.
  size_t start = out.Size();
  int64_t n = 0;
  while (cursor.pos < cursor.docs.size() && (batch_size <= 0 || n < batch_size)) {
    const std::string& d = *cursor.docs[cursor.pos];
    // The first document passes whatever its size. If it could be refused, an oversized one would
    // give empty batches for ever and the cursor would never move on.
    if (n > 0 && out.Size() - start + d.size() + 16 > kBudget) break;
    out.AppendDocument("", d);
    // The reference is dropped once the document has been copied out, so a long-lived cursor does
    // not hold on to what it has sent. Slots before pos are therefore null and must not be read
    // again.
    cursor.docs[cursor.pos].reset();
    ++cursor.pos;
    ++n;
  }
  out.End();
}

// Takes over the cursor and stores it only if documents remain. A negative first_batch asks for an
// empty batch, while 0 means no limit on the count; callers that want batchSize 0 to give nothing
// must pass -1.
void Engine::AppendCursorReply(DocBuilder& out, std::unique_ptr<Cursor> cursor, int64_t first_batch,
                               bool single_batch) {
  out.BeginDocument("cursor");
  if (first_batch < 0) {
    out.BeginArray("firstBatch");
    out.End();
  } else {
    AppendBatch(out, "firstBatch", *cursor, first_batch);
  }
  // With single_batch the remainder is discarded: the client gets id 0 and the cursor dies with
  // this call.
  bool more = !single_batch && cursor->pos < cursor->docs.size();
  // Copied because the cursor may be moved into RegisterCursor on the next line and can no longer
  // be read afterwards.
  std::string ns = cursor->ns;
  out.AppendInt64("id", more ? RegisterCursor(std::move(cursor)) : 0);
  out.AppendString("ns", ns);
  out.End();
}

Outcome<std::vector<DocPtr>> Engine::Scan(std::string_view db, std::string_view coll,
                                          std::string_view filter, size_t stop_after,
                                          bool descending) {
  // Compiled before the lock is taken, so a bad filter costs other commands no waiting and fails
  // even when the collection does not exist.
  auto matcher = Matcher::Compile(filter);
  if (!matcher) return std::unexpected(matcher.error());
  // Conditions on _id become bounds on the walk through the documents, which are ordered by
  // encoded _id. Inexact bounds only narrow the walk, and the matcher then decides on each
  // document.
  auto bounds = matcher->IdRange();
  const bool whole = matcher->Empty();
  // Within exact bounds every document matches, as the walk already knows.
  const bool match_all = whole || bounds.exact;
  // The result shares the stored documents and copies none. It is a snapshot: after the lock is
  // released the collection may change, which is why the write paths look each document up again.
  std::vector<DocPtr> out;
  std::lock_guard lk(store_.mu());
  Collection* c = store_.FindLocked(db, coll);
  if (c == nullptr) return out;
  std::optional<std::string> lower;
  std::optional<std::string> upper;
  if (bounds.lower) lower = bounds.lower->Encode();
  if (bounds.upper) upper = bounds.upper->Encode();
  EncodedValueLess less;
  // With an inclusive lower bound of 3 only ids before 3 are below it; with an exclusive one 3
  // itself is too. The second form, !less(lower, id), says id <= lower using nothing but the
  // less-than order.
  const auto below_lower = [&](const std::string& id) {
    return lower && (bounds.lower_inclusive ? less(id, *lower) : !less(*lower, id));
  };
  const auto above_upper = [&](const std::string& id) {
    return upper && (bounds.upper_inclusive ? less(*upper, id) : !less(id, *upper));
  };
  // False once enough documents are taken.
  const auto take = [&](const DocPtr& doc) {
    // A document that does not match returns true, so the walk goes on and it does not count
    // toward stop_after.
    if (!match_all && !matcher->Matches(*doc)) return true;
    out.push_back(doc);
    return stop_after == 0 || out.size() < stop_after;
  };
  // Space is reserved only when the whole collection is certain to be returned; otherwise the size
  // of the result is unknown.
  if (whole && stop_after == 0) out.reserve(c->docs.size());
  if (descending) {
    // The walk steps back before it reads, so it starts one past the first wanted entry. For an
    // upper bound of 5, upper_bound begins after 5 and yields 5 first (inclusive), while
    // lower_bound begins at 5 and yields the one before it (exclusive). Hence only the lower bound
    // needs checking inside the loop.
    auto it = c->docs.end();
    if (upper) {
      it = bounds.upper_inclusive ? c->docs.upper_bound(*upper) : c->docs.lower_bound(*upper);
    }
    while (it != c->docs.begin()) {
      --it;
      if (below_lower(it->first) || !take(it->second)) break;
    }
    return out;
  }
  // The mirror image: the start position already honours the lower bound, and the loop ends at the
  // first id above the upper one, since all later ids are greater still.
  auto it = c->docs.begin();
  if (lower)
    it = bounds.lower_inclusive ? c->docs.lower_bound(*lower) : c->docs.upper_bound(*lower);
  for (; it != c->docs.end(); ++it) {
    if (above_upper(it->first) || !take(it->second)) break;
  }
  return out;
}

// Draws one seed from the shared generator under the lock and returns a private generator. The
// caller can then draw as many numbers as it likes without holding cursors_mu_.
std::mt19937_64 Engine::NewRng() {
  std::lock_guard lk(cursors_mu_);  // guards sample_rng_
  return std::mt19937_64(sample_rng_());
}

std::vector<DocPtr> Engine::RandomDocuments(std::string_view db, std::string_view coll, size_t k) {
  // Fetched before the store's lock is taken, so the two locks are never held together here.
  std::mt19937_64 rng = NewRng();
  std::vector<DocPtr> out;
  std::lock_guard lk(store_.mu());
  Collection* c = store_.FindLocked(db, coll);
  if (c == nullptr) return out;
  const size_t n = c->docs.size();
  // Asking for more than the collection holds returns all of it. For an empty collection k becomes
  // 0, and the loop below never builds a distribution.
  k = std::min(k, n);
  // Floyd's way to k distinct positions out of n.
  std::set<size_t> picked;
  // For n = 5 and k = 2, j runs over 3 and 4. Say the first draw gives 1; if the second gives 1
  // again, 4 is taken instead, leaving {1, 4}. That fallback cannot collide, because all earlier
  // picks are below the current j.
  for (size_t j = n - k; j < n; ++j) {
    const size_t t = std::uniform_int_distribution<size_t>(0, j)(rng);
    if (!picked.insert(t).second) picked.insert(j);
  }
  out.reserve(k);
  // The set yields its positions in rising order, so the iterator only moves forward: for {1, 4}
  // it advances by 1 and then by 3. The documents thus come out in store order, not in random
  // order.
  auto it = c->docs.begin();
  size_t at = 0;
  for (size_t position : picked) {
    std::advance(it, static_cast<std::ptrdiff_t>(position - at));
    at = position;
    out.push_back(it->second);
  }
  return out;
}

// ---- queries ----

Outcome<void> Engine::CmdFind(const Command& cmd, DocBuilder& r) {
  auto coll = CollectionArg(cmd.arg);
  if (!coll) return std::unexpected(coll.error());
  for (std::string_view unsupported :
       {"min", "max", "returnKey", "showRecordId", "tailable", "awaitData", "oplogReplay"}) {
    // Only a truthy value is refused, so a client that spells out tailable: false is still served.
    if (auto v = Lookup(cmd.body, unsupported); v && v->Truthy()) {
      return Fail(code::kBadValue,
                  fmt::format("find option '{}' is not supported by this server", unsupported));
    }
  }
  if (auto ok = RejectCollation(cmd.body); !ok) return std::unexpected(ok.error());
  auto filter = Lookup(cmd.body, "filter");
  if (filter && !filter->IsDocument()) {
    return Fail(code::kTypeMismatch,
                "BSON field 'find.filter' is the wrong type, expected an object");
  }
  std::optional<SortOrder> sort;
  if (auto s = Lookup(cmd.body, "sort")) {
    if (!s->IsDocument())
      return Fail(code::kTypeMismatch, "BSON field 'find.sort' is the wrong type");
    auto so = SortOrder::Compile(s->data);
    if (!so) return std::unexpected(so.error());
    // An empty sort document is dropped here, which leaves the scan free to stop early; an empty
    // projection gets the same treatment below.
    if (!so->Empty()) sort = std::move(*so);
  }
  std::optional<Projection> projection;
  if (auto p = Lookup(cmd.body, "projection")) {
    if (!p->IsDocument())
      return Fail(code::kTypeMismatch, "BSON field 'find.projection' is the wrong type");
    auto pr = Projection::Compile(p->data);
    if (!pr) return std::unexpected(pr.error());
    if (!pr->Empty()) projection = std::move(*pr);
  }
  auto skip = IntOption(cmd.body, "skip");
  auto limit = IntOption(cmd.body, "limit");
  auto batch = IntOption(cmd.body, "batchSize");
  auto single = BoolOption(cmd.body, "singleBatch", false);
  if (!skip) return std::unexpected(skip.error());
  if (!limit) return std::unexpected(limit.error());
  if (!batch) return std::unexpected(batch.error());
  if (!single) return std::unexpected(single.error());
  int64_t skip_n = skip->value_or(0), limit_n = limit->value_or(0);
  bool single_batch = *single;
  if (skip_n < 0) return Fail(51024, "BSON field 'skip' value must be >= 0, actual value '-1'");
  if (limit_n < 0) {
    // A negative limit is the legacy form of "one batch of at most -limit".
    limit_n = -limit_n;
    single_batch = true;
  }
  if (batch->value_or(0) < 0) return Fail(51024, "BSON field 'batchSize' value must be >= 0");

  // The literal is an empty BSON document: a little-endian length of 5 and the terminator. The
  // length is passed explicitly because the string would otherwise end at its first zero byte.
  std::string_view filter_doc = filter ? filter->data : std::string_view("\x05\0\0\0\0", 5);
  // A sort on _id alone is the store's own order (or its reverse), so the
  // scan can stop after skip + limit documents, as mongod's _id index does.
  const std::optional<bool> id_ascending = sort ? sort->IdDirection() : std::nullopt;
  // Clearing the sort has two effects: the stable_sort below is skipped, and stop_after may be
  // set.
  if (id_ascending) sort.reset();
  // A skip of 10 with a limit of 5 needs the first 15 matches. Any other sort needs every match
  // before it can tell which come first, so the scan then runs to its end.
  size_t stop_after = (!sort && limit_n > 0) ? static_cast<size_t>(skip_n + limit_n) : 0;
  // The comparison with false is true only for a descending _id sort; an unset optional compares
  // unequal and gives the ascending walk.
  auto docs = Scan(cmd.db, *coll, filter_doc, stop_after, id_ascending == false);
  if (!docs) return std::unexpected(docs.error());
  if (sort) {
    // The sort is stable, so documents with equal sort keys stay in the order of the scan.
    std::stable_sort(docs->begin(), docs->end(),
                     [&](const DocPtr& a, const DocPtr& b) { return sort->Less(*a, *b); });
  }
  auto cursor = std::make_unique<Cursor>();
  // Both ends are clamped to the documents found. Twelve matches with skip 10 and limit 5 give the
  // range 10 to 12; a skip past the end gives an empty range.
  size_t from = std::min(docs->size(), static_cast<size_t>(skip_n));
  size_t to =
      limit_n > 0 ? std::min(docs->size(), from + static_cast<size_t>(limit_n)) : docs->size();
  // A projection has to build new documents. Without one the cursor shares the stored ones, taking
  // over the whole vector when nothing is cut off.
  if (projection) {
    cursor->docs.reserve(to - from);
    for (size_t i = from; i < to; ++i) {
      cursor->docs.push_back(std::make_shared<const std::string>(projection->Apply(*(*docs)[i])));
    }
  } else if (from == 0 && to == docs->size()) {
    cursor->docs = std::move(*docs);
  } else {
    cursor->docs.assign(docs->begin() + static_cast<std::ptrdiff_t>(from),
                        docs->begin() + static_cast<std::ptrdiff_t>(to));
  }
  int64_t first = batch->value_or(kDefaultFirstBatch);
  // Without a batchSize the first batch is the default or the limit, whichever is smaller. An
  // explicit 0 is turned into -1 below, because AppendCursorReply would take 0 to mean no limit.
  if (!batch->has_value() && limit_n > 0) first = std::min(first, limit_n);
  if (batch->has_value() && *batch == 0) first = -1;  // batchSize 0: an empty first batch
  // CmdGetMore checks db, collection and lsid against the later request, so they must be set
  // before the cursor is handed over.
  cursor->db = std::string(cmd.db);
  cursor->ns = NamespaceOf(cmd.db, *coll);
  cursor->collection = std::string(*coll);
  cursor->lsid = SessionOf(cmd.body);
  AppendCursorReply(r, std::move(cursor), first, single_batch);
  return {};
}

Outcome<void> Engine::CmdGetMore(const Command& cmd, DocBuilder& r) {
  if (cmd.arg.type != bsontype::kInt64) {
    return Fail(code::kTypeMismatch, "Field 'getMore' must be of type long");
  }
  auto coll = Lookup(cmd.body, "collection");
  if (!coll || coll->type != bsontype::kString) {
    return Fail(40414, "BSON field 'getMore.collection' is missing but a required field");
  }
  // The options are read before the cursor is acquired, so a bad one can return at once without a
  // cursor to release.
  auto batch = IntOption(cmd.body, "batchSize");
  if (!batch) return std::unexpected(batch.error());
  auto max_time = IntOption(cmd.body, "maxTimeMS");
  if (!max_time) return std::unexpected(max_time.error());
  auto cursor = AcquireCursor(cmd.arg.AsInt64Raw());
  if (!cursor) return std::unexpected(cursor.error());
  Cursor& c = **cursor;
  // From here on each return must release the cursor first. A refused request passes false, so the
  // cursor stays open for the client that owns it.
  if (c.db != cmd.db || c.collection != coll->AsString()) {
    ReleaseCursor(*cursor, false);
    return Fail(code::kUnauthorized,
                fmt::format("Requested getMore on namespace '{}.{}', but cursor belongs to a "
                            "different namespace {}",
                            cmd.db, coll->AsString(), c.ns));
  }
  if (auto refused = CheckCursorSession(c, SessionOf(cmd.body))) {
    ReleaseCursor(*cursor, false);
    return std::unexpected(*refused);
  }
  // Change streams go their own way before the maxTimeMS check, since they may wait for events and
  // do accept a time limit. Their cursor is removed when the call fails or the stream has
  // finished.
  if (c.stream) {
    auto res = ChangeStreamGetMore(c, batch->value_or(0), max_time->value_or(1000), r);
    bool done = !res || c.stream->Finished();
    ReleaseCursor(*cursor, done);
    return res;
  }
  if (max_time->has_value()) {
    ReleaseCursor(*cursor, false);
    return Fail(code::kBadValue,
                "cannot set maxTimeMS on getMore command for a non-awaitData cursor");
  }
  r.BeginDocument("cursor");
  // Without a batchSize the count is unlimited and only the byte budget ends the batch, unlike in
  // find, which has a default for its first batch.
  AppendBatch(r, "nextBatch", c, batch->value_or(0));
  // Checked after the batch is written, so the last documents already carry id 0 and the client is
  // spared an empty extra round trip.
  bool exhausted = c.pos >= c.docs.size();
  r.AppendInt64("id", exhausted ? 0 : c.id);
  r.AppendString("ns", c.ns);
  r.End();
  // Comes last because it clears the in-use mark: another getMore could then advance the position
  // that this one is still reading.
  ReleaseCursor(*cursor, exhausted);
  return {};
}

// mongod's rule: a cursor opened in a session is continued in that session
// only, and one opened without a session only without one.
std::optional<ServerError> Engine::CheckCursorSession(const Cursor& c,
                                                      const std::optional<std::string>& lsid) {
  // Equal covers both permitted cases, the same encoded session on both sides or none on either.
  // Past this line at least one side is set, so the branch without c.lsid may dereference lsid.
  if (c.lsid == lsid) return std::nullopt;
  if (!c.lsid) {
    return ServerError{code::kGetMoreSessionlessCursor,
                       fmt::format("Cannot run getMore on cursor {}, which was not created in a "
                                   "session, in session {}",
                                   c.id, SessionText(*lsid)),
                       {},
                       {}};
  }
  if (!lsid) {
    return ServerError{code::kGetMoreWithoutSession,
                       fmt::format("Cannot run getMore on cursor {}, which was created in session "
                                   "{}, without an lsid",
                                   c.id, SessionText(*c.lsid)),
                       {},
                       {}};
  }
  return ServerError{code::kGetMoreOtherSession,
                     fmt::format("Cannot run getMore on cursor {}, which was created in session "
                                 "{}, in session {}",
                                 c.id, SessionText(*c.lsid), SessionText(*lsid)),
                     {},
                     {}};
}

Outcome<void> Engine::CmdKillCursors(const Command& cmd, DocBuilder& r) {
  auto ids = Lookup(cmd.body, "cursors");
  if (!ids || !ids->IsArray()) {
    return Fail(40414, "BSON field 'killCursors.cursors' is missing but a required field");
  }
  std::vector<int64_t> killed, not_found;
  {
    // The whole list is handled under one lock, so no cursor can be acquired or registered while
    // it is being worked through.
    std::lock_guard lk(cursors_mu_);
    DocIter it(ids->data);
    while (auto e = it.Next()) {
      if (e->value.type != bsontype::kInt64) {
        return Fail(code::kTypeMismatch, "cursor ids must be of type long");
      }
      int64_t id = e->value.AsInt64Raw();
      auto found = cursors_.find(id);
      // A cursor of another database is reported as not found and left open. One that a getMore is
      // using is removed as well; that getMore holds its own reference and finishes its batch.
      if (found != cursors_.end() && found->second->db == cmd.db) {
        cursors_.erase(found);
        killed.push_back(id);
      } else {
        not_found.push_back(id);
      }
    }
  }
  auto list = [&](std::string_view key, const std::vector<int64_t>& v) {
    r.BeginArray(key);
    for (int64_t id : v) r.AppendInt64("", id);
    r.End();
  };
  list("cursorsKilled", killed);
  list("cursorsNotFound", not_found);
  // A cursor is either killed or not found here, so the last two lists are empty in each reply but
  // still present for clients that read them.
  list("cursorsAlive", {});
  list("cursorsUnknown", {});
  return {};
}

Outcome<void> Engine::CmdCount(const Command& cmd, DocBuilder& r) {
  auto coll = CollectionArg(cmd.arg);
  if (!coll) return std::unexpected(coll.error());
  if (auto ok = RejectCollation(cmd.body); !ok) return std::unexpected(ok.error());
  auto query = Lookup(cmd.body, "query");
  if (query && !query->IsDocument() && query->type != bsontype::kNull) {
    return Fail(code::kTypeMismatch, "BSON field 'count.query' is the wrong type");
  }
  auto skip = IntOption(cmd.body, "skip");
  auto limit = IntOption(cmd.body, "limit");
  if (!skip) return std::unexpected(skip.error());
  if (!limit) return std::unexpected(limit.error());
  if (skip->value_or(0) < 0) return Fail(code::kBadValue, "skip value is negative in count query");
  int64_t n = 0;
  // No query, a null one or an empty document (5 bytes) all count everything. That is answered
  // from the size of the map, without compiling a filter or walking the documents.
  bool whole = (!query || !query->IsDocument() || DeclaredLength(query->data) == 5);
  if (whole) {
    std::lock_guard lk(store_.mu());
    Collection* c = store_.FindLocked(cmd.db, *coll);
    n = c == nullptr ? 0 : static_cast<int64_t>(c->docs.size());
  } else {
    auto docs = Scan(cmd.db, *coll, query->data, 0);
    if (!docs) return std::unexpected(docs.error());
    n = static_cast<int64_t>(docs->size());
  }
  // Skip is applied before limit and never goes below zero. Twelve matches with skip 5 and limit 3
  // leave 7 and then 3; with skip 20 the count is 0.
  n = std::max<int64_t>(0, n - skip->value_or(0));
  int64_t lim = limit->value_or(0);
  // A negative limit counts by its absolute value, and 0 means no limit.
  if (lim < 0) lim = -lim;
  if (lim > 0) n = std::min(n, lim);
  r.AppendCount("n", n);
  return {};
}

Outcome<void> Engine::CmdAggregate(const Command& cmd, DocBuilder& r) {
  auto pipeline = Lookup(cmd.body, "pipeline");
  if (!pipeline)
    return Fail(40414, "BSON field 'aggregate.pipeline' is missing but a required field");
  if (!pipeline->IsArray()) return Fail(code::kTypeMismatch, "'pipeline' must be an array");
  if (auto explain = Lookup(cmd.body, "explain"); explain && explain->Truthy()) {
    return Fail(code::kBadValue, "explain is not supported by this server");
  }
  if (auto ok = RejectCollation(cmd.body); !ok) return std::unexpected(ok.error());
  auto cursor_opt = Lookup(cmd.body, "cursor");
  if (!cursor_opt) {
    return Fail(code::kFailedToParse,
                "The 'cursor' option is required, except for aggregate with the explain argument");
  }
  if (!cursor_opt->IsDocument()) return Fail(code::kTypeMismatch, "'cursor' must be an object");
  auto batch = IntOption(cursor_opt->data, "batchSize");
  if (!batch) return std::unexpected(batch.error());
  if (batch->value_or(0) < 0) return Fail(code::kBadValue, "batchSize must be non-negative");

  auto stages = PipelineStages(pipeline->data);
  if (!stages) return std::unexpected(stages.error());
  // Starts at 1 because a $changeStream in front is legal and is handled just below.
  for (size_t i = 1; i < stages->size(); ++i) {
    if ((*stages)[i].first == "$changeStream") {
      return Fail(40602, "$changeStream is only valid as the first stage in a pipeline");
    }
  }
  // Branches off before the collection name is checked, because a change stream may be opened with
  // {aggregate: 1}, which names no collection.
  if (!stages->empty() && stages->front().first == "$changeStream") {
    return OpenChangeStream(cmd, pipeline->data, batch->value_or(kDefaultFirstBatch), r);
  }
  if (cmd.arg.type != bsontype::kString) {
    return Fail(code::kInvalidNamespace,
                "{aggregate: 1} is only supported for $changeStream pipelines by this server");
  }
  auto coll = CollectionArg(cmd.arg);
  if (!coll) return std::unexpected(coll.error());
  // Answered from the store's figures without scanning documents into a pipeline, so it accepts no
  // further stages after it.
  if (!stages->empty() && stages->front().first == "$collStats") {
    auto stats = CollectionStats(cmd.db, *coll, stages->front().second);
    if (!stats) return std::unexpected(stats.error());
    if (stages->size() > 1) {
      return Fail(code::kBadValue, "only a lone $collStats stage is supported by this server");
    }
    auto cursor = std::make_unique<Cursor>();
    cursor->docs.push_back(std::make_shared<const std::string>(std::move(*stats)));
    cursor->db = std::string(cmd.db);
    cursor->ns = NamespaceOf(cmd.db, *coll);
    cursor->collection = std::string(*coll);
    cursor->lsid = SessionOf(cmd.body);
    AppendCursorReply(r, std::move(cursor), batch->value_or(kDefaultFirstBatch));
    return {};
  }
  // Lets the scan use a leading $match, and with it any bounds on _id, to fetch fewer documents.
  // The stage stays in the pipeline and runs again on the result, which changes nothing since all
  // of them match already.
  std::string_view first_filter("\x05\0\0\0\0", 5);
  if (!stages->empty() && stages->front().first == "$match" &&
      stages->front().second.IsDocument()) {
    first_filter = stages->front().second.data;
  }
  // A leading $sample picks its documents from the store, as mongod's
  // random cursor does, instead of gathering the whole collection first;
  // the stage itself then runs on them (and puts them in random order).
  std::optional<int64_t> sample;
  if (!stages->empty() && stages->front().first == "$sample") {
    // A size that SampleSize does not accept leaves sample unset; the plain scan is used then, and
    // RunPipeline gets to judge the stage.
    if (auto n = SampleSize(stages->front().second)) sample = *n;
  }
  auto docs = sample ? Outcome<std::vector<DocPtr>>(
                           RandomDocuments(cmd.db, *coll, static_cast<size_t>(*sample)))
                     : Scan(cmd.db, *coll, first_filter, 0);
  if (!docs) return std::unexpected(docs.error());
  // The pipeline runs on a generator of its own: a $unionWith in it takes
  // the store's lock, which is never taken under the cursors'.
  std::mt19937_64 rng = NewRng();
  // Lets a stage read another collection of the same database. Each call takes the store's lock by
  // itself, which works because none is held while the pipeline runs.
  const CollectionScan scan = [&](std::string_view other) {
    return Scan(cmd.db, other, std::string_view("\x05\0\0\0\0", 5), 0);
  };
  // The full result is computed before the first reply, so later getMore calls only hand out
  // stored documents and do not see newer writes.
  auto out = RunPipeline(std::move(*docs), pipeline->data, rng, scan);
  if (!out) return std::unexpected(out.error());
  auto cursor = std::make_unique<Cursor>();
  cursor->docs = std::move(*out);
  cursor->db = std::string(cmd.db);
  cursor->ns = NamespaceOf(cmd.db, *coll);
  cursor->collection = std::string(*coll);
  cursor->lsid = SessionOf(cmd.body);
  // An explicit batchSize of 0 becomes -1 to get an empty first batch, as in CmdFind.
  AppendCursorReply(r, std::move(cursor),
                    batch->has_value() && **batch == 0 ? -1 : batch->value_or(kDefaultFirstBatch));
  return {};
}

// $collStats with storageStats, as mongod reports the figures a client
// plans with: size is the documents' total uncompressed size.
Outcome<std::string> Engine::CollectionStats(std::string_view db, std::string_view coll,
                                             const Value& spec) {
  if (!spec.IsDocument()) {
    return Fail(code::kFailedToParse, "$collStats must take a nested object but found: ...");
  }
  // Only the presence of storageStats counts; its contents are not read.
  const bool storage = Lookup(spec.data, "storageStats").has_value();
  const std::string ns = NamespaceOf(db, coll);
  DocBuilder out;
  out.AppendString("ns", ns);
  // Without storageStats the reply is the namespace alone, and the collection is not even looked
  // up, so a missing one is no error in that case.
  if (!storage) return out.Finish();
  std::lock_guard lk(store_.mu());
  const Collection* c = store_.FindLocked(db, std::string(coll));
  if (c == nullptr) {
    return Fail(code::kNamespaceNotFound,
                fmt::format("Unable to retrieve storageStats in $collStats stage :: caused by :: "
                            "Collection [{}] not found.",
                            ns));
  }
  if (c->type == "view") {
    return Fail(kCommandNotSupportedOnView,
                fmt::format("Namespace {} is a view, not a collection", ns));
  }
  int64_t size = 0;
  for (const auto& [id, doc] : c->docs) size += static_cast<int64_t>(doc->size());
  const auto count = static_cast<int64_t>(c->docs.size());
  out.BeginDocument("storageStats");
  out.AppendInt64("size", size);
  out.AppendInt64("count", count);
  // Left out for an empty collection, where the division would be by zero. The average is cut to a
  // whole number: 100 bytes in 3 documents give 33.
  if (count > 0) out.AppendInt32("avgObjSize", static_cast<int32_t>(size / count));
  out.AppendInt64("storageSize", size);
  out.AppendInt32("nindexes", static_cast<int32_t>(c->indexes.size() + 1));
  out.End();
  return out.Finish();
}

// ---- writes ----

std::optional<ServerError> Engine::InsertOne(std::string_view db, std::string_view coll,
                                             std::string_view doc) {
  // Measures the document as the client sent it, before WithIdFirst has worked on it.
  if (auto err = TooLargeToInsert(doc.size(), options_.max_bson_object_size)) return err;
  auto fixed = WithIdFirst(doc);
  if (!fixed) return fixed.error();
  auto id = Lookup(*fixed, "_id");
  // Tested before the lock and before EnsureLocked, so an injected failure leaves the store as it
  // was. The _id can be dereferenced unchecked because WithIdFirst has succeeded.
  if (auto fault = failpoints_.OnWrite("insert", NamespaceOf(db, coll), *id)) return fault;
  std::lock_guard lk(store_.mu());
  Collection& c = store_.EnsureLocked(db, coll);
  return store_.InsertLocked(db, coll, c, std::move(*fixed));
}

Outcome<void> Engine::CmdInsert(const Command& cmd, DocBuilder& r) {
  auto coll = CollectionArg(cmd.arg);
  if (!coll) return std::unexpected(coll.error());
  auto docs = DocArray(cmd, "documents");
  if (!docs) return std::unexpected(docs.error());
  if (!*docs) return Fail(40414, "BSON field 'insert.documents' is missing but a required field");
  auto ordered = BoolOption(cmd.body, "ordered", true);
  if (!ordered) return std::unexpected(ordered.error());
  // A reference into docs, whose views in turn point into the command, so no document is copied
  // until it is stored.
  const std::vector<std::string_view>& items = **docs;
  if (auto ok = CheckBatchSize(items.size()); !ok) return std::unexpected(ok.error());
  std::string ns = NamespaceOf(cmd.db, *coll);
  int64_t n = 0;
  std::vector<std::pair<int64_t, ServerError>> errors;
  {
    // One lock for the whole batch keeps large inserts cheap.
    std::lock_guard lk(store_.mu());
    // The name written to, which may differ from the one the client used. Messages and fail points
    // keep using ns, the client's name.
    std::string target(*coll);
    if (Collection* existing = store_.FindLocked(cmd.db, target)) {
      if (existing->type == "view") {
        return Fail(kCommandNotSupportedOnView,
                    fmt::format("Namespace {} is a view, not a collection", ns));
      }
      // A time-series collection keeps what is written to it in its
      // buckets, a system collection that change streams do not show.
      if (existing->type == "timeseries") target = fmt::format("system.buckets.{}", *coll);
    }
    // Runs once ahead of the loop, so the target collection is there even if each document of the
    // batch then fails.
    Collection& c = store_.EnsureLocked(cmd.db, target);
    for (size_t i = 0; i < items.size(); ++i) {
      std::optional<ServerError> err;
      // The same steps in the same order as InsertOne, but under the lock already held for the
      // batch. Each check sets err and does not return, so a bad document is recorded under its
      // index and an unordered batch goes on.
      if (auto too_large = TooLargeToInsert(items[i].size(), options_.max_bson_object_size)) {
        err = std::move(too_large);
      } else if (auto fixed = WithIdFirst(items[i]); !fixed) {
        err = fixed.error();
      } else if (auto fault = failpoints_.OnWrite("insert", ns, *Lookup(*fixed, "_id"))) {
        err = fault;
      } else {
        err = store_.InsertLocked(cmd.db, target, c, std::move(*fixed));
      }
      if (err) {
        errors.emplace_back(static_cast<int64_t>(i), std::move(*err));
        if (*ordered) break;
      } else {
        ++n;
      }
    }
  }
  r.AppendCount("n", n);
  AppendWriteErrors(r, errors);
  return {};
}

// Updates one document or, with multi, all that match. It scans first and then takes the lock
// again to write, since Scan locks by itself. In the result n counts matches and modified real
// changes; upserted_id is set only if a document was inserted.
Outcome<Engine::UpdateResult> Engine::UpdateOne(std::string_view db, std::string_view coll,
                                                std::string_view q, const Value& u, bool upsert,
                                                bool multi) {
  auto update = Update::Parse(u);
  if (!update) return std::unexpected(update.error());
  // A replacement would give every matched document the same contents, so it is allowed for a
  // single document only.
  if (multi && update->IsReplacement()) {
    return Fail(code::kFailedToParse, "multi update is not supported for replacement-style update");
  }
  auto matcher = Matcher::Compile(q);
  if (!matcher) return std::unexpected(matcher.error());
  auto matched = Scan(db, coll, q, multi ? 0 : 1);
  if (!matched) return std::unexpected(matched.error());
  std::string ns = NamespaceOf(db, coll);
  UpdateResult res;
  std::lock_guard lk(store_.mu());
  Collection* c = store_.FindLocked(db, coll);
  for (const DocPtr& doc : *matched) {
    // The document may have changed between the scan and this lock.
    auto id = Lookup(*doc, "_id");
    // If the collection was missing or was dropped after the scan, there is nothing to update, and
    // the upsert below can still create it.
    if (c == nullptr || !id) break;
    auto current = c->docs.find(id->Encode());
    // A document deleted since the scan, or changed so that it no longer matches, is skipped and
    // not counted.
    if (current == c->docs.end() || !matcher->Matches(*current->second)) continue;
    // Holding a reference of its own keeps the previous version readable while the store puts the
    // new one in its place.
    DocPtr old = current->second;
    if (auto fault = failpoints_.OnWrite("update", ns, *Lookup(*old, "_id"))) {
      return std::unexpected(*fault);
    }
    auto applied = update->Apply(*old);
    if (!applied) return std::unexpected(applied.error());
    if (applied->doc.size() > options_.max_bson_object_size) {
      return Fail(code::kUpdatedDocumentTooLarge,
                  fmt::format("Resulting document after update is larger than {}",
                              options_.max_bson_object_size));
    }
    // Counted before the check for a change, so a match that already has the wanted values is in n
    // but not in modified. Setting a to 1 on documents with a of 1 and 2 gives n = 2 and modified
    // = 1, and nothing is written for the first.
    ++res.n;
    if (!applied->changed) continue;
    if (auto err =
            store_.ReplaceLocked(db, coll, *c, old, std::move(applied->doc),
                                 update->IsReplacement() ? OpType::kReplace : OpType::kUpdate,
                                 std::move(applied->update_description))) {
      return std::unexpected(*err);
    }
    ++res.modified;
  }
  // Reached with the lock still held, and only when no document was updated or found unchanged.
  // The matcher goes into BuildUpsert because the new document is built from the query as well as
  // from the update.
  if (res.n == 0 && upsert) {
    auto doc = update->BuildUpsert(*matcher);
    if (!doc) return std::unexpected(doc.error());
    if (doc->size() > options_.max_bson_object_size) {
      return Fail(
          code::kUpsertedDocumentTooLarge,
          fmt::format("Document to upsert is larger than {}", options_.max_bson_object_size));
    }
    auto id = Lookup(*doc, "_id");
    if (auto fault = failpoints_.OnWrite("update", ns, *id)) return std::unexpected(*fault);
    // Encoded now because the document it is read from is moved into the store below, and the
    // reply still needs the id.
    std::string id_encoded = id->Encode();
    Collection& target = store_.EnsureLocked(db, coll);
    if (auto err = store_.InsertLocked(db, coll, target, std::move(*doc))) {
      return std::unexpected(*err);
    }
    // An upsert reports n of 1 with modified left at 0. Callers tell it from a real match by
    // upserted_id.
    res.n = 1;
    res.upserted_id = std::move(id_encoded);
  }
  return res;
}

// Follows the same scan, lock and check again pattern as UpdateOne, and returns how many documents
// were removed. Without multi the scan stops at the first match; if that one is gone or no longer
// matches by the time of the lock, the result is 0.
Outcome<int64_t> Engine::DeleteMatching(std::string_view db, std::string_view coll,
                                        std::string_view q, bool multi) {
  auto matcher = Matcher::Compile(q);
  if (!matcher) return std::unexpected(matcher.error());
  auto matched = Scan(db, coll, q, multi ? 0 : 1);
  if (!matched) return std::unexpected(matched.error());
  std::string ns = NamespaceOf(db, coll);
  int64_t n = 0;
  std::lock_guard lk(store_.mu());
  Collection* c = store_.FindLocked(db, coll);
  for (const DocPtr& doc : *matched) {
    auto id = Lookup(*doc, "_id");
    if (c == nullptr || !id) break;
    auto current = c->docs.find(id->Encode());
    if (current == c->docs.end() || !matcher->Matches(*current->second)) continue;
    // An injected fault ends the call at once; documents deleted earlier in the same multi delete
    // stay deleted.
    if (auto fault = failpoints_.OnWrite("delete", ns, *id)) return std::unexpected(*fault);
    store_.DeleteLocked(db, coll, *c, current->second);
    ++n;
  }
  return n;
}

Outcome<void> Engine::CmdUpdate(const Command& cmd, DocBuilder& r) {
  auto coll = CollectionArg(cmd.arg);
  if (!coll) return std::unexpected(coll.error());
  // Every statement is parsed before the first one runs, so a malformed one fails the command with
  // nothing written. A missing u is caught here, a badly formed one only when its statement runs.
  auto stmts = ParseStatements<UpdateStmt>(cmd.body, "update", "updates", DocArray(cmd, "updates"),
                                           {"u"}, &ReadUpdateField);
  if (!stmts) return std::unexpected(stmts.error());
  int64_t n = 0, modified = 0;
  std::vector<std::pair<int64_t, std::string>> upserted;
  // Adds up the counts of the statements that succeed; a failing one adds nothing and is reported
  // by index. Each UpdateOne locks by itself, so the batch as a whole is not atomic.
  const auto errors = RunStatements(*stmts, [&](int64_t i, const UpdateStmt& s) -> Outcome<void> {
    auto res = UpdateOne(cmd.db, *coll, s.q, s.u, s.upsert, s.multi);
    if (!res) return std::unexpected(res.error());
    n += res->n;
    modified += res->modified;
    if (res->upserted_id) upserted.emplace_back(i, *res->upserted_id);
    return {};
  });
  r.AppendCount("n", n);
  r.AppendCount("nModified", modified);
  // Present only if something was upserted. Each item pairs the statement's index with the new
  // _id; n above already includes these documents.
  if (!upserted.empty()) {
    r.BeginArray("upserted");
    for (const auto& [i, id] : upserted) {
      r.BeginDocument("");
      r.AppendCount("index", i);
      r.AppendValue("_id", Value::Decode(id));
      r.End();
    }
    r.End();
  }
  AppendWriteErrors(r, errors);
  return {};
}

Outcome<void> Engine::CmdDelete(const Command& cmd, DocBuilder& r) {
  auto coll = CollectionArg(cmd.arg);
  if (!coll) return std::unexpected(coll.error());
  // The limit is required, so a client has to say whether it means one document or all; leaving it
  // out is an error and not a default.
  auto stmts = ParseStatements<DeleteStmt>(cmd.body, "delete", "deletes", DocArray(cmd, "deletes"),
                                           {"limit"}, &ReadDeleteField);
  if (!stmts) return std::unexpected(stmts.error());
  int64_t n = 0;
  // The index is not needed here, since RunStatements itself attaches it to errors and a delete
  // has no per-statement results to report.
  const auto errors = RunStatements(*stmts, [&](int64_t, const DeleteStmt& s) -> Outcome<void> {
    auto res = DeleteMatching(cmd.db, *coll, s.q, s.multi);
    if (!res) return std::unexpected(res.error());
    n += *res;
    return {};
  });
  r.AppendCount("n", n);
  AppendWriteErrors(r, errors);
  return {};
}

}  // namespace ferrolt::devserver
