// Projections, sort orders and the aggregation stages the dev server runs
// over documents ($match, $project, $sort, $skip, $limit, $sample, $count,
// a $group with $sum/$first/$last, enough for driver count helpers, and
// $unionWith and $replaceWith over field paths, $$ROOT and $literal).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/bson_view.h"
#include "devserver/matcher.h"
#include "devserver/server_error.h"

namespace ferrolt::devserver {

// Stored documents are immutable and shared between the collection, cursors
// and the oplog.
using DocPtr = std::shared_ptr<const std::string>;

class Projection {
 public:
  // Inclusion ({a:1}) or exclusion ({a:0}) of fields and dotted paths; `_id`
  // is kept unless excluded. Expressions and projection operators are BadValue.
  static Outcome<Projection> Compile(std::string_view spec);
  bool Empty() const { return root_.kids.empty() && !exclude_id_ && !inclusion_; }
  std::string Apply(std::string_view doc) const;

 private:
  struct Node {
    std::map<std::string, Node, std::less<>> kids;
  };
  void ApplyLevel(const Node& n, std::string_view doc, DocBuilder& out, bool top) const;
  bool inclusion_ = false;
  bool exclude_id_ = false;
  bool id_explicit_include_ = false;
  Node root_;
};

class SortOrder {
 public:
  // {field: 1 | -1, ...}; anything else is BadValue.
  static Outcome<SortOrder> Compile(std::string_view spec);
  bool Empty() const { return keys_.empty(); }
  // For an order on `_id` alone, whether it ascends; nullopt for any other.
  // Documents are stored in `_id` order, so such a sort walks the store as
  // mongod walks its `_id` index, without sorting.
  std::optional<bool> IdDirection() const;
  // Strict weak order of two documents.
  bool Less(std::string_view a, std::string_view b) const;

 private:
  std::optional<Value> KeyOf(std::string_view doc, const std::string& path, bool ascending) const;
  std::vector<std::pair<std::string, bool>> keys_;
};

// The size a $sample stage's specification asks for, or the stage's error.
Outcome<int64_t> SampleSize(const Value& stage);

// The documents of another collection of the same database, for
// $unionWith; empty where the pipeline runs over no database.
using CollectionScan = std::function<Outcome<std::vector<DocPtr>>(std::string_view collection)>;

// Runs the stages of an aggregation pipeline (without $changeStream) over docs.
Outcome<std::vector<DocPtr>> RunPipeline(std::vector<DocPtr> docs, std::string_view pipeline,
                                         std::mt19937_64& rng, const CollectionScan& scan = {});

// Names of the stages a pipeline holds, validating its shape (an array of
// one-field documents).
Outcome<std::vector<std::pair<std::string, Value>>> PipelineStages(std::string_view pipeline);

}  // namespace ferrolt::devserver
