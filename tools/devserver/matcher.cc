/*
 * Compiles a MongoDB query filter into a tree of nodes and evaluates that tree against raw BSON
 * documents. CompileDoc handles the keys of one filter document and hands plain field names to
 * CompileField; both report unsupported syntax as errors, so evaluation has no error path. Eval
 * walks the logical nodes and, at a leaf, collects the values at its path for EvalLeaf to compare.
 * IdRange and EqualityFields read the same tree without a document, so they depend on the node
 * shapes that compilation produces.
 */
#include "devserver/matcher.h"

#include <fmt/format.h>

#include <cmath>

namespace ferrolt::devserver {
namespace {

bool IsNaN(const Value& v) {
  return (v.type == bsontype::kDouble || v.type == bsontype::kDecimal128) &&
         std::isnan(v.AsDouble());
}

bool IsNullish(const Value& v) {
  return v.type == bsontype::kNull || v.type == bsontype::kUndefined;
}

}  // namespace

// The nullish test comes first because it makes null equal to undefined whatever their ranks are.
// The rank test then keeps kinds apart, so the number 1 never equals the string "1" and only
// values of one kind reach CompareValues.
bool ValuesEqual(const Value& a, const Value& b) {
  if (IsNullish(a) && IsNullish(b)) return true;
  if (CanonicalRank(a.type) != CanonicalRank(b.type)) return false;
  return CompareValues(a, b) == 0;
}

Outcome<Matcher> Matcher::Compile(std::string_view filter) {
  Matcher m;
  // The tree is compiled from this kept copy, not from the argument, because operands are taken
  // from the filter's bytes. The shared_ptr keeps those bytes at one address when a Matcher is
  // copied or moved.
  m.filter_ = std::make_shared<const std::string>(filter);
  auto root = CompileDoc(*m.filter_, 0);
  if (!root) return std::unexpected(root.error());
  m.root_ = std::move(*root);
  return m;
}

// The result is an AND node even for a single condition, and {} gives one without children, which
// matches every document. Each $and, $or or $nor entry adds one to depth.
Outcome<Matcher::Node> Matcher::CompileDoc(std::string_view filter, int depth) {
  if (depth > 100) return Fail(code::kBadValue, "filter nested too deeply");
  Node and_node;
  and_node.op = Op::kAnd;
  DocIter it(filter);
  while (auto e = it.Next()) {
    if (!e->key.empty() && e->key[0] == '$') {
      Op op;
      if (e->key == "$and") {
        op = Op::kAnd;
      } else if (e->key == "$or") {
        op = Op::kOr;
      } else if (e->key == "$nor") {
        op = Op::kNor;
      } else {
        return Fail(code::kBadValue, fmt::format("unknown top level operator: {}", e->key));
      }
      if (!e->value.IsArray()) {
        return Fail(code::kBadValue, fmt::format("{} must be an array", e->key));
      }
      Node group;
      group.op = op;
      DocIter items(e->value.data);
      while (auto item = items.Next()) {
        if (!item->value.IsDocument()) {
          return Fail(code::kBadValue,
                      fmt::format("$or/$and/$nor entries need to be full objects"));
        }
        auto child = CompileDoc(item->value.data, depth + 1);
        if (!child) return child;
        group.children.push_back(std::move(*child));
      }
      if (group.children.empty()) {
        return Fail(code::kBadValue, "$and/$or/$nor must be a nonempty array");
      }
      and_node.children.push_back(std::move(group));
      continue;
    }
    auto field = CompileField(e->key, e->value);
    if (!field) return field;
    and_node.children.push_back(std::move(*field));
  }
  // Iteration also ends at malformed bytes, so leaving the loop does not prove that the whole
  // filter was read.
  if (!it.ok()) return Fail(code::kInvalidBSON, "filter is not a valid BSON document");
  return and_node;
}

Outcome<Matcher::Node> Matcher::CompileField(std::string_view path, const Value& v) {
  auto leaf = [&](Op op, const Value& operand) {
    Node n;
    n.op = op;
    n.path = std::string(path);
    n.operand = operand;
    return n;
  };
  if (v.type == bsontype::kRegex) {
    return Fail(code::kBadValue, "regular expression filters are not supported by this server");
  }
  // Only the first key decides. {a: {b: 1}} and {a: {}} are equality with the whole subdocument,
  // while {a: {$gt: 1, b: 2}} is read as operators and fails on b as unknown.
  bool operator_doc = false;
  if (v.IsDocument()) {
    DocIter probe(v.data);
    if (auto first = probe.Next(); first && !first->key.empty() && first->key[0] == '$') {
      operator_doc = true;
    }
  }
  if (!operator_doc) return leaf(Op::kEq, v);

  Node all;
  all.op = Op::kAnd;
  DocIter it(v.data);
  while (auto e = it.Next()) {
    std::string_view name = e->key;
    if (name == "$eq" || name == "$ne" || name == "$gt" || name == "$gte" || name == "$lt" ||
        name == "$lte") {
      if (e->value.type == bsontype::kRegex) {
        return Fail(code::kBadValue, fmt::format("Can't have RegEx as arg to {}", name));
      }
      Op op = name == "$eq"    ? Op::kEq
              : name == "$ne"  ? Op::kNe
              : name == "$gt"  ? Op::kGt
              : name == "$gte" ? Op::kGte
              : name == "$lt"  ? Op::kLt
                               : Op::kLte;
      all.children.push_back(leaf(op, e->value));
    } else if (name == "$in" || name == "$nin") {
      if (!e->value.IsArray()) return Fail(code::kBadValue, fmt::format("{} needs an array", name));
      Node n = leaf(name == "$in" ? Op::kIn : Op::kNin, e->value);
      DocIter items(e->value.data);
      while (auto item = items.Next()) {
        if (item->value.type == bsontype::kRegex) {
          return Fail(code::kBadValue,
                      "regular expressions in $in are not supported by this server");
        }
        n.list.push_back(item->value);
      }
      all.children.push_back(std::move(n));
    } else if (name == "$exists") {
      all.children.push_back(leaf(Op::kExists, e->value));
    } else if (name == "$not") {
      if (!e->value.IsDocument()) return Fail(code::kBadValue, "$not needs a regex or a document");
      // The same path is compiled again, so {$not: {$gt: 5}} becomes NOT over a kGt leaf. It
      // therefore also matches a document without the field, for which the inner test is false.
      auto inner = CompileField(path, e->value);
      if (!inner) return inner;
      Node n;
      n.op = Op::kNot;
      n.children.push_back(std::move(*inner));
      all.children.push_back(std::move(n));
    } else {
      return Fail(code::kBadValue, fmt::format("unknown operator: {}", name));
    }
  }
  // A lone operator loses its AND wrapper: {_id: {$gt: 5}} sits directly under the root, but {_id:
  // {$gt: 5, $lt: 9}} sits one level lower. IdRange handles both shapes.
  if (all.children.size() == 1) return std::move(all.children[0]);
  return all;
}

bool Matcher::Matches(std::string_view doc) const {
  return Eval(root_, Value{bsontype::kDocument, doc});
}

bool Matcher::Eval(const Node& n, const Value& doc) {
  switch (n.op) {
    case Op::kAnd:
      for (const Node& c : n.children) {
        if (!Eval(c, doc)) return false;
      }
      return true;
    case Op::kOr:
      for (const Node& c : n.children) {
        if (Eval(c, doc)) return true;
      }
      return false;
    case Op::kNor:
      for (const Node& c : n.children) {
        if (Eval(c, doc)) return false;
      }
      return true;
    case Op::kNot:
      return !Eval(n.children[0], doc);
    default: {
      std::vector<Value> values;
      CollectPath(doc, n.path, values);
      return EvalLeaf(n, values);
    }
  }
}

namespace {

// A range comparison of one candidate with MongoDB's type bracketing.
bool RangeMatch(int op_kind, const Value& candidate, const Value& operand) {
  // op_kind: 0 gt, 1 gte, 2 lt, 3 lte
  bool gt_side = op_kind <= 1;
  bool inclusive = op_kind == 1 || op_kind == 3;
  // MinKey here and MaxKey below reach across types, so they must be settled before the rank test,
  // which would reject other kinds. $gt MinKey accepts every candidate except MinKey itself.
  if (operand.type == bsontype::kMinKey && gt_side) {
    return inclusive || candidate.type != bsontype::kMinKey;
  }
  if (operand.type == bsontype::kMaxKey && !gt_side) {
    return inclusive || candidate.type != bsontype::kMaxKey;
  }
  if (IsNullish(operand)) return inclusive && IsNullish(candidate);
  if (CanonicalRank(candidate.type) != CanonicalRank(operand.type)) return false;
  // NaN has no place in the numeric order: $gte NaN and $lte NaN match NaN alone, and a NaN
  // candidate fails a bound such as $lt 5.
  if (IsNaN(candidate) || IsNaN(operand)) return inclusive && IsNaN(candidate) && IsNaN(operand);
  int c = CompareValues(candidate, operand);
  switch (op_kind) {
    case 0:
      return c > 0;
    case 1:
      return c >= 0;
    case 2:
      return c < 0;
    default:
      return c <= 0;
  }
}

// Tries each value whole and then, for an array, its direct elements. With [1, 2] stored, both the
// operand [1, 2] and the operand 2 match; elements of nested arrays are not reached.
bool AnyCandidate(const std::vector<Value>& values, auto&& pred) {
  for (const Value& v : values) {
    if (pred(v)) return true;
    if (v.IsArray()) {
      DocIter it(v.data);
      while (auto e = it.Next()) {
        if (pred(e->value)) return true;
      }
    }
  }
  return false;
}

bool EqMatch(const std::vector<Value>& values, const Value& operand) {
  // No values means the path is missing, which equals null.
  if (IsNullish(operand) && values.empty()) return true;
  return AnyCandidate(values, [&](const Value& v) { return ValuesEqual(v, operand); });
}

}  // namespace

bool Matcher::EvalLeaf(const Node& n, const std::vector<Value>& values) {
  switch (n.op) {
    case Op::kEq:
      return EqMatch(values, n.operand);
    case Op::kNe:
      // This negates the whole search instead of looking for one unequal value, so $ne 5 rejects
      // [4, 5] and accepts a document without the field.
      return !EqMatch(values, n.operand);
    case Op::kIn:
      for (const Value& v : n.list) {
        if (EqMatch(values, v)) return true;
      }
      return false;
    case Op::kNin:
      for (const Value& v : n.list) {
        if (EqMatch(values, v)) return false;
      }
      return true;
    case Op::kExists:
      return values.empty() != n.operand.Truthy();
    case Op::kGt:
    case Op::kGte:
    case Op::kLt:
    case Op::kLte: {
      int kind = n.op == Op::kGt ? 0 : n.op == Op::kGte ? 1 : n.op == Op::kLt ? 2 : 3;
      // A missing field behaves as null in ranges too: it satisfies $gte null and $lte null and no
      // other range.
      if (values.empty()) return IsNullish(n.operand) && (kind == 1 || kind == 3);
      return AnyCandidate(values, [&](const Value& v) { return RangeMatch(kind, v, n.operand); });
    }
    default:
      return false;
  }
}

// Derives bounds that may be wider than the filter, since conditions that yield no bound are
// passed over. Unless exact is set, documents within the bounds still have to be tested with
// Matches.
Matcher::IdBounds Matcher::IdRange() const {
  IdBounds b;
  // Whether every condition seen is a range bound on _id whose operand is
  // an ordinary _id value of the same kind as the others.
  bool pure = !root_.children.empty();
  std::optional<int> rank;
  const auto pure_leaf = [&](const Node& leaf) {
    if (leaf.path != "_id" ||
        (leaf.op != Op::kGt && leaf.op != Op::kGte && leaf.op != Op::kLt && leaf.op != Op::kLte)) {
      return false;
    }
    const Value& v = leaf.operand;
    switch (v.type) {
      case bsontype::kDouble:
        if (std::isnan(v.AsDouble())) return false;
        break;
      case bsontype::kInt32:
      case bsontype::kInt64:
      case bsontype::kString:
      case bsontype::kObjectId:
      case bsontype::kBinary:
        break;
      default:
        return false;
    }
    const int r = CanonicalRank(v.type);
    // Mixed kinds spoil exactness: {$gte: 1, $lt: "a"} matches no scalar because of type
    // bracketing, yet the _id order has numbers between those two ends.
    if (rank && *rank != r) return false;
    rank = r;
    return true;
  };
  for (const Node& c : root_.children) {
    auto apply = [&](const Node& leaf) {
      if (leaf.path != "_id") return;
      switch (leaf.op) {
        case Op::kEq:
          if (leaf.operand.IsArray() || leaf.operand.IsDocument() || IsNullish(leaf.operand))
            return;
          b.lower = b.upper = leaf.operand;
          b.lower_inclusive = b.upper_inclusive = true;
          b.point = true;
          break;
        case Op::kGt:
        case Op::kGte:
          // An equality already seen takes precedence over ranges. Null and MinKey operands set no
          // lower bound.
          if (b.point || IsNullish(leaf.operand) || leaf.operand.type == bsontype::kMinKey) return;
          // On a tie the exclusive bound wins: {$gte: 1, $gt: 1} excludes 1.
          if (const int cmp = b.lower ? CompareValues(leaf.operand, *b.lower) : 1; cmp >= 0) {
            // A strictly greater operand starts afresh, so the flag is reset before the operator
            // is applied: {$gt: 1, $gte: 3} ends as 3 inclusive. On a tie the old flag is kept and
            // can only turn exclusive.
            if (cmp > 0) b.lower_inclusive = true;
            b.lower = leaf.operand;
            b.lower_inclusive = b.lower_inclusive && leaf.op == Op::kGte;
          }
          break;
        case Op::kLt:
        case Op::kLte:
          if (b.point || IsNullish(leaf.operand) || leaf.operand.type == bsontype::kMaxKey) return;
          if (const int cmp = b.upper ? CompareValues(leaf.operand, *b.upper) : -1; cmp <= 0) {
            if (cmp < 0) b.upper_inclusive = true;
            b.upper = leaf.operand;
            b.upper_inclusive = b.upper_inclusive && leaf.op == Op::kLte;
          }
          break;
        default:
          break;
      }
    };
    // This reaches the operators of one field document. Entries of an explicit $and are AND nodes
    // themselves, one level deeper, so they add no bounds and clear pure.
    if (c.op == Op::kAnd && c.path.empty()) {
      for (const Node& g : c.children) {
        apply(g);
        pure = pure_leaf(g) && pure;
      }
    } else {
      apply(c);
      pure = pure_leaf(c) && pure;
    }
  }
  b.exact = pure && b.lower && b.upper && !b.point;
  return b;
}

// Descends through AND nodes only, because an equality under $or, $nor or $not does not fix the
// field's value. Fields come out in filter order, and repeated paths are kept.
void Matcher::CollectEq(const Node& n, std::vector<std::pair<std::string, Value>>& out) {
  if (n.op == Op::kEq && !n.path.empty()) {
    out.emplace_back(n.path, n.operand);
    return;
  }
  if (n.op == Op::kAnd) {
    for (const Node& c : n.children) CollectEq(c, out);
  }
}

std::vector<std::pair<std::string, Value>> Matcher::EqualityFields() const {
  std::vector<std::pair<std::string, Value>> out;
  CollectEq(root_, out);
  return out;
}

}  // namespace ferrolt::devserver
