// Update documents: replacements and the $set, $setOnInsert, $inc and $unset
// operators, applied to raw documents, with the change description a change
// stream reports for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/bson_view.h"
#include "devserver/matcher.h"
#include "devserver/server_error.h"

namespace ferrolt::devserver {

class Update {
 public:
  // A document whose first key starts with '$' is an operator update; any
  // other document is a replacement. Pipelines (arrays) are refused.
  static Outcome<Update> Parse(const Value& spec);

  bool IsReplacement() const { return replacement_; }

  struct Applied {
    std::string doc;
    bool changed = false;
    // {updatedFields, removedFields, truncatedArrays}; empty for replacements.
    std::string update_description;
  };
  // Applies to an existing document. The result keeps `_id` first and never
  // changes it (ImmutableField otherwise).
  Outcome<Applied> Apply(std::string_view existing) const;
  // Builds the document an upsert inserts when nothing matched: the filter's
  // equality fields, then the update (with $setOnInsert), `_id` first
  // (generated when neither gives one).
  Outcome<std::string> BuildUpsert(const Matcher& filter) const;

 private:
  struct Op {
    enum Kind { kSet, kSetOnInsert, kInc, kUnset } kind;
    std::string path;
    Value value;
  };
  Outcome<std::string> ApplyOps(std::string_view base, bool inserting,
                                std::string* description) const;

  bool replacement_ = false;
  std::shared_ptr<const std::string> spec_;
  std::vector<Op> ops_;
};

// Returns doc with `_id` as its first field (generating an ObjectId when it
// has none), as MongoDB stores inserted documents; unchanged when already so.
Outcome<std::string> WithIdFirst(std::string_view doc);

// Rejects `_id` values MongoDB refuses (arrays, regular expressions, undefined).
std::optional<ServerError> CheckIdValue(const Value& id);

}  // namespace ferrolt::devserver
