/*
 * Runs aggregation pipelines over in-memory lists of documents, and supplies the projection and
 * sort rules that its stages use. RunPipeline splits the pipeline into name and specification
 * pairs, then passes the whole document list through each stage in turn; the first error ends the
 * run. Documents are shared pointers to immutable strings, so stages drop, reorder or replace
 * pointers and leave the stored bytes alone. $unionWith calls back into RunPipeline for its own
 * sub-pipeline, with the same random generator and collection scan.
 */
#include "devserver/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace ferrolt::devserver {

// Builds a tree of path segments, in which a node without kids stands for the whole field: "a.b"
// becomes root, a, b. Inclusion or exclusion is decided by the fields other than _id. With none of
// those, {_id: 0} and {} are exclusions, so the other fields are kept.
Outcome<Projection> Projection::Compile(std::string_view spec) {
  Projection p;
  std::optional<bool> mode;  // true = inclusion
  DocIter it(spec);
  while (auto e = it.Next()) {
    const Value& v = e->value;
    if (!v.IsNumber() && v.type != bsontype::kBool) {
      return Fail(code::kBadValue, fmt::format("projection expressions and operators ('{}') are "
                                               "not supported by this server",
                                               e->key));
    }
    if (e->key.empty() || e->key[0] == '$' || e->key.find(".$") != std::string_view::npos) {
      return Fail(code::kBadValue,
                  fmt::format("projection field '{}' is not supported by this server", e->key));
    }
    bool include = v.Truthy();
    // _id is left out of the mode check because it may differ from the other fields, as in {_id:
    // 0, a: 1}.
    if (e->key == "_id") {
      p.exclude_id_ = !include;
      p.id_explicit_include_ = include;
      continue;
    }
    if (mode && *mode != include) {
      return Fail(31254, include ? fmt::format("Cannot do inclusion on field {} in exclusion "
                                               "projection",
                                               e->key)
                                 : fmt::format("Cannot do exclusion on field {} in inclusion "
                                               "projection",
                                               e->key));
    }
    mode = include;
    Node* n = &p.root_;
    std::string_view path = e->key;
    while (true) {
      size_t dot = path.find('.');
      n = &n->kids[std::string(path.substr(0, dot))];
      if (dot == std::string_view::npos) break;
      path = path.substr(dot + 1);
    }
    // Clearing the kids makes this node a leaf even if a longer path came earlier: after {"a.b":
    // 1, a: 1} the whole of a is selected.
    n->kids.clear();
  }
  if (!it.ok()) return Fail(code::kInvalidBSON, "projection is not a valid document");
  // {_id: 1} alone is an inclusion projection of nothing but _id.
  p.inclusion_ = mode.value_or(p.id_explicit_include_);
  return p;
}

// Walks the document rather than the tree, so output fields keep the document's order. For {a:
// [{b: 1, c: 2}, 5]}, including "a.b" yields {a: [{b: 1}]} and excluding it yields {a: [{c: 2},
// 5]}.
void Projection::ApplyLevel(const Node& n, std::string_view doc, DocBuilder& out, bool top) const {
  DocIter it(doc);
  while (auto e = it.Next()) {
    // The special rule for _id holds only at the top level; a nested _id is selected through the
    // tree like other fields.
    if (top && e->key == "_id") {
      if (!exclude_id_) out.AppendValue(e->key, e->value);
      continue;
    }
    auto kid = n.kids.find(e->key);
    if (inclusion_) {
      if (kid == n.kids.end()) continue;
      if (kid->second.kids.empty()) {
        // A scalar on a longer path falls through both branches below and is left out, since it
        // cannot contain the requested subfield.
        out.AppendValue(e->key, e->value);
      } else if (e->value.IsDocument()) {
        out.BeginDocument(e->key);
        ApplyLevel(kid->second, e->value.data, out, false);
        out.End();
      } else if (e->value.IsArray()) {
        out.BeginArray(e->key);
        DocIter items(e->value.data);
        while (auto item = items.Next()) {
          // Inclusion drops array elements that are not documents, nested arrays among them,
          // whereas exclusion keeps them.
          if (!item->value.IsDocument()) continue;
          out.BeginDocument("");
          ApplyLevel(kid->second, item->value.data, out, false);
          out.End();
        }
        out.End();
      }
    } else {
      if (kid == n.kids.end()) {
        out.AppendValue(e->key, e->value);
      } else if (!kid->second.kids.empty() && e->value.IsDocument()) {
        out.BeginDocument(e->key);
        ApplyLevel(kid->second, e->value.data, out, false);
        out.End();
      } else if (!kid->second.kids.empty() && e->value.IsArray()) {
        out.BeginArray(e->key);
        DocIter items(e->value.data);
        while (auto item = items.Next()) {
          if (item->value.IsDocument()) {
            out.BeginDocument("");
            ApplyLevel(kid->second, item->value.data, out, false);
            out.End();
          } else {
            out.AppendValue("", item->value);
          }
        }
        out.End();
      } else if (!kid->second.kids.empty()) {
        // A scalar has no subfield to remove, so it stays. A field whose node is a leaf reaches
        // none of these branches and is thereby excluded.
        out.AppendValue(e->key, e->value);
      }
    }
  }
}

