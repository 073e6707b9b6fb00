/*
 * Gives write types their text names and converts a write into a destination document.
 */
#include "encoding/write_op.h"

#include <utility>

namespace ferrolt::encoding {

std::string_view String(WriteOpType type) {
  switch (type) {
    case OpUpsert:
      return "upsert";
    case OpDelete:
      return "delete";
  }
  return "unknown";
}

tolmen::Document WriteOp::Document() const& { return {Key, Database, Collection, BSON}; }

// Chosen for an rvalue; it moves the fields out instead of copying the body.
tolmen::Document WriteOp::Document() && {
  return {std::move(Key), std::move(Database), std::move(Collection), std::move(BSON)};
}

}  // namespace ferrolt::encoding
