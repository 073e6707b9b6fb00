// The client-level bulkWrite command (MongoDB 8.0): operations over several
// namespaces, per-operation results in a cursor, summary counts.
#include <fmt/format.h>

#include "devserver/engine.h"

namespace ferrolt::devserver {
namespace {

// One entry of ops after ParseOp has checked it. The filter is a view into the command's own
// bytes, not a copy, so a BulkOp is usable only while the command body is alive. Fields that do
// not belong to the kind keep their defaults.
struct BulkOp {
  enum Kind { kInsert, kUpdate, kDelete } kind = kInsert;
  // Position in the command's nsInfo array. ParseOp keeps it below the namespace count, which is
  // why CmdBulkWrite indexes its namespaces without a second check.
  size_t ns_index = 0;
  Value document;  // insert
  std::string_view filter;
  Value update_mods;
  bool multi = false;
  bool upsert = false;
};

// The first element gives both the kind (its key) and the namespace (its value); the rest may come
// in any order. With two namespaces, {update: 1, filter: {}, updateMods: {...}} becomes kUpdate
// with ns_index 1; with one namespace the same entry is refused with BadValue.
Outcome<BulkOp> ParseOp(const Value& v, size_t index, size_t ns_count) {
  if (!v.IsDocument())
    return Fail(code::kTypeMismatch, "BSON field 'bulkWrite.ops' must hold objects");
  BulkOp op;
  DocIter it(v.data);
  // Position matters here: {filter: {}, delete: 0} fails as the unrecognized operation 'filter',
  // although a delete key is present further on.
  auto first = it.Next();
  if (!first) return Fail(code::kFailedToParse, "BulkWrite ops entries must not be empty");
  if (first->key == "insert") {
    op.kind = BulkOp::kInsert;
  } else if (first->key == "update") {
    op.kind = BulkOp::kUpdate;
  } else if (first->key == "delete") {
    op.kind = BulkOp::kDelete;
  } else {
    return Fail(
        code::kFailedToParse,
        fmt::format("Unrecognized bulkWrite operation '{}' in ops entry {}", first->key, index));
  }
  // A double is refused by its type, even a whole one such as 0.0, before its value is looked at.
  if (first->value.type != bsontype::kInt32 && first->value.type != bsontype::kInt64) {
    return Fail(code::kTypeMismatch,
                fmt::format("BSON field 'bulkWrite.ops.{}' is the wrong type '{}', expected type "
                            "'int'",
                            first->key, static_cast<int>(first->value.type)));
  }
  auto ns_index = first->value.AsExactInt64();
  // Valid indexes run from 0 to ns_count - 1, so an empty nsInfo makes any index invalid.
  if (!ns_index || *ns_index < 0 || static_cast<size_t>(*ns_index) >= ns_count) {
    return Fail(code::kBadValue,
                fmt::format("BulkWrite ops entry {} has an invalid nsInfo index.", index));
  }
  op.ns_index = static_cast<size_t>(*ns_index);
  // Presence is tracked apart from the value, because an empty filter document is legal and
  // matches everything while a missing filter is an error.
  bool has_doc = false, has_filter = false, has_mods = false;
  while (auto e = it.Next()) {
    std::string_view k = e->key;
    auto unknown = [&] {
      return Fail(40415, fmt::format("BSON field 'bulkWrite.ops.{}' is an unknown field.", k));
    };
    // An insert knows no field but document, so even hint, multi or collation is an unknown field
    // on it. The continue keeps inserts away from the update and delete fields below.
    if (op.kind == BulkOp::kInsert) {
      if (k != "document") return unknown();
      if (!e->value.IsDocument())
        return Fail(code::kTypeMismatch, "BSON field 'bulkWrite.ops.document' is the wrong type");
      op.document = e->value;
      has_doc = true;
      continue;
    }
    if (k == "filter") {
      if (!e->value.IsDocument())
        return Fail(code::kTypeMismatch, "BSON field 'bulkWrite.ops.filter' is the wrong type");
      op.filter = e->value.data;
      has_filter = true;
    } else if (k == "multi") {
      if (e->value.type != bsontype::kBool)
        return Fail(code::kTypeMismatch, "BSON field 'bulkWrite.ops.multi' is the wrong type");
      op.multi = e->value.AsBool();
    } else if (k == "hint") {
      // Accepted with any value and dropped; no later step sees it.
      continue;
    } else if (k == "collation") {
      auto locale = e->value.IsDocument() ? Lookup(e->value.data, "locale") : std::nullopt;
      if (!locale || locale->AsString() != "simple") {
        return Fail(code::kBadValue,
                    "collations other than 'simple' are not supported by this server");
      }
    } else if (op.kind == BulkOp::kUpdate && k == "updateMods") {
      // The type is not checked here: UpdateOne hands the value to Update::Parse, so a bad one
      // becomes an error of this single operation and not of the whole command.
      op.update_mods = e->value;
      has_mods = true;
    } else if (op.kind == BulkOp::kUpdate && k == "upsert") {
      if (e->value.type != bsontype::kBool)
        return Fail(code::kTypeMismatch, "BSON field 'bulkWrite.ops.upsert' is the wrong type");
      op.upsert = e->value.AsBool();
    } else if (op.kind == BulkOp::kUpdate && k == "arrayFilters") {
      // An empty BSON array takes 5 bytes, four for the length and one terminator, so a greater
      // length means at least one filter is present.
      if (e->value.IsArray() && DeclaredLength(e->value.data) > 5) {
        return Fail(code::kBadValue, "arrayFilters are not supported by this server");
      }
    } else if (op.kind == BulkOp::kUpdate && (k == "sort" || k == "constants")) {
      // Named apart from the unknown fields so the client learns that the option exists but is not
      // served. On a delete the same keys fall through to the unknown-field error.
      return Fail(code::kBadValue,
                  fmt::format("bulkWrite option '{}' is not supported by this server", k));
    } else {
      return unknown();
    }
  }
  // Required fields can be judged only after the loop, since they may arrive in any order.
  if (op.kind == BulkOp::kInsert && !has_doc) {
    return Fail(40414, "BSON field 'bulkWrite.ops.document' is missing but a required field");
  }
  if (op.kind != BulkOp::kInsert && !has_filter) {
    return Fail(40414, "BSON field 'bulkWrite.ops.filter' is missing but a required field");
  }
  if (op.kind == BulkOp::kUpdate && !has_mods) {
    return Fail(40414, "BSON field 'bulkWrite.ops.updateMods' is missing but a required field");
  }
  return op;
}

// As mongod writes a failed reply item: no codeName, the error's extra
// fields (keyPattern, keyValue) after errmsg, then n.
void AppendErrorEntry(DocBuilder& b, int64_t idx, const ServerError& e) {
  b.AppendDouble("ok", 0);
  b.AppendCount("idx", idx);
  b.AppendInt32("code", e.code);
  b.AppendString("errmsg", e.message);
  // The extra fields are themselves a BSON document and are spliced in at the top level of the
  // entry. An empty string means there are none and must not be iterated as a document.
  if (!e.extra.empty()) {
    DocIter it(e.extra);
    while (auto x = it.Next()) b.AppendValue(x->key, x->value);
  }
  b.AppendInt32("n", 0);
}

}  // namespace

// Works in two phases. The whole command is parsed and checked first, so a malformed entry fails
// the command before anything is written. Then the operations run in order, and a failure of one
// becomes a cursor entry and a count in nErrors while the command itself still succeeds.
Outcome<void> Engine::CmdBulkWrite(const Command& cmd, DocBuilder& r) {
  auto ops = DocArray(cmd, "ops");
  if (!ops) return std::unexpected(ops.error());
  if (!*ops) return Fail(40414, "BSON field 'bulkWrite.ops' is missing but a required field");
  auto ns_info = DocArray(cmd, "nsInfo");
  if (!ns_info) return std::unexpected(ns_info.error());
  if (!*ns_info)
    return Fail(40414, "BSON field 'bulkWrite.nsInfo' is missing but a required field");
  bool errors_only = false, ordered = true;
  // Both options go through one loop that writes through a pointer. They must be real booleans
  // here, unlike in insert, update and delete, where BoolOption also takes numbers.
  for (auto [field, target] :
       {std::pair{"errorsOnly", &errors_only}, std::pair{"ordered", &ordered}}) {
    if (auto v = Lookup(cmd.body, field)) {
      if (v->type != bsontype::kBool) {
        return Fail(code::kTypeMismatch,
                    fmt::format("BSON field 'bulkWrite.{}' is the wrong type, expected type 'bool'",
                                field));
      }
      *target = v->AsBool();
    }
  }
  // Stays 0 without a batchSize, which AppendBatch reads as no limit on the count, only on the
  // bytes.
  int64_t batch = 0;
  if (auto c = Lookup(cmd.body, "cursor")) {
    if (!c->IsDocument())
      return Fail(code::kTypeMismatch, "BSON field 'bulkWrite.cursor' is the wrong type");
    if (auto b = Lookup(c->data, "batchSize")) {
      auto n = b->AsExactInt64();
      if (!b->IsNumber() || !n || *n < 0)
        return Fail(code::kBadValue, "bulkWrite cursor batchSize must be non-negative");
      batch = *n;
    }
  }
  // Kept in the order of nsInfo, duplicates included, so that each operation's ns_index stays
  // valid.
  std::vector<std::pair<std::string, std::string>> namespaces;
  for (std::string_view entry : **ns_info) {
    auto ns = Lookup(entry, "ns");
    if (!ns) return Fail(40414, "BSON field 'bulkWrite.nsInfo.ns' is missing but a required field");
    if (ns->type != bsontype::kString)
      return Fail(code::kTypeMismatch, "BSON field 'bulkWrite.nsInfo.ns' is the wrong type");
    DocIter fields(entry);
    while (auto f = fields.Next()) {
      if (f->key != "ns" && f->key != "collectionUUID" && f->key != "encryptionInformation" &&
          f->key != "isTimeseriesNamespace") {
        return Fail(40415,
                    fmt::format("BSON field 'bulkWrite.nsInfo.{}' is an unknown field.", f->key));
      }
    }
    std::string_view text = ns->AsString();
    // The first dot ends the database name; later dots belong to the collection. "app.logs.old"
    // gives "app" and "logs.old".
    size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
      return Fail(code::kInvalidNamespace, fmt::format("Invalid namespace specified '{}'", text));
    }
    std::string_view db = text.substr(0, dot), coll = text.substr(dot + 1);
    if (auto bad = CheckDatabaseName(db)) return std::unexpected(*bad);
    if (auto bad = CheckCollectionName(coll)) return std::unexpected(*bad);
    namespaces.emplace_back(std::string(db), std::string(coll));
  }
  std::vector<BulkOp> parsed;
  for (std::string_view op_doc : **ops) {
    // The number of entries parsed so far is also the index of the current one, which the error
    // messages quote.
    auto op = ParseOp(Value{bsontype::kDocument, op_doc}, parsed.size(), namespaces.size());
    if (!op) return std::unexpected(op.error());
    parsed.push_back(*op);
  }
  if (parsed.empty() || parsed.size() > 100000) {
    return Fail(code::kBadValue,
                fmt::format("Write batch sizes must be between 1 and 100000. Got {} "
                            "operations.",
                            parsed.size()));
  }

