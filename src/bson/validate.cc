#include "bson/validate.h"

#include <string_view>

#include "base/strings.h"

namespace ferrolt::bson {
namespace {

uint32_t LE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

base::Status CheckFraming(std::span<const uint8_t> bytes) {
  if (bytes.size() < 5) {
    return base::Errorf("invalid BSON: {} bytes is shorter than the smallest document",
                        bytes.size());
  }
  const auto declared = static_cast<int32_t>(LE32(bytes.data()));
  if (declared < 0 || static_cast<size_t>(declared) != bytes.size()) {
    return base::Errorf("invalid BSON: length prefix {} does not match the {} bytes given",
                        declared, bytes.size());
  }
  if (bytes.back() != 0) return base::Error("invalid BSON: document does not end with a zero byte");
  return base::OkStatus();
}

base::Error Corrupt(uint32_t offset) {
  return base::Errorf("invalid BSON: corrupt element at offset {}", offset);
}

// One level of a framed document, element by element, each nested level as
// it is met. The checks and the offsets that errors name are those of
// libbson's iterator (bson_iter_next), in its unsigned 32-bit arithmetic,
// so a document is refused exactly when walking it with that iterator at
// every level would be, except for the payload of an old-subtype binary
// (below); the walk itself is a tight loop of our own, since the iterator's
// generality costs several times as much on the copy path.
base::Status CheckNested(std::span<const uint8_t> bytes, int depth) {
  // Servers refuse documents nested beyond 200 levels; the bound keeps a
  // hostile input from exhausting the stack.
  if (depth > 200) return base::Error("invalid BSON: documents nested more than 200 deep");
  if (auto st = CheckFraming(bytes); !st) return st;
  const uint8_t* const data = bytes.data();
  const auto len = static_cast<uint32_t>(bytes.size());
  uint32_t next = 4;
  // The final zero ends the walk; every element must end before it.
  while (next != len - 1) {
    const uint32_t off = next;
    // The key ends at a zero at the latest at the final one, which framing
    // guarantees.
    uint32_t o = off + 1;
    while (data[o] != 0) ++o;
    const uint32_t key_end = o;
    ++o;
    std::span<const uint8_t> inner;  // a nested document to walk next
    switch (data[off]) {
      case 0x01:  // double
      case 0x09:  // date-time
      case 0x11:  // timestamp
      case 0x12:  // int64
        next = o + 8;
        break;
      case 0x02:    // string
      case 0x0D:    // code
      case 0x0E: {  // symbol
        if (o + 4 >= len) return Corrupt(o);
        const uint32_t l = LE32(data + o);
        if (l > len - (o + 4)) return Corrupt(o);
        next = o + 4 + l;
        if (l == 0 || next >= len) return Corrupt(o);
        if (data[o + 4 + l - 1] != 0) return Corrupt(o + 4 + l - 1);
        break;
      }
      case 0x05: {  // binary
        if (o >= len - 4) return Corrupt(o);
        const uint32_t l = LE32(data + o);
        if (l >= len - o - 4) return Corrupt(o);
        // The old binary subtype repeats the length inside its data; libbson
        // refuses a value whose two lengths disagree, but MongoDB stores and
        // serves it (insert checks walk structure, not payloads), so the
        // inner length is payload here and a copy carries it unchanged.
        next = o + 5 + l;
        break;
      }
      case 0x03:    // document
      case 0x04: {  // array
        if (o >= len - 4) return Corrupt(o);
        const uint32_t l = LE32(data + o);
        if (l > len || l > len - o) return Corrupt(o);
        next = o + l;
        inner = {data + o, l};
        break;
      }
      case 0x07:  // ObjectId
        next = o + 12;
        break;
      case 0x08:  // boolean
        if (o >= len || (data[o] != 0 && data[o] != 1)) return Corrupt(o);
        next = o + 1;
        break;
      case 0x0B: {  // regular expression: pattern and options, each up to a zero
        while (o < len && data[o] != 0) ++o;
        if (o >= len) return Corrupt(off);
        ++o;
        while (o < len && data[o] != 0) ++o;
        if (o >= len) return Corrupt(off);
        next = o + 1;
        break;
      }
      case 0x0C: {  // DBPointer
        if (o >= len - 4) return Corrupt(o);
        const uint32_t l = LE32(data + o);
        if (l == 0 || l > len - o - 4) return Corrupt(o);
        if (data[o + l + 3] != 0) return Corrupt(o + l + 3);
        next = o + 4 + l + 12;
        break;
      }
      case 0x0F: {  // code with scope
        if (len < 19 || o >= len - 14) return Corrupt(o);
        const uint32_t total = LE32(data + o);
        if (total < 14 || total >= len - o) return Corrupt(o);
        next = o + total;
        if (next >= len) return Corrupt(o);
        const uint32_t code = LE32(data + o + 4);
        if (code == 0 || code >= len - o - 8) return Corrupt(o);
        if (o + 8 + code + 4 >= next) return Corrupt(o + 4);
        const uint32_t scope = LE32(data + o + 8 + code);
        if (o + 8 + code + scope != next) return Corrupt(o + 8 + code);
        inner = {data + o + 8 + code, scope};
        break;
      }
      case 0x10:  // int32
        next = o + 4;
        break;
      case 0x13:  // decimal128
        next = o + 16;
        break;
      case 0x06:  // undefined
      case 0x0A:  // null
      case 0x7F:  // MaxKey
      case 0xFF:  // MinKey
        next = o;
        break;
      default:  // a zero before the end, or a type BSON does not have
        return Corrupt(o);
    }
    if (next >= len) return Corrupt(o);
    if (inner.data() == nullptr) continue;
    if (auto st = CheckNested(inner, depth + 1); !st) {
      const std::string_view key(reinterpret_cast<const char*>(data + off + 1), key_end - off - 1);
      return base::Errorf("{} (in element {})", st.error(), base::Quote(key));
    }
  }
  return base::OkStatus();
}

}  // namespace

base::Status Validate(std::span<const uint8_t> bytes) { return CheckNested(bytes, 0); }

}  // namespace ferrolt::bson
