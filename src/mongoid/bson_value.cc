/*
 * Carries _id values across the BSON boundary: FromElement lifts an element into a MongoID that
 * owns its data, and Append writes one back under the same BSON type. The two mirror each other
 * kind by kind, so a value that is read and written again keeps its integer width or binary
 * subtype. The one gap is the empty MongoID, which goes out as null, while a null read back gives
 * nullopt. TypeName stands apart and supplies wording for messages.
 */
#include "mongoid/bson_value.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "bson/element.h"

namespace ferrolt::mongoid {

// Strings and bytes are copied, so the result outlives the document the iterator points into. No
// number is widened: a 32-bit 5 yields int32_t and a 64-bit 5 yields int64_t, which MongoID::Equal
// treats as different.
std::optional<MongoID> FromElement(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_OID: {
      ObjectID oid;
      std::memcpy(oid.bytes.data(), bson_iter_oid(&it)->bytes, oid.bytes.size());
      return MongoID{oid};
    }
    case BSON_TYPE_UTF8:
      return MongoID{std::string(bson::Utf8(it))};
    case BSON_TYPE_INT32:
      return MongoID{bson_iter_int32(&it)};
    case BSON_TYPE_INT64:
      return MongoID{bson_iter_int64(&it)};
    case BSON_TYPE_DOUBLE:
      return MongoID{bson_iter_double(&it)};
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype = BSON_SUBTYPE_BINARY;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(&it, &subtype, &len, &data);
      Binary bin;
      bin.subtype = static_cast<uint8_t>(subtype);
      // A zero-length binary keeps the empty vector and still carries its subtype.
      if (len > 0) bin.data.assign(data, data + len);
      return MongoID{std::move(bin)};
    }
    case BSON_TYPE_MINKEY:
      return MongoID::Min();
    case BSON_TYPE_MAXKEY:
      return MongoID::Max();
    default:
      return std::nullopt;
  }
}

// The visitor picks the libbson call from the kind that id holds, and the bool is libbson's own
// answer. klen goes with every call, so key need not end in a NUL.
bool Append(bson_t* doc, std::string_view key, const MongoID& id) {
  const char* k = key.data();
  const int klen = static_cast<int>(key.size());
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return bson_append_null(doc, k, klen);
        } else if constexpr (std::is_same_v<T, ObjectID>) {
          bson_oid_t oid;
          std::memcpy(oid.bytes, v.bytes.data(), v.bytes.size());
          return bson_append_oid(doc, k, klen, &oid);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return bson_append_utf8(doc, k, klen, v.data(), static_cast<int>(v.size()));
        } else if constexpr (std::is_same_v<T, int32_t>) {
          return bson_append_int32(doc, k, klen, v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return bson_append_int64(doc, k, klen, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return bson_append_double(doc, k, klen, v);
        } else if constexpr (std::is_same_v<T, Binary>) {
          return bson_append_binary(doc, k, klen, static_cast<bson_subtype_t>(v.subtype),
                                    v.data.data(), static_cast<uint32_t>(v.data.size()));
        } else if constexpr (std::is_same_v<T, MinKey>) {
          return bson_append_minkey(doc, k, klen);
        } else {
          // Reached by elimination, so a kind added to IDValue without a branch above stops the
          // build here instead of being written as MaxKey.
          static_assert(std::is_same_v<T, MaxKey>);
          return bson_append_maxkey(doc, k, klen);
        }
      },
      id.Value);
}

std::string_view TypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "std::string";
    case BSON_TYPE_DOCUMENT:
      return "bson::Document";
    case BSON_TYPE_ARRAY:
      return "bson::Array";
    case BSON_TYPE_BINARY:
      return "mongoid::Binary";
    case BSON_TYPE_UNDEFINED:
      return "bson::Undefined";
    case BSON_TYPE_OID:
      return "mongoid::ObjectID";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "bson::DateTime";
    case BSON_TYPE_NULL:
      return "std::nullptr_t";
    case BSON_TYPE_REGEX:
      return "bson::Regex";
    case BSON_TYPE_DBPOINTER:
      return "bson::DBPointer";
    case BSON_TYPE_CODE:
      return "bson::JavaScript";
    case BSON_TYPE_SYMBOL:
      return "bson::Symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "bson::CodeWithScope";
    case BSON_TYPE_INT32:
      return "int32_t";
    case BSON_TYPE_TIMESTAMP:
      return "bson::Timestamp";
    case BSON_TYPE_INT64:
      return "int64_t";
    case BSON_TYPE_DECIMAL128:
      return "bson::Decimal128";
    case BSON_TYPE_MAXKEY:
      return "mongoid::MaxKey";
    case BSON_TYPE_MINKEY:
      return "mongoid::MinKey";
    case BSON_TYPE_EOD:
      break;
  }
  // EOD and a type byte outside the enum both end up here.
  return "bson::Unknown";
}

}  // namespace ferrolt::mongoid