std::string Projection::Apply(std::string_view doc) const {
  DocBuilder out;
  ApplyLevel(root_, doc, out, true);
  return out.Finish();
}

// Keys are stored in specification order, which is their order of significance in Less. The flag
// kept with each path is true for ascending.
Outcome<SortOrder> SortOrder::Compile(std::string_view spec) {
  SortOrder s;
  DocIter it(spec);
  while (auto e = it.Next()) {
    auto n = e->value.AsExactInt64();
    if (!e->value.IsNumber() || !n || (*n != 1 && *n != -1)) {
      return Fail(15975, "$sort key ordering must be 1 (for ascending) or -1 (for descending)");
    }
    s.keys_.emplace_back(std::string(e->key), *n == 1);
  }
  if (!it.ok()) return Fail(code::kInvalidBSON, "sort is not a valid document");
  return s;
}

// Returns true for ascending and false for descending when _id is the only key, and nothing for
// other sorts. Callers must tell an empty result from a false one.
std::optional<bool> SortOrder::IdDirection() const {
  if (keys_.size() != 1 || keys_.front().first != "_id") return std::nullopt;
  return keys_.front().second;
}

// Picks the value that represents a document for one sort key. An array is represented by its
// smallest element when ascending and its largest when descending: [3, 7] sorts as 3 or as 7. A
// missing path and an empty array both give no value.
std::optional<Value> SortOrder::KeyOf(std::string_view doc, const std::string& path,
                                      bool ascending) const {
  std::vector<Value> values;
  CollectPath(Value{bsontype::kDocument, doc}, path, values);
  std::optional<Value> best;
  auto consider = [&](const Value& v) {
    if (!best || (ascending ? CompareValues(v, *best) < 0 : CompareValues(v, *best) > 0)) best = v;
  };
  for (const Value& v : values) {
    if (v.IsArray()) {
      DocIter it(v.data);
      while (auto e = it.Next()) consider(e->value);
    } else {
      consider(v);
    }
  }
  return best;
}

// Later keys are consulted only while earlier ones tie, and a missing key compares as null. Equal
// documents give false in both directions, which std::stable_sort needs from its comparison.
bool SortOrder::Less(std::string_view a, std::string_view b) const {
  static const Value kNull{bsontype::kNull, {}};
  for (const auto& [path, ascending] : keys_) {
    Value va = KeyOf(a, path, ascending).value_or(kNull);
    Value vb = KeyOf(b, path, ascending).value_or(kNull);
    int c = CompareValues(va, vb);
    if (c != 0) return ascending ? c < 0 : c > 0;
  }
  return false;
}

// Checks the shape of every stage before any of them runs. Stage names and arguments are not
// examined here, so an unknown name is reported only when RunPipeline reaches it.
Outcome<std::vector<std::pair<std::string, Value>>> PipelineStages(std::string_view pipeline) {
  std::vector<std::pair<std::string, Value>> stages;
  DocIter it(pipeline);
  while (auto e = it.Next()) {
    if (!e->value.IsDocument()) {
      return Fail(code::kTypeMismatch, "Each element of the 'pipeline' array must be an object");
    }
    DocIter stage(e->value.data);
    auto first = stage.Next();
    // The second Next must find nothing, so both {} and {$skip: 1, $limit: 2} are refused.
    if (!first || stage.Next()) {
      return Fail(40323, "A pipeline stage specification object must contain exactly one field.");
    }
    stages.emplace_back(std::string(first->key), first->value);
  }
  if (!it.ok()) return Fail(code::kInvalidBSON, "pipeline is not a valid array");
  return stages;
}

