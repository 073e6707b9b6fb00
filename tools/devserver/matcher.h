// Query filters: compiled once from the filter document (so unknown
// operators fail before anything runs), then matched against raw documents
// with MongoDB's equality, array traversal and type-bracketing rules.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/bson_view.h"
#include "devserver/server_error.h"

namespace ferrolt::devserver {

class Matcher {
 public:
  // Supported: implicit equality and conjunction, $eq $ne $gt $gte $lt $lte
  // $in $nin $exists $not, $and $or $nor, dotted paths. Anything else is
  // BadValue. The filter bytes are copied.
  static Outcome<Matcher> Compile(std::string_view filter);

  bool Matches(std::string_view doc) const;
  bool Empty() const { return root_.children.empty(); }

  // Bounds on _id implied by the top level, for range scans: lower/upper
  // values (inclusive flags); unset when unbounded.
  struct IdBounds {
    std::optional<Value> lower;
    bool lower_inclusive = true;
    std::optional<Value> upper;
    bool upper_inclusive = true;
    bool point = false;
    // Every condition of the filter is one of these bounds, and both ends
    // are values of one kind: a walk of the _id order from lower to upper
    // meets only matching documents (as mongod's index bounds are exact).
    bool exact = false;
  };
  IdBounds IdRange() const;

  // Equality fields a filter pins (top level and inside $and), used to seed
  // an upserted document.
  std::vector<std::pair<std::string, Value>> EqualityFields() const;

 private:
  enum class Op { kAnd, kOr, kNor, kNot, kEq, kNe, kGt, kGte, kLt, kLte, kIn, kNin, kExists };
  struct Node {
    Op op = Op::kAnd;
    std::string path;
    Value operand;
    std::vector<Value> list;
    std::vector<Node> children;
  };
  static Outcome<Node> CompileDoc(std::string_view filter, int depth);
  static Outcome<Node> CompileField(std::string_view path, const Value& v);
  static bool Eval(const Node& n, const Value& doc);
  static bool EvalLeaf(const Node& n, const std::vector<Value>& values);
  static void CollectEq(const Node& n, std::vector<std::pair<std::string, Value>>& out);

  std::shared_ptr<const std::string> filter_;
  Node root_;
};

// $eq semantics for one candidate value (without array expansion).
bool ValuesEqual(const Value& a, const Value& b);

}  // namespace ferrolt::devserver
