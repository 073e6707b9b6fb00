/*
 * Turns a dead-letter entry into one line of JSON and back. Writing appends text by hand in a
 * fixed key order, with binary fields as Base64 and times as RFC 3339. Reading parses the whole
 * line first, then takes each field through Fields, which checks types and lets absent fields keep
 * their zero value. The key names are spelled out separately on the two sides, so a renamed key
 * must change in both.
 */
#include "deadletter/entry.h"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"

namespace ferrolt::deadletter {
namespace {

using nlohmann::json;

// Empty bytes become null, which the reader treats as absent, so they come back empty.
void AppendBytes(std::string& out, const bson::Raw& bytes) {
  if (bytes.empty()) {
    out += "null";
    return;
  }
  out += '"';
  out += base::Base64Encode(bytes.bytes());  // the Base64 alphabet needs no escaping
  out += '"';
}

void AppendTime(std::string& out, const base::Time& t) {
  base::AppendJSONString(out, base::FormatRFC3339Nano(t));
}

// The event type is stored as its number, so renumbering the enum would change what lines already
// written mean.
void AppendEvent(std::string& out, const mongodb::ChangeEvent& e) {
  out += R"({"Type":)";
  out += fmt::format("{}", static_cast<int32_t>(e.Type));
  out += R"(,"Collection":)";
  base::AppendJSONString(out, e.Collection);
  out += R"(,"DocumentKey":)";
  AppendBytes(out, e.DocumentKey);
  out += R"(,"FullDoc":)";
  AppendBytes(out, e.FullDoc);
  out += R"(,"ResumeToken":)";
  AppendBytes(out, e.ResumeToken);
  out += R"(,"WallTime":)";
  AppendTime(out, e.WallTime);
  out += '}';
}

// Field readers: null keeps the zero value, a value of another JSON type fails.
class Fields {
 public:
  explicit Fields(const json& object) : object_(object) {}

  // On an absent or null field, out is left untouched, so callers pass in a field that already
  // holds its default.
  base::Status String(std::string_view key, std::string& out) const {
    const json* v = Find(key);
    if (v == nullptr) return base::OkStatus();
    if (!v->is_string()) return TypeError(key, "a string");
    out = v->get<std::string>();
    return base::OkStatus();
  }

  base::Status Bool(std::string_view key, bool& out) const {
    const json* v = Find(key);
    if (v == nullptr) return base::OkStatus();
    if (!v->is_boolean()) return TypeError(key, "a boolean");
    out = v->get<bool>();
    return base::OkStatus();
  }

  template <class Int>
  base::Status Integer(std::string_view key, Int& out) const {
    const json* v = Find(key);
    if (v == nullptr) return base::OkStatus();
    using Limits = std::numeric_limits<Int>;
    // Tested first because the parser stores non-negative numbers as unsigned, and
    // is_number_integer is true for those too. For an int32_t, 2147483648 is refused here, while
    // -1 takes the signed branch. A number with a fraction or exponent, even 1.0, is stored as
    // floating point and fails as not an integer.
    if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      // The limit is cast to the unsigned type so that large values are compared before any
      // narrowing.
      if (u > static_cast<uint64_t>(Limits::max())) return TypeError(key, "an integer in range");
      out = static_cast<Int>(u);
    } else if (v->is_number_integer()) {
      const auto i = v->get<int64_t>();
      if (i < static_cast<int64_t>(Limits::min()) || i > static_cast<int64_t>(Limits::max())) {
        return TypeError(key, "an integer in range");
      }
      out = static_cast<Int>(i);
    } else {
      return TypeError(key, "an integer");
    }
    return base::OkStatus();
  }

  base::Status Bytes(std::string_view key, bson::Raw& out) const {
    return Decoded(key, out, base::Base64Decode);
  }

  base::Status Time(std::string_view key, base::Time& out) const {
    return Decoded(key, out, base::ParseRFC3339);
  }

  // The nested object under key, or null when absent or null.
  base::Result<const json*> Object(std::string_view key) const {
    const json* v = Find(key);
    if (v == nullptr) return nullptr;
    // The pointer handed back points into the parsed object and is valid only as long as that
    // object.
    if (!v->is_object()) return TypeError(key, "an object");
    return v;
  }

 private:
  // A string field decoded by parse; "" leaves the zero value.
  template <class T, class Parse>
  base::Status Decoded(std::string_view key, T& out, Parse parse) const {
    std::string text;
    // Reuses the string reader for the type check, so a number where Base64 or a time is expected
    // fails before any decoding. An absent field and an empty string both end at the next line.
    if (auto s = String(key, text); !s) return s;
    if (text.empty()) return base::OkStatus();
    auto value = parse(text);
    if (!value) return base::Errorf("field {}: {}", key, value.error());
    // The parser's result type may differ from the field's, so the field's type is constructed
    // from it explicitly.
    out = T(std::move(*value));
    return base::OkStatus();
  }

