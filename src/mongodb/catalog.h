// The pure parts of the reader's identity and catalogue operations.
#pragma once

#include <bson/bson.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bson/raw.h"

namespace ferrolt::mongodb {

// The configured batch size when positive, else 1000; kept within int32.
int32_t resolveCursorBatchSize(int64_t configured);

// The deployment's name from a hello reply: the replica-set name, "sharded"
// for a router, "standalone" otherwise.
base::Result<std::string> clusterIDFromHello(std::span<const uint8_t> reply);

// Refuses admin, local and config (exact, case-sensitive names).
base::Status checkSourceDatabase(std::string_view database);

// Drops system collections ("system." prefix), keeping the server's order.
std::vector<std::string> filterCollectionNames(std::vector<std::string> names);

// Top-level index-definition keys that must not reach createIndexes.
inline constexpr std::array<std::string_view, 2> droppedIndexKeys = {"v", "ns"};

// The definition without droppedIndexKeys, other elements in order.
base::Result<bson::Raw> toCreateIndexDefinition(std::span<const uint8_t> definition);

// True for the number 1 held as int32, int64 or double.
bool isOne(const bson_iter_t& it);

// True when the definition is the default _id index: a key of exactly
// {_id: 1}, or the name "_id_".
bool IsDefaultIDIndex(std::span<const uint8_t> definition);

}  // namespace ferrolt::mongodb
