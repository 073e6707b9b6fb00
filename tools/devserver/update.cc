/*
 * Parses an update specification and applies it to a document, or builds the document that an
 * upsert inserts. Parse checks an operator update as a whole and flattens it into a list of
 * operations. ApplyOps runs them in order on a tree in which containers are expanded only where a
 * path enters them, then serialises the tree. A replacement skips the tree and copies fields,
 * keeping the old _id. Work is done on copies, so a failure returns an error and leaves the
 * caller's document as it was. The parsed operations refer to the specification's bytes, which the
 * Update keeps alive.
 */
#include "devserver/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ferrolt::devserver {
namespace {

// A document under modification: values stay raw until a path goes through them.
struct Field;
// The content sits either in raw or in kids, as expanded tells. Scalars stay raw, and so do
// containers no path has entered, which lets Serialize write them back byte for byte.
struct MNode {
  uint8_t type = bsontype::kDocument;
  std::string raw;  // value bytes while not expanded
  bool expanded = false;
  // Field is still incomplete here. std::vector permits that as long as the type is completed
  // before its members are used.
  std::vector<Field> kids;
};
struct Field {
  std::string key;
  MNode node;
};

MNode EmptyDocNode() {
  MNode n;
  n.raw.assign("\x05\0\0\0\0", 5);
  return n;
}

bool IsContainer(const MNode& n) {
  return n.type == bsontype::kDocument || n.type == bsontype::kArray;
}

// Does nothing on scalars or on a second call, so callers can expand without asking first. The
// kids own copies of their bytes, and raw is cleared only after the loop because the iterator
// reads from it.
void Expand(MNode& n) {
  if (n.expanded || !IsContainer(n)) return;
  DocIter it(n.raw);
  while (auto e = it.Next()) {
    n.kids.push_back(
        Field{std::string(e->key), MNode{e->value.type, std::string(e->value.data), false, {}}});
  }
  n.expanded = true;
  n.raw.clear();
}

void Serialize(const MNode& n, DocBuilder& b, std::string_view key) {
  if (!n.expanded) {
    b.AppendValue(key, Value{n.type, n.raw});
    return;
  }
  if (n.type == bsontype::kArray) {
    b.BeginArray(key);
  } else {
    b.BeginDocument(key);
  }
  // Kids are written in vector order, so existing fields keep their place and new ones come last.
  for (const Field& f : n.kids) Serialize(f.node, b, f.key);
  b.End();
}

// The root must have been expanded. An unexpanded one has no kids yet and would come out as an
// empty document.
std::string SerializeRoot(const MNode& root) {
  DocBuilder b;
  for (const Field& f : root.kids) Serialize(f.node, b, f.key);
  return b.Finish();
}

// Empty components are kept: "a..b" gives "a", "" and "b", and an empty path gives one empty part.
// The result therefore has at least one element, which the callers' back() relies on. The parts
// are views into path.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::optional<size_t> ArrayIndex(std::string_view s) {
  // Seven digits cap the index at 9999999, which rules out overflow and bounds the null padding in
  // Child. "12" gives 12 and "007" gives 7, while "-1" and "1a" give nullopt.
  if (s.empty() || s.size() > 7) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

Field* FindKid(MNode& n, std::string_view key) {
  for (Field& f : n.kids) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

std::string NodeText(const MNode& n) {
  // ShellText takes a Value, so the node is wrapped in a one-field document and read back from it.
  DocBuilder b;
  Serialize(n, b, "v");
  std::string d = b.Finish();
  return ShellText(*Lookup(d, "v"));
}

// The child named key of container n, created (as an empty document, or
// padding an array with nulls) when create is set.
Outcome<MNode*> Child(MNode& n, std::string_view key, std::string_view parent_key, bool create) {
  // The returned pointer leads into n.kids, so adding another child to n may invalidate it.
  Expand(n);
  if (n.type == bsontype::kArray) {
    auto idx = ArrayIndex(key);
    if (!idx) {
      if (!create) return nullptr;
      return Fail(code::kPathNotViable,
                  fmt::format("Cannot create field '{}' in element {{{}: {}}}", key, parent_key,
                              NodeText(n)));
    }
    if (*idx < n.kids.size()) return &n.kids[*idx].node;
    if (!create) return nullptr;
    // Setting index 3 of a two-element array adds a null at 2 and then an empty document at 3.
    // Parent can descend into that placeholder, and SetPath overwrites it when it is the leaf.
    while (n.kids.size() < *idx) {
      n.kids.push_back(Field{std::to_string(n.kids.size()), MNode{bsontype::kNull, "", false, {}}});
    }
    n.kids.push_back(Field{std::to_string(*idx), EmptyDocNode()});
    return &n.kids.back().node;
  }
  if (Field* f = FindKid(n, key)) return &f->node;
  if (!create) return nullptr;
  n.kids.push_back(Field{std::string(key), EmptyDocNode()});
  return &n.kids.back().node;
}

// The container holding the last component of path; null when it does not
// exist and create is false.
Outcome<MNode*> Parent(MNode& root, const std::vector<std::string_view>& parts, bool create) {
  MNode* cur = &root;
  std::string_view parent_key;
  // Stops before the last component, so a path without dots returns the root itself.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = Child(*cur, parts[i], parent_key, create);
    if (!next) return next;
    if (*next == nullptr) return nullptr;
    // The path runs into a scalar. On {a: 5}, setting a.b fails here, while unsetting a.b finds
    // nothing to do.
    if (!IsContainer(**next)) {
      if (!create) return nullptr;
      return Fail(code::kPathNotViable,
                  fmt::format("Cannot create field '{}' in element {{{}: {}}}", parts[i + 1],
                              parts[i], NodeText(**next)));
    }
    parent_key = parts[i];
    cur = *next;
  }
  return cur;
}

std::optional<ServerError> SetPath(MNode& root, std::string_view path, const Value& v) {
  auto parts = SplitPath(path);
  auto parent = Parent(root, parts, true);
  if (!parent) return parent.error();
  // An existing value is overwritten where it stands, so the field keeps its position. The
  // second-last component is passed just for the error text.
  auto leaf = Child(**parent, parts.back(), parts.size() > 1 ? parts[parts.size() - 2] : "", true);
  if (!leaf) return leaf.error();
  **leaf = MNode{v.type, std::string(v.data), false, {}};
  return std::nullopt;
}

void UnsetPath(MNode& root, std::string_view path) {
  auto parts = SplitPath(path);
  auto parent = Parent(root, parts, false);
  // A path that leads nowhere is no error for $unset.
  if (!parent || *parent == nullptr) return;
  MNode& p = **parent;
  Expand(p);
  if (p.type == bsontype::kArray) {
    auto idx = ArrayIndex(parts.back());
    // An element is set to null rather than removed, so the others keep their indexes: unsetting
    // index 1 of [1, 2, 3] gives [1, null, 3]. An index past the end changes nothing.
    if (idx && *idx < p.kids.size()) p.kids[*idx].node = MNode{bsontype::kNull, "", false, {}};
    return;
  }
  auto it = std::find_if(p.kids.begin(), p.kids.end(),
                         [&](const Field& f) { return f.key == parts.back(); });
  if (it != p.kids.end()) p.kids.erase(it);
}

// The encoding includes the type byte, so a comparison of two results also notices a change from
// int32 1 to int64 1.
std::optional<std::string> GetPathValueBytes(const std::string& doc, std::string_view path) {
  auto v = LookupPath(doc, path);
  if (!v) return std::nullopt;
  return v->Encode();
}

// Returns the sum as a document {v: sum}, from which the caller reads a typed Value. Both
// arguments must be numbers, which Parse and ApplyOps check beforehand.
Outcome<std::string> AddNumbers(const Value& a, const Value& b) {
  DocBuilder out;
  auto ai = a.AsExactInt64();
  auto bi = b.AsExactInt64();
  // Decimals must leave before the code below, which dereferences ai and bi on the footing that
  // only int32 and int64 remain.
  if (a.type == bsontype::kDecimal128 || b.type == bsontype::kDecimal128) {
    return Fail(code::kBadValue, "$inc on decimal values is not supported by this server");
  }
  if (a.type == bsontype::kDouble || b.type == bsontype::kDouble) {
    out.AppendDouble("v", a.AsDouble() + b.AsDouble());
  } else {
    int64_t sum;
    if (__builtin_add_overflow(*ai, *bi, &sum)) {
      return Fail(code::kBadValue, "Failed to apply $inc operations: integer overflow");
    }
    // Two int32 values stay int32 while the sum fits: 2147483647 + 1 becomes int64 2147483648.
    // Once an int64 takes part, the result is int64 even when small.
    if (a.type == bsontype::kInt32 && b.type == bsontype::kInt32 &&
        sum >= std::numeric_limits<int32_t>::min() && sum <= std::numeric_limits<int32_t>::max()) {
      out.AppendInt32("v", static_cast<int32_t>(sum));
    } else {
      out.AppendInt64("v", sum);
    }
  }
  return out.Finish();
}

}  // namespace

