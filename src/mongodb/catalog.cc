/*
 * Interprets hello replies, names and index definitions without contacting a server. The functions
 * that take raw BSON bytes validate them before iterating, but differ on malformed input:
 * clusterIDFromHello and toCreateIndexDefinition return an error, while IsDefaultIDIndex answers
 * false.
 */
#include "mongodb/catalog.h"

#include <algorithm>
#include <limits>

#include "base/strings.h"
#include "bson/doc.h"
#include "bson/element.h"
#include "bson/validate.h"

namespace ferrolt::mongodb {

int32_t resolveCursorBatchSize(int64_t configured) {
  if (configured <= 0) return 1000;
  // Clamped before the cast, so 3000000000 gives 2147483647 instead of a wrapped value.
  return static_cast<int32_t>(std::min<int64_t>(configured, std::numeric_limits<int32_t>::max()));
}

base::Result<std::string> clusterIDFromHello(std::span<const uint8_t> reply) {
  if (auto st = bson::Validate(reply); !st)
    return base::Errorf("decode hello reply: {}", st.error());
  if (const auto set = bson::Find(reply, "setName"); set && BSON_ITER_HOLDS_UTF8(&*set)) {
    // An empty set name falls through to the router check below.
    if (!bson::Utf8(*set).empty()) return std::string(bson::Utf8(*set));
  }
  if (const auto msg = bson::Find(reply, "msg"); msg && BSON_ITER_HOLDS_UTF8(&*msg)) {
    if (bson::Utf8(*msg) == "isdbgrid") return std::string("sharded");
  }
  return std::string("standalone");
}

base::Status checkSourceDatabase(std::string_view database) {
  if (database == "admin" || database == "local" || database == "config") {
    return base::Errorf("source.database {} is an internal MongoDB database; refusing to migrate",
                        base::Quote(database));
  }
  return base::OkStatus();
}

std::vector<std::string> filterCollectionNames(std::vector<std::string> names) {
  // The dot is part of the prefix: "system.views" goes, "systems" stays.
  std::erase_if(names, [](const std::string& n) { return n.starts_with("system."); });
  return names;
}

base::Result<bson::Raw> toCreateIndexDefinition(std::span<const uint8_t> definition) {
  if (auto st = bson::Validate(definition); !st) return st.error();
  bson::Doc out;
  auto it = bson::Begin(definition);
  while (it && bson_iter_next(&*it)) {
    const std::string_view key = bson::Key(*it);
    // Only top-level keys are compared, so an indexed field named v survives inside key: {v: 2,
    // key: {v: 1}} becomes {key: {v: 1}}.
    if (std::ranges::find(droppedIndexKeys, key) != droppedIndexKeys.end()) continue;
    if (!bson_append_iter(out.get(), key.data(), static_cast<int>(key.size()), &*it)) {
      return base::Errorf("copy index element {}", base::Quote(key));
    }
  }
  return out.ToRaw();
}

// The type picks the accessor, so a string value such as "hashed" is false rather than converted.
bool isOne(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it) == 1;
    case BSON_TYPE_INT64:
      return bson_iter_int64(&it) == 1;
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&it) == 1.0;
    default:
      return false;
  }
}

bool IsDefaultIDIndex(std::span<const uint8_t> definition) {
  if (!bson::Validate(definition)) return false;
  auto it = bson::Begin(definition);
  while (it && bson_iter_next(&*it)) {
    const std::string_view key = bson::Key(*it);
    if (key == "key" && BSON_ITER_HOLDS_DOCUMENT(&*it)) {
      auto field = bson::Begin(bson::Embedded(*it));
      // The second bson_iter_next must fail, which rules out compound keys: {_id: 1} matches,
      // {_id: 1, a: 1} and {_id: -1} do not. A mismatch does not end the outer loop, since a later
      // name element can still match.
      if (field && bson_iter_next(&*field) && bson::Key(*field) == "_id" && isOne(*field) &&
          !bson_iter_next(&*field)) {
        return true;
      }
    } else if (key == "name" && BSON_ITER_HOLDS_UTF8(&*it) && bson::Utf8(*it) == "_id_") {
      return true;
    }
  }
  return false;
}

}  // namespace ferrolt::mongodb