  // Treats an explicit null like a missing key, which is what gives all readers their null rule.
  const json* Find(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  static base::Error TypeError(std::string_view key, std::string_view want) {
    return base::Errorf("field {} is not {}", key, want);
  }

  // A reference, not a copy: the parsed JSON must outlive this reader.
  const json& object_;
};

base::Result<mongodb::ChangeEvent> ParseEvent(const json& object) {
  const Fields f(object);
  mongodb::ChangeEvent e;
  // Read into a plain integer first because Integer takes its range from numeric_limits, which has
  // no useful limits for an enum.
  int32_t type = 0;
  // From here s carries the first failure: each later read runs only while s is good, so the
  // earliest bad field is the one reported.
  base::Status s = f.Integer("Type", type);
  if (s) e.Type = static_cast<mongodb::ChangeEventType>(type);
  if (s) s = f.String("Collection", e.Collection);
  if (s) s = f.Bytes("DocumentKey", e.DocumentKey);
  if (s) s = f.Bytes("FullDoc", e.FullDoc);
  if (s) s = f.Bytes("ResumeToken", e.ResumeToken);
  if (s) s = f.Time("WallTime", e.WallTime);
  if (!s) return base::Errorf("Event: {}", s.error());
  return e;
}

}  // namespace

// Adds to out without clearing it, so several entries can be collected in one buffer. Line breaks
// inside strings are escaped, which keeps an entry on a single line ended by the final newline.
void AppendJSONLine(std::string& out, const Entry& entry) {
  out += R"({"ID":)";
  base::AppendJSONString(out, entry.ID);
  out += R"(,"RunID":)";
  base::AppendJSONString(out, entry.RunID);
  out += R"(,"Phase":)";
  out += fmt::format("{}", static_cast<int32_t>(entry.Phase));
  out += R"(,"Collection":)";
  base::AppendJSONString(out, entry.Collection);
  out += R"(,"Key":)";
  base::AppendJSONString(out, entry.Key);
  out += R"(,"BSON":)";
  AppendBytes(out, entry.BSON);
  out += R"(,"Event":)";
  // An entry without an event still writes the key, with null, and is read back with Event unset.
  if (entry.Event) {
    AppendEvent(out, *entry.Event);
  } else {
    out += "null";
  }
  out += R"(,"Error":)";
  base::AppendJSONString(out, entry.Error);
  out += R"(,"Attempts":)";
  out += fmt::format("{}", entry.Attempts);
  out += R"(,"FailedAt":)";
  AppendTime(out, entry.FailedAt);
  out += R"(,"Resolved":)";
  out += entry.Resolved ? "true" : "false";
  out += "}\n";
}

// A trailing newline in the input does no harm, since JSON allows white space after the value.
base::Result<Entry> ParseJSONLine(std::string_view line) {
  json object;
  // The parser reports malformed text by throwing; catching it here lets callers deal with a
  // Result alone.
  try {
    object = json::parse(line);
  } catch (const std::exception& e) {
    return base::Errorf("decode dlq entry: {}", e.what());
  }
  // An array or a bare number is valid JSON but has no fields to read, so it is refused before
  // Fields is built.
  if (!object.is_object()) return base::Error("decode dlq entry: not a JSON object");

  const Fields f(object);
  Entry entry;
  int32_t phase = 0;
  base::Status s = f.String("ID", entry.ID);
  if (s) s = f.String("RunID", entry.RunID);
  if (s) s = f.Integer("Phase", phase);
  if (s) entry.Phase = static_cast<checkpoint::Phase>(phase);
  if (s) s = f.String("Collection", entry.Collection);
  if (s) s = f.String("Key", entry.Key);
  if (s) s = f.Bytes("BSON", entry.BSON);
  if (s) {
    // Three outcomes: an error when the value is not an object, a null pointer when there is no
    // event, and otherwise an object for ParseEvent.
    auto event = f.Object("Event");
    if (!event) {
      s = event.error();
    } else if (*event != nullptr) {
      auto parsed = ParseEvent(**event);
      if (parsed) {
        entry.Event = std::move(*parsed);
      } else {
        s = parsed.error();
      }
    }
  }
  if (s) s = f.String("Error", entry.Error);
  if (s) s = f.Integer("Attempts", entry.Attempts);
  if (s) s = f.Time("FailedAt", entry.FailedAt);
  if (s) s = f.Bool("Resolved", entry.Resolved);
  // Each level adds its own prefix, so a text value for the event's type reads "decode dlq entry:
  // Event: field Type is not an integer".
  if (!s) return base::Errorf("decode dlq entry: {}", s.error());
  return entry;
}

}  // namespace ferrolt::deadletter