// Both WithIdFirst and Store::InsertLocked call this, so the two refuse the same kinds.
std::optional<ServerError> CheckIdValue(const Value& id) {
  switch (id.type) {
    case bsontype::kArray:
      return ServerError{code::kInvalidIdField, "The '_id' value cannot be of type array", {}, {}};
    case bsontype::kRegex:
      return ServerError{code::kInvalidIdField, "can't use a regex for _id", {}, {}};
    case bsontype::kUndefined:
      return ServerError{code::kInvalidIdField, "can't use a undefined for _id", {}, {}};
    default:
      return std::nullopt;
  }
}

// Puts a document into the form Store::InsertLocked demands, with _id as the first field. {a: 1,
// _id: 7} becomes {_id: 7, a: 1}; the remaining fields keep their order, and a missing _id gets a
// new ObjectId.
Outcome<std::string> WithIdFirst(std::string_view doc) {
  DocIter it(doc);
  auto first = it.Next();
  if (first && first->key == "_id") {
    if (auto bad = CheckIdValue(first->value)) return std::unexpected(*bad);
    return std::string(doc);
  }
  auto id = Lookup(doc, "_id");
  DocBuilder b;
  if (id) {
    if (auto bad = CheckIdValue(*id)) return std::unexpected(*bad);
    b.AppendValue("_id", *id);
  } else {
    b.AppendObjectId("_id", NewObjectIdBytes());
  }
  DocIter all(doc);
  while (auto e = all.Next()) {
    if (e->key != "_id") b.AppendValue(e->key, e->value);
  }
  return b.Finish();
}

