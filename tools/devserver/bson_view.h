// Raw BSON for the dev server: a bounds-checked reader over document bytes,
// a small appending writer, MongoDB's comparison order and the shell-like
// value text MongoDB puts into duplicate-key messages.
//
// Documents are kept and passed on as the bytes the client sent; nothing here
// re-encodes a value it only reads. Thread-safety: all types are values or
// views; a view is valid while the bytes it points into live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolt::devserver {

namespace bsontype {
inline constexpr uint8_t kDouble = 0x01;
inline constexpr uint8_t kString = 0x02;
inline constexpr uint8_t kDocument = 0x03;
inline constexpr uint8_t kArray = 0x04;
inline constexpr uint8_t kBinary = 0x05;
inline constexpr uint8_t kUndefined = 0x06;
inline constexpr uint8_t kObjectId = 0x07;
inline constexpr uint8_t kBool = 0x08;
inline constexpr uint8_t kDateTime = 0x09;
inline constexpr uint8_t kNull = 0x0A;
inline constexpr uint8_t kRegex = 0x0B;
inline constexpr uint8_t kDBPointer = 0x0C;
inline constexpr uint8_t kCode = 0x0D;
inline constexpr uint8_t kSymbol = 0x0E;
inline constexpr uint8_t kCodeWScope = 0x0F;
inline constexpr uint8_t kInt32 = 0x10;
inline constexpr uint8_t kTimestamp = 0x11;
inline constexpr uint8_t kInt64 = 0x12;
inline constexpr uint8_t kDecimal128 = 0x13;
inline constexpr uint8_t kMinKey = 0xFF;
inline constexpr uint8_t kMaxKey = 0x7F;
}  // namespace bsontype

// The largest document MongoDB stores, and how deep documents may nest.
inline constexpr size_t kMaxBsonObjectSize = 16 * 1024 * 1024;
inline constexpr int kMaxNestingDepth = 180;

// One BSON value: its type byte and its raw value bytes (for a string the
// int32 length, the text and the terminating zero; for a document all of it).
struct Value {
  uint8_t type = bsontype::kNull;
  std::string_view data;

  bool IsNumber() const;
  bool IsDocument() const { return type == bsontype::kDocument; }
  bool IsArray() const { return type == bsontype::kArray; }
  // Numeric value as a double (0 for non-numbers).
  double AsDouble() const;
  // Integral value when the number is an exact 64-bit integer.
  std::optional<int64_t> AsExactInt64() const;
  bool AsBool() const;
  std::string_view AsString() const;  // string, symbol, code: the text without its zero
  std::string_view AsDocument() const { return data; }
  int64_t AsInt64Raw() const;  // datetime, int64, timestamp bytes
  int32_t AsInt32() const;
  // Truthiness as MongoDB judges projection and option values.
  bool Truthy() const;

  // Raw bytes of the element (type, empty key, value) for map keys.
  std::string Encode() const;
  static Value Decode(std::string_view encoded);
};

struct Element {
  std::string_view key;
  Value value;
};

// Iterates the elements of one document. Stops (with ok() false) at the
// first structural fault instead of reading past the bytes.
class DocIter {
 public:
  explicit DocIter(std::string_view doc);
  // The next element, or nullopt at the end or on a fault.
  std::optional<Element> Next();
  bool ok() const { return ok_; }

 private:
  std::string_view doc_;
  size_t pos_ = 4;
  bool ok_ = true;
  bool done_ = false;
};

// Size of the value of the given type at the start of bytes, or nullopt when
// the bytes cannot hold it.
std::optional<size_t> ValueSize(uint8_t type, std::string_view bytes);

// Checks that doc is exactly one well-formed document, recursively, with
// valid element types, lengths and terminators. Text is not UTF-8 checked:
// MongoDB stores what it is given.
bool ValidateDocument(std::string_view doc, int depth = 0);
// The declared length of the document at the start of bytes (0 if < 4 bytes).
uint32_t DeclaredLength(std::string_view bytes);

// Top-level lookups.
std::optional<Value> Lookup(std::string_view doc, std::string_view key);
// Values at a dotted path with MongoDB's array traversal: a component
// applied to an array looks into each document element (and a numeric one
// also indexes the array). Arrays at the end of the path are collected whole.
void CollectPath(Value root, std::string_view path, std::vector<Value>& out);
// Value at a dotted path without array expansion (numeric components index arrays).
std::optional<Value> LookupPath(std::string_view doc, std::string_view path);

// MongoDB's canonical type order rank (numbers share one rank).
int CanonicalRank(uint8_t type);
// Total order of BSON values as MongoDB sorts them; <0, 0, >0.
int CompareValues(const Value& a, const Value& b);
// Element-wise document comparison (also used for arrays).
int CompareDocuments(std::string_view a, std::string_view b);
bool DocumentsEqual(std::string_view a, std::string_view b);

// Builds documents by appending. Keys passed while an array is open are
// replaced by the running index.
class DocBuilder {
 public:
  DocBuilder();
  // Builds into a recycled buffer (keeping its capacity) after `prefix`
  // reserved bytes; Finish() then returns prefix and document together.
  DocBuilder(std::string buffer, size_t prefix);
  void AppendDouble(std::string_view key, double v);
  void AppendString(std::string_view key, std::string_view v);
  void AppendInt32(std::string_view key, int32_t v);
  void AppendInt64(std::string_view key, int64_t v);
  // int32 when it fits, else int64: what MongoDB sends for counts.
  void AppendCount(std::string_view key, int64_t v);
  void AppendBool(std::string_view key, bool v);
  void AppendNull(std::string_view key);
  void AppendDateTime(std::string_view key, int64_t millis);
  void AppendTimestamp(std::string_view key, uint32_t t, uint32_t i);
  void AppendObjectId(std::string_view key, std::string_view twelve_bytes);
  void AppendBinary(std::string_view key, uint8_t subtype, std::string_view bytes);
  void AppendDocument(std::string_view key, std::string_view doc);
  void AppendArray(std::string_view key, std::string_view doc);
  void AppendValue(std::string_view key, const Value& v);
  void BeginDocument(std::string_view key);
  void BeginArray(std::string_view key);
  void End();
  // Appends an element whose value bytes the caller writes afterwards into
  // Raw(); used to splice large batches without copying twice.
  std::string& Raw() { return buf_; }
  size_t Size() const { return buf_.size(); }
  // Closes every open level and returns the bytes.
  std::string Finish();

 private:
  void Key(uint8_t type, std::string_view key);
  void Begin(uint8_t type, std::string_view key, bool array);
  struct Level {
    size_t start;
    bool array;
    uint32_t index;
  };
  std::string buf_;
  std::vector<Level> levels_;
};

// A one-element document {key: value}.
std::string SingleElementDoc(std::string_view key, const Value& v);

// Values as MongoDB prints them in error messages: `{ _id: 1 }`,
// `"text"`, `ObjectId('…')`.
std::string ShellText(const Value& v);
std::string ShellDocText(std::string_view doc);

// Relaxed Extended JSON of a document, for test output and log lines.
std::string ToJson(std::string_view doc);
// Parses Extended JSON into BSON bytes; nullopt on a parse error.
std::optional<std::string> FromJson(std::string_view json);

// A new ObjectId from the process-wide counter.
std::string NewObjectIdBytes();

}  // namespace ferrolt::devserver
