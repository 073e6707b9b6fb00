// WriteOp: one destination write derived from one change event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bson/raw.h"
#include "mongoid/doc_id.h"
#include "tolmen/document.h"

namespace ferrolt::encoding {

enum WriteOpType : int32_t {
  OpUpsert = 1,
  OpDelete = 2,
};

// "upsert", "delete"; any other value "unknown".
std::string_view String(WriteOpType type);

struct WriteOp {
  WriteOpType Type = OpUpsert;
  mongoid::DocID Key{};
  std::string Database{};
  std::string Collection{};
  bson::Raw BSON{};  // the whole new body for an upsert; empty for a delete

  // The same key, namespace and body as a destination document; the type
  // is dropped.
  tolmen::Document Document() const&;
  tolmen::Document Document() &&;
};

}  // namespace ferrolt::encoding