Outcome<Update> Update::Parse(const Value& spec) {
  if (spec.IsArray()) {
    return Fail(code::kBadValue, "pipeline-style updates are not supported by this server");
  }
  if (!spec.IsDocument()) {
    return Fail(code::kFailedToParse, "Update argument must be either an object or an array");
  }
  Update u;
  // The operations hold values that refer to these bytes. Behind a shared pointer the bytes stay
  // at one address when the Update is copied or moved, which a plain string member would not
  // guarantee.
  u.spec_ = std::make_shared<const std::string>(spec.data);
  DocIter it(*u.spec_);
  auto first = it.Next();
  // The first field alone decides. {} and {a: 1} are replacements, and {$set: {...}} is an
  // operator update, in which a later plain field fails below as an unknown modifier.
  if (!first || first->key.empty() || first->key[0] != '$') {
    // Top-level $-prefixed fields are checked only when the replacement
    // meets a document (Apply): an upsert that inserts is validated as an
    // insert, which accepts them, as mongod does.
    u.replacement_ = true;
    return u;
  }
  DocIter ops(*u.spec_);
  while (auto e = ops.Next()) {
    Op::Kind kind;
    if (e->key == "$set") {
      kind = Op::kSet;
    } else if (e->key == "$setOnInsert") {
      kind = Op::kSetOnInsert;
    } else if (e->key == "$inc") {
      kind = Op::kInc;
    } else if (e->key == "$unset") {
      kind = Op::kUnset;
    } else {
      return Fail(code::kBadValue, fmt::format("Unknown modifier: {}. Expected a valid update "
                                               "modifier or pipeline-style update specified as an "
                                               "array",
                                               e->key));
    }
    if (!e->value.IsDocument()) {
      return Fail(code::kFailedToParse,
                  fmt::format("Modifiers operate on fields but we found type {} instead. For "
                              "example: {{$mod: {{<field>: ...}}}} not {{{}: {}}}",
                              e->value.IsArray() ? "array" : "a non-document", e->key,
                              ShellText(e->value)));
    }
    DocIter fields(e->value.data);
    while (auto f = fields.Next()) {
      // Each component is checked here, so ApplyOps need not deal with empty names or with forms
      // such as a.$.b.
      for (auto part : SplitPath(f->key)) {
        if (part.empty()) {
          return Fail(code::kEmptyFieldName,
                      fmt::format("The update path '{}' contains an empty field name, which is "
                                  "not allowed.",
                                  f->key));
        }
        if (part[0] == '$') {
          return Fail(code::kBadValue,
                      fmt::format("positional and dollar-prefixed update paths ('{}') are not "
                                  "supported by this server",
                                  f->key));
        }
      }
      // ApplyOps adds this operand without testing its type again.
      if (kind == Op::kInc && !f->value.IsNumber()) {
        return Fail(code::kTypeMismatch,
                    fmt::format("Cannot increment with non-numeric argument: {{{}: {}}}", f->key,
                                ShellText(f->value)));
      }
      u.ops_.push_back(Op{kind, std::string(f->key), f->value});
    }
  }
  // Two operators touching the same path, or a path and its prefix, conflict.
  for (size_t i = 0; i < u.ops_.size(); ++i) {
    for (size_t j = i + 1; j < u.ops_.size(); ++j) {
      const std::string& a = u.ops_[i].path;
      const std::string& b = u.ops_[j].path;
      const std::string& shorter = a.size() <= b.size() ? a : b;
      const std::string& longer = a.size() <= b.size() ? b : a;
      // The shorter path must end at a component boundary of the longer one. a and a.b conflict
      // because the character after the prefix is a dot; a and ab do not.
      if (longer.compare(0, shorter.size(), shorter) == 0 &&
          (longer.size() == shorter.size() || longer[shorter.size()] == '.')) {
        return Fail(
            code::kConflictingUpdateOperators,
            fmt::format("Updating the path '{}' would create a conflict at '{}'", longer, shorter));
      }
    }
  }
  return u;
}