namespace {

// The positive flag separates $limit, which refuses 0, from $skip and $sample, which accept it. A
// number that has no exact 64-bit integer value is refused as well.
Outcome<int64_t> NonNegativeCount(std::string_view stage, const Value& v, bool positive) {
  auto n = v.AsExactInt64();
  if (!v.IsNumber() || !n || *n < 0 || (positive && *n == 0)) {
    return Fail(code::kBadValue,
                fmt::format("invalid argument to {} stage: {}", stage, ShellText(v)));
  }
  return *n;
}

}  // namespace

// A stage that is not a document gets the same error as one without size.
Outcome<int64_t> SampleSize(const Value& stage) {
  auto size = stage.IsDocument() ? Lookup(stage.data, "size") : std::nullopt;
  if (!size) return Fail(28749, "$sample stage must specify a size");
  return NonNegativeCount("$sample", *size, false);
}

namespace {

// Evaluates a $group expression: "$path" or a constant.
Value EvalExpr(const Value& expr, std::string_view doc) {
  if (expr.type == bsontype::kString && expr.AsString().starts_with("$")) {
    std::vector<Value> values;
    CollectPath(Value{bsontype::kDocument, doc}, expr.AsString().substr(1), values);
    if (!values.empty()) return values.front();
    return Value{bsontype::kNull, {}};
  }
  return expr;
}

struct Accumulator {
  std::string field;
  std::string op;
  Value expr;
};

// Running state of one group, with one slot per accumulator. $sum leaves its slot in values empty,
// as its totals live in separate vectors under the same group and accumulator indexes.
struct GroupState {
  std::string id;                   // encoded value
  std::vector<std::string> values;  // encoded running value per accumulator
  // Read by $first alone, to tell an unset slot from one already filled.
  std::vector<bool> seen;
};

// Integer input gives the narrowest integer type that holds the sum: 2147483647 + 1 no longer fits
// int32 and becomes int64. The limit of 9.2e18 lies just below 2^63, so the cast to int64 cannot
// overflow; larger sums become doubles.
std::string EncodeNumber(long double sum, bool all_int) {
  DocBuilder b;
  if (all_int && sum >= std::numeric_limits<int32_t>::min() &&
      sum <= std::numeric_limits<int32_t>::max()) {
    b.AppendInt32("v", static_cast<int32_t>(sum));
  } else if (all_int && sum >= -9.2e18L && sum <= 9.2e18L) {
    b.AppendInt64("v", static_cast<int64_t>(sum));
  } else {
    b.AppendDouble("v", static_cast<double>(sum));
  }
  // The finished document is a temporary that lives until the end of this statement, so the value
  // is encoded within it.
  return Lookup(b.Finish(), "v")->Encode();
}

// Validates the whole specification before reading documents, then accumulates in one pass. Groups
// come out in the order in which their keys first appeared, not in the order of the index map. No
// input documents means no groups, even for a constant _id.
Outcome<std::vector<DocPtr>> RunGroup(const std::vector<DocPtr>& docs, const Value& spec) {
  std::optional<Value> id_expr;
  std::vector<Accumulator> accs;
  DocIter it(spec.data);
  while (auto e = it.Next()) {
    if (e->key == "_id") {
      if (e->value.IsDocument()) {
        return Fail(code::kBadValue, "$group with a document _id is not supported by this server");
      }
      id_expr = e->value;
      continue;
    }
    if (!e->value.IsDocument()) {
      return Fail(40234, fmt::format("The field '{}' must be an accumulator object", e->key));
    }
    DocIter acc(e->value.data);
    auto op = acc.Next();
    if (!op || acc.Next()) {
      return Fail(40238, fmt::format("The field '{}' must specify one accumulator", e->key));
    }
    if (op->key != "$sum" && op->key != "$first" && op->key != "$last") {
      return Fail(code::kBadValue,
                  fmt::format("accumulator {} is not supported by this server", op->key));
    }
    if (op->value.IsDocument() || op->value.IsArray()) {
      return Fail(code::kBadValue, "accumulator expressions are not supported by this server");
    }
    accs.push_back({std::string(e->key), std::string(op->key), op->value});
  }
  if (!id_expr) return Fail(15955, "a group specification must include an _id");

  std::vector<GroupState> groups;
  std::vector<std::vector<long double>> sums;
  std::vector<std::vector<bool>> all_int;
  std::map<std::string, size_t> index;  // encoded id -> group
  for (const DocPtr& d : docs) {
    Value idv = EvalExpr(*id_expr, *d);
    std::string key = idv.Encode();
    // groups.size() is the position the new group will take, so it must be read before the
    // push_back below. For a known key emplace changes nothing and returns the existing entry.
    auto [pos, inserted] = index.emplace(key, groups.size());
    if (inserted) {
      groups.push_back(
          {key, std::vector<std::string>(accs.size()), std::vector<bool>(accs.size())});
      // These two vectors must grow together with groups, because g indexes all three.
      sums.emplace_back(accs.size(), 0.0L);
      all_int.emplace_back(accs.size(), true);
    }
    size_t g = pos->second;
    for (size_t i = 0; i < accs.size(); ++i) {
      Value v = EvalExpr(accs[i].expr, *d);
      if (accs[i].op == "$sum") {
        // Values that are not numbers are skipped, so a group with none of them sums to the
        // integer 0. With the constant 1 as expression, $sum counts documents.
        if (v.IsNumber()) {
          sums[g][i] += v.AsDouble();
          // One number of another type turns the result into a double for good: 1 + 2.0 gives 3.0,
          // not an int32.
          if (v.type != bsontype::kInt32 && v.type != bsontype::kInt64) all_int[g][i] = false;
        }
      } else if (accs[i].op == "$first") {
        // A missing field was turned into null and counts as seen, so $first gives null when the
        // group's first document lacks the field.
        if (!groups[g].seen[i]) groups[g].values[i] = v.Encode();
      } else {
        groups[g].values[i] = v.Encode();
      }
      groups[g].seen[i] = true;
    }
  }
  std::vector<DocPtr> out;
  for (size_t g = 0; g < groups.size(); ++g) {
    DocBuilder b;
    // The encoded bytes are kept in a named string so that they outlast the value decoded from
    // them.
    std::string id_bytes = groups[g].id;
    b.AppendValue("_id", Value::Decode(id_bytes));
    for (size_t i = 0; i < accs.size(); ++i) {
      std::string enc =
          accs[i].op == "$sum" ? EncodeNumber(sums[g][i], all_int[g][i]) : groups[g].values[i];
      b.AppendValue(accs[i].field, Value::Decode(enc));
    }
    out.push_back(std::make_shared<const std::string>(b.Finish()));
  }
  return out;
}

}  // namespace

