/*
 * Wraps a range bound as {v: value} for storage and unwraps it again, checking the bytes before
 * looking for v.
 */
#include "mongoid/marshal.h"

#include "bson/doc.h"
#include "bson/element.h"
#include "bson/validate.h"
#include "mongoid/bson_value.h"

namespace ferrolt::mongoid {

base::Result<bson::Raw> MarshalID(const MongoID& id) {
  bson::Doc doc;
  if (!Append(doc.get(), "v", id)) return base::Error("bson: value too large to encode");
  return doc.ToRaw();
}

base::Result<MongoID> UnmarshalID(std::span<const uint8_t> bytes) {
  if (auto st = bson::Validate(bytes); !st) return base::Errorf("unmarshal _id: {}", st.error());
  const auto v = bson::Find(bytes, "v");
  // MarshalID stores an empty MongoID as null, so it comes back as this error and not as an empty
  // bound.
  if (!v || BSON_ITER_HOLDS_NULL(&*v)) return base::Error("unmarshal _id: bound value missing");
  if (auto id = FromElement(*v)) return *id;
  return base::Errorf("unmarshal _id: unsupported bound type {}", TypeName(bson_iter_type(&*v)));
}

}  // namespace ferrolt::mongoid