Outcome<std::string> Update::ApplyOps(std::string_view base, bool inserting,
                                      std::string* description) const {
  // The tree works on a copy. base remains the state before the update, which the _id check and
  // the description compare against.
  MNode root{bsontype::kDocument, std::string(base), false, {}};
  Expand(root);
  for (const Op& op : ops_) {
    if (op.path == "_id" || op.path.starts_with("_id.")) {
      if (!inserting && op.kind != Op::kSetOnInsert) {
        auto before = LookupPath(base, op.path);
        // A $set may name _id if it changes nothing. With _id int32 5, setting int32 5 passes but
        // int64 5 fails: the type is compared separately, since equal numbers can differ in type.
        if (op.kind == Op::kUnset || !before || !ValuesEqual(*before, op.value) ||
            before->type != op.value.type) {
          return Fail(code::kImmutableField,
                      "Performing an update on the path '_id' would modify "
                      "the immutable field '_id'");
        }
      }
    }
    switch (op.kind) {
      case Op::kSetOnInsert:
        // When inserting, this falls through and acts as a $set; on an existing document it does
        // nothing.
        if (!inserting) break;
        [[fallthrough]];
      case Op::kSet:
        if (auto err = SetPath(root, op.path, op.value)) return std::unexpected(*err);
        break;
      case Op::kUnset:
        UnsetPath(root, op.path);
        break;
      case Op::kInc: {
        // Reads the tree as the earlier operations left it, not base.
        std::string current = SerializeRoot(root);
        auto existing = LookupPath(current, op.path);
        // Declared outside the if because next may refer to its bytes until SetPath has copied
        // them.
        std::string sum_doc;
        // A missing field starts from the increment itself: $inc {n: 5} on a document without n
        // sets n to 5.
        Value next = op.value;
        if (existing) {
          if (!existing->IsNumber()) {
            auto id = Lookup(current, "_id");
            return Fail(
                code::kTypeMismatch,
                fmt::format("Cannot apply $inc to a value of non-numeric type. {{_id: {}}} "
                            "has the field '{}' of non-numeric type {}",
                            id ? ShellText(*id) : "null", op.path,
                            existing->type == bsontype::kString ? "string" : "non-numeric"));
          }
          auto sum = AddNumbers(*existing, op.value);
          if (!sum) return std::unexpected(sum.error());
          sum_doc = std::move(*sum);
          next = *Lookup(sum_doc, "v");
        }
        if (auto err = SetPath(root, op.path, next)) return std::unexpected(*err);
        break;
      }
    }
  }
  std::string out = SerializeRoot(root);
  // The description reports effects, not requests. For {a: 1}, a $set of {a: 1, b: 2} lists only b
  // under updatedFields. Nested changes appear under their dotted path as one field name.
  if (description != nullptr) {
    DocBuilder d;
    d.BeginDocument("updatedFields");
    std::vector<std::string> removed;
    for (const Op& op : ops_) {
      if (op.kind == Op::kSetOnInsert) continue;
      if (op.kind == Op::kUnset) {
        // Counts as removed only if the path existed before and is gone now, so unsetting a
        // missing field leaves no mention.
        if (LookupPath(base, op.path) && !LookupPath(out, op.path)) removed.push_back(op.path);
        continue;
      }
      auto after = GetPathValueBytes(out, op.path);
      if (after && after != GetPathValueBytes(std::string(base), op.path)) {
        d.AppendValue(op.path, Value::Decode(*after));
      }
    }
    d.End();
    d.BeginArray("removedFields");
    for (const std::string& r : removed) d.AppendString("", r);
    d.End();
    // Stays empty, since none of the supported operators shortens an array in place.
    d.BeginArray("truncatedArrays");
    d.End();
    *description = d.Finish();
  }
  return out;
}