namespace {

// Appends what expr evaluates to over root under key, or nothing for a
// missing field: "$$ROOT", "$path", {$literal: v}, a document or array of
// such, any other constant. Other operators and variables are refused, as
// a server that does not know them would.
Outcome<void> AppendEvaluated(DocBuilder& out, std::string_view key, const Value& expr,
                              std::string_view root, int depth) {
  // On an error out may be left with documents or arrays still open, so the caller has to discard
  // the builder.
  if (depth > kMaxNestingDepth) return Fail(code::kBadValue, "expression nests too deeply");
  // This test must precede the one for a single "$", which variables would also pass and then be
  // looked up as paths.
  if (expr.type == bsontype::kString && expr.AsString().starts_with("$$")) {
    const std::string_view var = expr.AsString().substr(2);
    if (var != "ROOT" && var != "CURRENT") {
      return Fail(17276, fmt::format("Use of undefined variable: {}", var));
    }
    out.AppendDocument(key, root);
    return {};
  }
  if (expr.type == bsontype::kString && expr.AsString().starts_with("$")) {
    // Nothing is appended for a missing path. The element loop below and ReplaceWith both rely on
    // that to detect it.
    if (auto v = LookupPath(root, expr.AsString().substr(1))) out.AppendValue(key, *v);
    return {};
  }
  if (!expr.IsDocument() && !expr.IsArray()) {
    out.AppendValue(key, expr);
    return {};
  }
  DocIter it(expr.data);
  if (expr.IsDocument()) {
    // A separate iterator looks at the first key, so the main one still starts at the first
    // element if this turns out to be an ordinary document.
    DocIter peek(expr.data);
    if (auto first = peek.Next(); first && first->key.starts_with("$")) {
      if (first->key != "$literal") {
        return Fail(168, fmt::format("Unrecognized expression '{}'", first->key));
      }
      if (peek.Next()) {
        return Fail(15983, "An object representing an expression must have exactly one field");
      }
      // The operand is copied without evaluation, so {$literal: "$a"} yields the string "$a"
      // rather than the field a.
      out.AppendValue(key, first->value);
      return {};
    }
    out.BeginDocument(key);
  } else {
    out.BeginArray(key);
  }
  size_t i = 0;
  while (auto e = it.Next()) {
    const std::string index = std::to_string(i);
    // An unchanged size after the call shows that the element was missing. Thus ["$x", 1] becomes
    // [null, 1] when x is absent, keeping later positions in place, while {y: "$x"} becomes {}.
    const size_t before = out.Size();
    if (auto ok = AppendEvaluated(out, expr.IsArray() ? index : e->key, e->value, root, depth + 1);
        !ok) {
      return ok;
    }
    // In an array a missing value stands as null.
    if (expr.IsArray() && out.Size() == before) out.AppendNull(index);
    ++i;
  }
  out.End();
  return {};
}

// Evaluates under the key "v" of a wrapper document, because the expression may yield any type, or
// nothing, and the type can be checked only afterwards. If "v" is absent, the result was missing.
Outcome<DocPtr> ReplaceWith(const Value& spec, std::string_view root) {
  DocBuilder b;
  if (auto ok = AppendEvaluated(b, "v", spec, root, 0); !ok) return std::unexpected(ok.error());
  const std::string wrapped = b.Finish();
  const auto v = Lookup(wrapped, "v");
  if (!v || !v->IsDocument()) {
    return Fail(40228, fmt::format("'replacement document' must evaluate to an object, but "
                                   "resulting value was: {}",
                                   v ? ShellText(*v) : std::string("MISSING")));
  }
  // A document made bigger than the server returns fails the whole
  // aggregation, as mongod's does.
  if (v->data.size() > kMaxBsonObjectSize) {
    return Fail(10334, fmt::format("BSONObj size: {} (0x{:X}) is invalid. Size must be between 0 "
                                   "and 16793600(16MB)",
                                   v->data.size(), v->data.size()));
  }
  // Copies the inner document out of the wrapper, which is destroyed on return.
  return std::make_shared<const std::string>(v->data);
}

// Accepts a collection name alone or an object with coll and an optional pipeline. The
// specification is checked in full before the collection is scanned.
Outcome<std::vector<DocPtr>> UnionWith(const Value& spec, std::mt19937_64& rng,
                                       const CollectionScan& scan) {
  std::string_view coll;
  std::optional<Value> sub;
  if (spec.type == bsontype::kString) {
    coll = spec.AsString();
  } else if (spec.IsDocument()) {
    DocIter it(spec.data);
    while (auto e = it.Next()) {
      if (e->key == "coll" && e->value.type == bsontype::kString) {
        coll = e->value.AsString();
      } else if (e->key == "pipeline" && e->value.IsArray()) {
        sub = e->value;
      } else {
        return Fail(40415, fmt::format("BSON field '$unionWith.{}' is an unknown field or has the "
                                       "wrong type",
                                       e->key));
      }
    }
  } else {
    return Fail(code::kFailedToParse,
                "the $unionWith stage specification must be an object or string");
  }
  // coll is still empty if the object form never named it, so this covers both a missing and an
  // empty name.
  if (coll.empty()) return Fail(code::kFailedToParse, "$unionWith requires a collection");
  if (!scan) return Fail(code::kBadValue, "$unionWith is not available here");
  auto docs = scan(coll);
  // Without a sub-pipeline the scan result is returned as it is; a failed scan passes its error on
  // the same way.
  if (!docs || !sub) return docs;
  return RunPipeline(std::move(*docs), sub->data, rng, scan);
}

}  // namespace

