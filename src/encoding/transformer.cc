/*
 * Turns source documents and change events into destination writes without altering their bodies.
 * Both Transform and TransformEvent take their argument by value, validate the BSON, have
 * extractKey lift the _id out of it, and only then move the bytes into the result. Failures come
 * back as errors carrying the transform-failed prefix, so one bad item yields no partial write.
 */
#include "encoding/transformer.h"

#include "bson/element.h"
#include "bson/validate.h"
#include "mongodb/errors.h"

namespace ferrolt::encoding {

Transformer New(std::string database) { return Transformer(std::move(database)); }

base::Result<mongoid::DocID> extractKey(std::span<const uint8_t> doc) {
  const auto id = bson::Find(doc, "_id");
  if (!id) return base::Errorf("{}: document missing _id field", mongodb::ErrTransformFailed);
  // Copying the element cannot fail: it already sits in a valid document
  // that is at least as large as the key.
  return mongoid::DocID::FromElement(*id);
}

std::pair<std::string, std::string> Transformer::DestinationLocator(
    std::string_view collection) const {
  return {database_, std::string(collection)};
}

base::Result<tolmen::Document> Transformer::Transform(mongodb::Document doc) const {
  if (auto st = bson::Validate(doc.BSON.bytes()); !st) {
    return base::Errorf("{}: {}", mongodb::ErrTransformFailed, st.error());
  }
  // Must come after validation, which extractKey relies on, and before the return, which moves
  // doc.BSON away.
  auto key = extractKey(doc.BSON.bytes());
  if (!key) return key.error();
  return tolmen::Document{std::move(*key), database_, std::move(doc.Collection),
                          std::move(doc.BSON)};
}

base::Result<WriteOp> Transformer::TransformEvent(mongodb::ChangeEvent event) const {
  if (auto st = bson::Validate(event.DocumentKey.bytes()); !st) {
    return base::Errorf("{}: documentKey: {}", mongodb::ErrTransformFailed, st.error());
  }
  auto key = extractKey(event.DocumentKey.bytes());
  if (!key) return key.error();
  // Settled before any body check, because a delete carries no body: a delete event that does hold
  // a full document has it ignored, unvalidated.
  if (event.Type == mongodb::EventDelete || !event.HasFullDoc()) {
    return WriteOp{OpDelete, std::move(*key), database_, std::move(event.Collection), {}};
  }
  if (auto st = bson::Validate(event.FullDoc.bytes()); !st) {
    return base::Errorf("{}: fullDocument: {}", mongodb::ErrTransformFailed, st.error());
  }
  return WriteOp{OpUpsert, std::move(*key), database_, std::move(event.Collection),
                 std::move(event.FullDoc)};
}

}  // namespace ferrolt::encoding