Outcome<Update::Applied> Update::Apply(std::string_view existing) const {
  Applied result;
  auto old_id = Lookup(existing, "_id");
  if (replacement_) {
    auto new_id = Lookup(*spec_, "_id");
    // A replacement may leave out _id or repeat it exactly, type included.
    if (new_id && old_id && (!ValuesEqual(*new_id, *old_id) || new_id->type != old_id->type)) {
      return Fail(code::kImmutableField,
                  fmt::format("After applying the update, the (immutable) field '_id' was found to "
                              "have been altered to _id: {}",
                              ShellText(*new_id)));
    }
    DocIter fields(*spec_);
    while (auto e = fields.Next()) {
      if (!e->key.empty() && e->key[0] == '$') {
        return Fail(code::kDollarPrefixedFieldName,
                    fmt::format("The dollar ($) prefixed field '{}' in '{}' is not allowed in the "
                                "context of an update's replacement document. Consider using an "
                                "aggregation pipeline with $replaceWith.",
                                e->key, e->key));
      }
    }
    DocBuilder b;
    // The stored _id is put first wherever the replacement had it. Replacing {_id: 1, a: 2} by {b:
    // 3} gives {_id: 1, b: 3}.
    if (old_id) b.AppendValue("_id", *old_id);
    DocIter it(*spec_);
    while (auto e = it.Next()) {
      if (e->key != "_id") b.AppendValue(e->key, e->value);
    }
    result.doc = b.Finish();
  } else {
    auto out = ApplyOps(existing, false, &result.update_description);
    if (!out) return std::unexpected(out.error());
    result.doc = std::move(*out);
  }
  // This compares bytes, so a new field order or a change from int32 to int64 counts as a change
  // even when the values are equal.
  result.changed = result.doc != existing;
  return result;
}

Outcome<std::string> Update::BuildUpsert(const Matcher& filter) const {
  std::string base;
  if (replacement_) {
    base = *spec_;
    // The replacement's own _id wins; otherwise an equality on _id in the filter supplies it.
    // Other filter fields are not copied: filter {_id: 7, x: 1} with replacement {a: 1} gives
    // {_id: 7, a: 1}.
    if (!Lookup(base, "_id")) {
      for (const auto& [path, value] : filter.EqualityFields()) {
        if (path == "_id") {
          DocBuilder b;
          b.AppendValue("_id", value);
          DocIter it(base);
          while (auto e = it.Next()) b.AppendValue(e->key, e->value);
          base = b.Finish();
          break;
        }
      }
    }
  } else {
    MNode root = EmptyDocNode();
    Expand(root);
    // The filter's equalities go in first, so the operators work on top of them: filter {x: 1}
    // with $inc {x: 2} inserts x as 3.
    for (const auto& [path, value] : filter.EqualityFields()) {
      if (auto err = SetPath(root, path, value)) return std::unexpected(*err);
    }
    // Passing true enables $setOnInsert and lifts the ban on changing _id, as no stored document
    // exists yet.
    auto out = ApplyOps(SerializeRoot(root), true, nullptr);
    if (!out) return out;
    base = std::move(*out);
  }
  // Also generates an _id when neither the filter nor the update gave one.
  return WithIdFirst(base);
}

}  // namespace ferrolt::devserver