// Stage order matters, since each stage sees only what the previous one left: $limit before $match
// caps the input of the filter, not its result.
Outcome<std::vector<DocPtr>> RunPipeline(std::vector<DocPtr> docs, std::string_view pipeline,
                                         std::mt19937_64& rng, const CollectionScan& scan) {
  auto stages = PipelineStages(pipeline);
  if (!stages) return std::unexpected(stages.error());
  for (const auto& [name, spec] : *stages) {
    if (name == "$match") {
      if (!spec.IsDocument())
        return Fail(15959, "the match filter must be an expression in an object");
      auto m = Matcher::Compile(spec.data);
      if (!m) return std::unexpected(m.error());
      std::erase_if(docs, [&](const DocPtr& d) { return !m->Matches(*d); });
    } else if (name == "$project") {
      if (!spec.IsDocument()) return Fail(15969, "$project specification must be an object");
      auto p = Projection::Compile(spec.data);
      if (!p) return std::unexpected(p.error());
      for (DocPtr& d : docs) d = std::make_shared<const std::string>(p->Apply(*d));
    } else if (name == "$sort") {
      if (!spec.IsDocument()) return Fail(15973, "the $sort key specification must be an object");
      auto s = SortOrder::Compile(spec.data);
      if (!s) return std::unexpected(s.error());
      // The stable sort leaves documents with equal keys in the order the previous stage gave
      // them.
      std::stable_sort(docs.begin(), docs.end(),
                       [&](const DocPtr& a, const DocPtr& b) { return s->Less(*a, *b); });
    } else if (name == "$skip") {
      auto n = NonNegativeCount(name, spec, false);
      if (!n) return std::unexpected(n.error());
      // The count is capped at the list's length, so $skip 10 over 3 documents erases 3 rather
      // than running past the end.
      docs.erase(docs.begin(), docs.begin() + std::min<int64_t>(*n, std::ssize(docs)));
    } else if (name == "$limit") {
      auto n = NonNegativeCount(name, spec, true);
      if (!n) return std::unexpected(n.error());
      if (std::ssize(docs) > *n) docs.resize(static_cast<size_t>(*n));
    } else if (name == "$sample") {
      auto n = SampleSize(spec);
      if (!n) return std::unexpected(n.error());
      // Shuffling everything and then cutting gives a sample without repeats; a size beyond the
      // list returns all documents in random order.
      std::shuffle(docs.begin(), docs.end(), rng);
      if (std::ssize(docs) > *n) docs.resize(static_cast<size_t>(*n));
    } else if (name == "$count") {
      if (spec.type != bsontype::kString || spec.AsString().empty()) {
        return Fail(40156, "the count field must be a non-empty string");
      }
      std::vector<DocPtr> out;
      // With no input $count emits no document at all, rather than one holding 0.
      if (!docs.empty()) {
        DocBuilder b;
        b.AppendCount(spec.AsString(), std::ssize(docs));
        out.push_back(std::make_shared<const std::string>(b.Finish()));
      }
      docs = std::move(out);
    } else if (name == "$group") {
      if (!spec.IsDocument()) return Fail(15947, "a group's fields must be specified in an object");
      auto out = RunGroup(docs, spec);
      if (!out) return out;
      docs = std::move(*out);
    } else if (name == "$replaceWith") {
      // The expression is evaluated once per document, and one failure fails the whole pipeline.
      // On an empty list it is never evaluated, so its errors do not show.
      for (DocPtr& d : docs) {
        auto replaced = ReplaceWith(spec, *d);
        if (!replaced) return std::unexpected(replaced.error());
        d = std::move(*replaced);
      }
    } else if (name == "$unionWith") {
      // The added documents follow the current ones without removing duplicates, and later stages
      // treat both as one list.
      auto more = UnionWith(spec, rng, scan);
      if (!more) return more;
      docs.insert(docs.end(), std::make_move_iterator(more->begin()),
                  std::make_move_iterator(more->end()));
    } else if (name == "$changeStream") {
      // Refused at every position, the first included, so a caller that supports change streams
      // must take this stage off before calling.
      return Fail(40602, "$changeStream is only valid as the first stage in a pipeline");
    } else {
      return Fail(40324, fmt::format("Unrecognized pipeline stage name: '{}'", name));
    }
  }
  return docs;
}

}  // namespace ferrolt::devserver
