#include "mongodb/decode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "bson/element.h"
#include "bson/validate.h"
#include "mongo/error.h"
#include "mongodb/errors.h"
#include "mongoid/bson_value.h"

namespace ferrolt::mongodb {
namespace {

base::Error FieldTypeError(std::string_view field, const bson_iter_t& it, std::string_view want) {
  return base::Errorf("decode change event: {} is {}, not {}", field,
                      mongoid::TypeName(bson_iter_type(&it)), want);
}

// A text field that may be absent or null (both read as empty).
base::Status ReadText(std::span<const uint8_t> doc, std::string_view field, std::string& out) {
  const auto it = bson::Find(doc, field);
  if (!it || BSON_ITER_HOLDS_NULL(&*it)) return base::OkStatus();
  if (!BSON_ITER_HOLDS_UTF8(&*it)) return FieldTypeError(field, *it, "a string");
  out = std::string(bson::Utf8(*it));
  return base::OkStatus();
}

// A document field copied out, left empty when absent or null.
base::Status ReadDocument(std::span<const uint8_t> doc, std::string_view field, bson::Raw& out) {
  const auto it = bson::Find(doc, field);
  if (!it || BSON_ITER_HOLDS_NULL(&*it)) return base::OkStatus();
  if (!BSON_ITER_HOLDS_DOCUMENT(&*it)) return FieldTypeError(field, *it, "a document");
  out = bson::Raw::Copy(bson::Embedded(*it));
  return base::OkStatus();
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

ChangeEventType TypeOf(std::string_view op) {
  if (op == "insert") return EventInsert;
  if (op == "update") return EventUpdate;
  if (op == "replace") return EventReplace;
  if (op == "delete") return EventDelete;
  if (op == "invalidate") return EventInvalidate;
  if (op == "drop") return EventDrop;
  if (op == "rename") return EventRename;
  return EventUnknown;
}

}  // namespace

base::Result<mongoid::MongoID> decodeID(std::span<const uint8_t> raw) {
  if (auto st = bson::Validate(raw); !st) {
    return base::Errorf("{}: {}", ErrTransformFailed, st.error().Text());
  }
  const auto it = bson::Find(raw, "_id");
  if (!it) return base::Errorf("{}: _id missing", ErrTransformFailed);
  switch (bson_iter_type(&*it)) {
    case BSON_TYPE_UTF8:
    case BSON_TYPE_OID:
    case BSON_TYPE_INT32:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT64:
    case BSON_TYPE_BINARY:
      return *mongoid::FromElement(*it);
    default:
      return base::Errorf("{}: _id type {}", ErrUnsupportedType,
                          mongoid::TypeName(bson_iter_type(&*it)));
  }
}

base::Result<ChangeEvent> decodeChangeEvent(std::span<const uint8_t> raw) {
  if (auto st = bson::Validate(raw); !st) {
    return base::Errorf("decode change event: {}", st.error().Text());
  }
  std::string op;
  if (auto st = ReadText(raw, "operationType", op); !st) return st.error();

  ChangeEvent ev;
  if (const auto ns = bson::Find(raw, "ns"); ns && !BSON_ITER_HOLDS_NULL(&*ns)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&*ns)) return FieldTypeError("ns", *ns, "a document");
    std::string db;
    if (auto st = ReadText(bson::Embedded(*ns), "db", db); !st) return st.error();
    if (auto st = ReadText(bson::Embedded(*ns), "coll", ev.Collection); !st) return st.error();
  }
  if (const auto wall = bson::Find(raw, "wallTime"); wall && !BSON_ITER_HOLDS_NULL(&*wall)) {
    if (!BSON_ITER_HOLDS_DATE_TIME(&*wall)) return FieldTypeError("wallTime", *wall, "a date");
    ev.WallTime = base::Time::UnixMilli(bson_iter_date_time(&*wall));
  }
  if (const auto at = bson::Find(raw, "clusterTime"); at && BSON_ITER_HOLDS_TIMESTAMP(&*at)) {
    uint32_t t = 0;
    uint32_t i = 0;
    bson_iter_timestamp(&*at, &t, &i);
    ev.ClusterTime = (uint64_t{t} << 32) | i;
  }
  // Both are decoded (and so checked) for every event, but only kept for
  // the types that use them.
  bson::Raw key;
  bson::Raw full;
  if (auto st = ReadDocument(raw, "documentKey", key); !st) return st.error();
  if (auto st = ReadDocument(raw, "fullDocument", full); !st) return st.error();

  if (const auto to = bson::Find(raw, "to"); to && BSON_ITER_HOLDS_DOCUMENT(&*to)) {
    if (auto st = ReadText(bson::Embedded(*to), "db", ev.ToDatabase); !st) return st.error();
    if (auto st = ReadText(bson::Embedded(*to), "coll", ev.ToCollection); !st) return st.error();
  }
  ev.Type = TypeOf(op);
  if (ev.Type >= EventInsert && ev.Type <= EventDelete) {
    ev.DocumentKey = std::move(key);
    ev.FullDoc = std::move(full);
  }
  return ev;
}

bool isOplogWindowLost(const base::Error& err) {
  // What a server answers when the position is gone: on opening or resuming
  // there, ChangeStreamHistoryLost (286), or from older servers
  // ChangeStreamFatalError (280, resume token not found); on the getMore of
  // a stream that was open when its position rolled off, CappedPositionLost
  // (136). The codes and their names come with the reply; the text is the
  // server's message only ("Resume of change stream was not possible, ...").
  static constexpr std::array<std::pair<int32_t, std::string_view>, 3> kLost = {{
      {286, "ChangeStreamHistoryLost"},
      {280, "ChangeStreamFatalError"},
      {136, "CappedPositionLost"},
  }};
  const std::string text = asciiLower(err.Text());
  if (text.find("changestreamhistorylost") != std::string::npos ||
      text.find("resume of change stream was not possible") != std::string::npos) {
    return true;
  }
  if (!mongo::IsServerError(err)) return false;
  const mongo::ErrorInfo* info = mongo::InfoOf(err);
  return std::ranges::any_of(kLost, [&](const auto& lost) {
    return static_cast<int32_t>(info->code) == lost.first || info->code_name == lost.second;
  });
}

}  // namespace ferrolt::mongodb
