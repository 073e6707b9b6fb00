// Transformer: version "v1" of the encoding contract between what is read
// from the source and what is written to the destination. The bodies travel
// unchanged into a collection of the same name in the destination database;
// the work is deriving each document's key from its _id, refusing bodies
// that are not well-formed BSON, and turning change events into upserts and
// deletes.
//
// Every error wraps mongodb::ErrTransformFailed, which tells the engine to
// dead-letter the one document or event and go on.
//
// Thread-safety: immutable; every operation may be called from any number
// of threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "encoding/write_op.h"
#include "mongodb/change_event.h"
#include "mongodb/document.h"
#include "mongoid/doc_id.h"
#include "tolmen/document.h"

namespace ferrolt::encoding {

class Transformer {
 public:
  explicit Transformer(std::string database) : database_(std::move(database)) {}

  // Always "v1"; a run recorded under another version is not resumed.
  std::string_view ContractVersion() const { return "v1"; }

  // (destination database, destination collection) of a source collection:
  // the configured database and the same name.
  std::pair<std::string, std::string> DestinationLocator(std::string_view collection) const;

  // The destination document of a source document: its key, the configured
  // database, the same collection and the very same bytes.
  base::Result<tolmen::Document> Transform(mongodb::Document doc) const;

  // An upsert of the full document for insert, update and replace events;
  // a delete for delete events and for events without a full document (an
  // update whose looked-up document was already gone). The key comes from
  // the document key, never from the full document.
  base::Result<WriteOp> TransformEvent(mongodb::ChangeEvent event) const;

 private:
  std::string database_;
};

// The constructor the composition root calls with the destination database.
Transformer New(std::string database);

// The canonical key of a document: {_id: <its first top-level _id, type and
// bytes unchanged>}, whatever the value's type.
base::Result<mongoid::DocID> extractKey(std::span<const uint8_t> doc);

}  // namespace ferrolt::encoding
