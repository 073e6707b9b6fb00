// The records the destination writer takes and gives back.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "bson/raw.h"
#include "mongoid/doc_id.h"

namespace ferrolt::tolmen {

// One document to write, as the transformer makes it.
struct Document {
  mongoid::DocID Key{};  // {_id: value}, the filter of every write by key
  std::string Database{};
  std::string Collection{};
  // The complete body, sent to the wire unchanged. Its _id holds the key's
  // value (both come from the same source document; the writer does not
  // compare them).
  bson::Raw BSON{};
};

// The outcome of one document of a bulk call.
struct WriteResult {
  mongoid::DocID Key{};              // always set, also on success
  std::optional<base::Error> Err{};  // set when the write failed
  bool Retryable = false;            // with Err: a later attempt may succeed
  // With Err: the whole command was refused (or never answered), not this
  // document; every document of the command carries the same error.
  bool CommandFailed = false;
  // Inserts only: the destination already held this _id; nothing was
  // written and Err stays empty.
  bool Duplicate = false;
};

}  // namespace ferrolt::tolmen