  int64_t n_errors = 0, n_inserted = 0, n_upserted = 0, n_matched = 0, n_modified = 0,
          n_deleted = 0;
  auto cursor = std::make_unique<Cursor>();
  // Each operation takes the store's lock by itself in the engine method it calls, so other
  // commands may run between two operations of one bulkWrite.
  for (size_t i = 0; i < parsed.size(); ++i) {
    const BulkOp& op = parsed[i];
    const auto& [db, coll] = namespaces[op.ns_index];
    DocBuilder entry;
    std::optional<ServerError> error;
    if (op.kind == BulkOp::kInsert) {
      error = InsertOne(db, coll, op.document.data);
      if (!error) {
        ++n_inserted;
        entry.AppendDouble("ok", 1);
        // The position in ops, not in the cursor; the two differ once errorsOnly leaves successes
        // out.
        entry.AppendCount("idx", static_cast<int64_t>(i));
        entry.AppendInt32("n", 1);
      }
    } else if (op.kind == BulkOp::kUpdate) {
      auto res = UpdateOne(db, coll, op.filter, op.update_mods, op.upsert, op.multi);
      if (!res) {
        error = res.error();
      } else {
        entry.AppendDouble("ok", 1);
        entry.AppendCount("idx", static_cast<int64_t>(i));
        entry.AppendCount("n", res->n);
        entry.AppendCount("nModified", res->modified);
        // An upsert comes back with n of 1 although nothing matched. The entry still shows n: 1,
        // but the summary counts it under nUpserted and leaves nMatched alone.
        if (res->upserted_id) {
          ++n_upserted;
          entry.BeginDocument("upserted");
          entry.AppendValue("_id", Value::Decode(*res->upserted_id));
          entry.End();
        } else {
          n_matched += res->n;
        }
        n_modified += res->modified;
      }
    } else {
      auto res = DeleteMatching(db, coll, op.filter, op.multi);
      if (!res) {
        error = res.error();
      } else {
        n_deleted += *res;
        entry.AppendDouble("ok", 1);
        entry.AppendCount("idx", static_cast<int64_t>(i));
        entry.AppendCount("n", *res);
      }
    }
    // Failures are listed even with errorsOnly. In an ordered run the first one ends the loop, so
    // later operations get no entry at all: a failure at index 1 of 4 leaves two entries, or one
    // with errorsOnly.
    if (error) {
      ++n_errors;
      DocBuilder err_entry;
      AppendErrorEntry(err_entry, static_cast<int64_t>(i), *error);
      cursor->docs.push_back(std::make_shared<const std::string>(err_entry.Finish()));
      if (ordered) break;
    } else if (!errors_only) {
      cursor->docs.push_back(std::make_shared<const std::string>(entry.Finish()));
    }
  }
  // CmdGetMore compares db and collection with what the client sends, so the rest of the results
  // must be fetched from admin with the collection name "$cmd.bulkWrite".
  cursor->db = "admin";
  cursor->ns = "admin.$cmd.bulkWrite";
  cursor->collection = "$cmd.bulkWrite";
  cursor->lsid = SessionOf(cmd.body);
  AppendCursorReply(r, std::move(cursor), batch);
  r.AppendCount("nErrors", n_errors);
  r.AppendCount("nInserted", n_inserted);
  r.AppendCount("nUpserted", n_upserted);
  r.AppendCount("nMatched", n_matched);
  r.AppendCount("nModified", n_modified);
  r.AppendCount("nDeleted", n_deleted);
  return {};
}

}  // namespace ferrolt::devserver
