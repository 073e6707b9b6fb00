// What range reads and partition planning hand to the snapshot phase.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bson/raw.h"
#include "mongoid/mongo_id.h"

namespace ferrolt::mongodb {

// One source document: its collection and its bytes exactly as the server
// sent them.
struct Document {
  std::string Collection{};
  bson::Raw BSON{};
};

// One element of a range-read queue: a document, or the error that ends the
// read (nothing follows it and the queue is then closed). Exactly one is set.
struct SourceItem {
  std::optional<Document> Doc{};
  std::optional<base::Error> Err{};

  static SourceItem Of(Document doc) { return SourceItem{std::move(doc), std::nullopt}; }
  static SourceItem Failure(base::Error err) { return SourceItem{std::nullopt, std::move(err)}; }
};

// The _id layout of one collection, for cutting it into ranges.
struct PartitionPlan {
  mongoid::MongoID Min{};  // smallest _id
  mongoid::MongoID Max{};  // largest _id
  // Interior split points, strictly increasing, each above Min and never
  // equal to Max; at most (requested partitions - 1).
  std::vector<mongoid::MongoID> Boundaries{};
  // The collection held no document; the other fields are then empty.
  bool Empty = false;
};

}  // namespace ferrolt::mongodb
