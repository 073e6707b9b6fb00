/*
 * Turns the raw bytes of a client message into a Request and puts the wire framing around a reply
 * document. ParseRequest picks the legacy or the sectioned layout by the opcode that ParseHeader
 * read, and each embedded document passes through TakeDocument before a view of it is kept.
 * Failures leave as a WireFault, built by Fatal when the connection should close or by Reject when
 * an error reply is enough. Replies are either built whole from a document or framed over bytes
 * reserved ahead of it, and both routes must produce the same layout.
 */
#include "devserver/wire.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "devserver/bson_view.h"

namespace ferrolt::devserver {
namespace {

// MongoDB accepts command bodies a little over the document limit so that a
// maximum-size document still fits with its command around it.
constexpr size_t kCommandAllowance = 16 * 1024;

// Copies the bytes because p may have any alignment inside a message. Nothing is swapped, so the
// host must be little-endian like the wire format.
int32_t ReadI32(const char* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void PutI32(std::string& out, int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void PutI64(std::string& out, int64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

std::unexpected<WireFault> Fatal(std::string message) {
  return std::unexpected(
      WireFault{ServerError{code::kProtocolError, std::move(message), {}, {}}, true});
}
// Leaves close false: the message boundaries are still known, so the client can receive this error
// and send its next command.
std::unexpected<WireFault> Reject(int32_t c, std::string message) {
  return std::unexpected(WireFault{ServerError{c, std::move(message), {}, {}}, false});
}

// A document at the start of bytes, checked; its size on success.
std::expected<size_t, WireFault> TakeDocument(std::string_view bytes, std::string_view what,
                                              size_t max_size) {
  uint32_t len = DeclaredLength(bytes);
  // Five bytes is the smallest BSON document: a four-byte length and the closing zero. Bytes
  // beyond len are allowed, since callers advance by the returned size.
  if (bytes.size() < 5 || len < 5 || len > bytes.size()) {
    return Fatal(fmt::format("{} overruns the message", what));
  }
  // Tested before validation, so an oversized document is refused without being walked.
  if (len > max_size) {
    return Reject(code::kBSONObjectTooLarge,
                  fmt::format("{} is {} bytes, larger than the limit of {}", what, len, max_size));
  }
  if (!ValidateDocument(bytes.substr(0, len))) {
    return Reject(code::kInvalidBSON, fmt::format("{} is not valid BSON", what));
  }
  return len;
}

}  // namespace

MsgHeader ParseHeader(const char bytes[16]) {
  return MsgHeader{ReadI32(bytes), ReadI32(bytes + 4), ReadI32(bytes + 8), ReadI32(bytes + 12)};
}

std::expected<Request, WireFault> ParseRequest(const MsgHeader& header, std::string_view payload,
                                               size_t max_document_size) {
  // With the default limit this is 16777216 + 16384 = 16793600 bytes.
  const size_t max_size = max_document_size + kCommandAllowance;
  Request req;
  req.header = header;
  if (header.op_code == kOpQuery) {
    req.legacy = true;
    if (payload.size() < 4) return Fatal("OP_QUERY too short");
    std::string_view rest = payload.substr(4);
    size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return Fatal("OP_QUERY collection name unterminated");
    std::string_view ns = rest.substr(0, nul);
    rest = rest.substr(nul + 1);
    if (rest.size() < 8) return Fatal("OP_QUERY too short");
    rest = rest.substr(8);  // numberToSkip, numberToReturn
    // Whatever follows the query document in the payload is ignored.
    auto len = TakeDocument(rest, "OP_QUERY query", max_size);
    if (!len) return std::unexpected(len.error());
    std::string_view query = rest.substr(0, *len);
    // Drivers may wrap the command as {$query: {...}, $readPreference: ...}.
    if (auto inner = Lookup(query, "$query"); inner && inner->IsDocument()) query = inner->data;
    if (!ns.ends_with(".$cmd")) {
      return Reject(code::kUnsupportedOpQueryCommand,
                    "OP_QUERY is no longer supported. The client driver may require an upgrade.");
    }
    // Drops the five characters of ".$cmd": "admin.$cmd" has ten, which leaves "admin".
    req.db = std::string(ns.substr(0, ns.size() - 5));
    req.body = query;
    return req;
  }
  if (header.op_code != kOpMsg) {
    return Fatal(fmt::format("unsupported opcode {}", header.op_code));
  }
  if (payload.size() < 5) return Fatal("OP_MSG too short");
  uint32_t flags;
  std::memcpy(&flags, payload.data(), 4);
  // The low 16 bits are flags a receiver must understand, the high 16 are optional. So 0x4 is
  // refused here, while 0x10000 (kExhaustAllowed) passes and has no effect.
  if ((flags & 0xffffu & ~(kChecksumPresent | kMoreToCome)) != 0) {
    return Fatal(fmt::format("OP_MSG has unknown required flag bits {:#x}", flags & 0xffffu));
  }
  req.more_to_come = (flags & kMoreToCome) != 0;
  std::string_view sections = payload.substr(4);
  // The checksum is cut off without being verified. It has to go before the loop, which would
  // otherwise read its bytes as another section.
  if ((flags & kChecksumPresent) != 0) {
    if (sections.size() < 4) return Fatal("OP_MSG checksum missing");
    sections.remove_suffix(4);
  }
  std::optional<std::string_view> body;
  // Sections may come in any order, so the body can follow the sequences; checks that need both
  // wait until the loop has ended.
  while (!sections.empty()) {
    auto kind = static_cast<uint8_t>(sections[0]);
    sections.remove_prefix(1);
    if (kind == 0) {
      if (body) return Fatal("OP_MSG has more than one body section");
      auto len = TakeDocument(sections, "OP_MSG body", max_size);
      if (!len) return std::unexpected(len.error());
      body = sections.substr(0, *len);
      sections.remove_prefix(*len);
    } else if (kind == 1) {
      if (sections.size() < 4) return Fatal("OP_MSG document sequence truncated");
      int32_t size = ReadI32(sections.data());
      // The size counts its own four bytes but not the kind byte, and an empty identifier still
      // needs its zero, hence the minimum of 5. That test also catches negative sizes before the
      // cast to size_t.
      if (size < 5 || static_cast<size_t>(size) > sections.size()) {
        return Fatal("OP_MSG document sequence overruns the message");
      }
      std::string_view seq = sections.substr(4, static_cast<size_t>(size) - 4);
      sections.remove_prefix(static_cast<size_t>(size));
      size_t nul = seq.find('\0');
      if (nul == std::string_view::npos) return Fatal("OP_MSG sequence identifier unterminated");
      DocumentSequence s{seq.substr(0, nul), {}};
      seq.remove_prefix(nul + 1);
      // Each document is bounded by seq, so it cannot run on into the next section. A sequence
      // without documents is accepted and keeps an empty list.
      while (!seq.empty()) {
        auto len = TakeDocument(seq, fmt::format("document in sequence {}", s.id), max_size);
        if (!len) return std::unexpected(len.error());
        s.docs.push_back(seq.substr(0, *len));
        seq.remove_prefix(*len);
      }
      // Identifiers must be unique because MergedBody turns each into a field name.
      for (const DocumentSequence& other : req.sequences) {
        if (other.id == s.id) {
          return Reject(code::kBadValue, fmt::format("duplicate document sequence {}", s.id));
        }
      }
      req.sequences.push_back(std::move(s));
    } else {
      return Fatal(fmt::format("OP_MSG has unknown section kind {}", kind));
    }
  }
  if (!body) return Fatal("OP_MSG has no body section");
  for (const DocumentSequence& s : req.sequences) {
    if (Lookup(*body, s.id)) {
      return Reject(code::kBadValue,
                    fmt::format("duplicate field {} in the body and a document sequence", s.id));
    }
  }
  req.body = *body;
  auto db = Lookup(req.body, "$db");
  if (!db || db->type != bsontype::kString) {
    return Reject(40571, "OP_MSG requests require a $db argument");
  }
  req.db = std::string(db->AsString());
  return req;
}

std::string MergedBody(const Request& request) {
  if (request.sequences.empty()) return std::string(request.body);
  DocBuilder merged;
  // Body fields keep their order and the sequences follow as arrays. ParseRequest has already
  // refused identifiers that match a body field, so the merged document gains no duplicate key
  // from them.
  DocIter it(request.body);
  while (auto e = it.Next()) merged.AppendValue(e->key, e->value);
  for (const DocumentSequence& s : request.sequences) {
    merged.BeginArray(s.id);
    for (std::string_view d : s.docs) merged.AppendDocument("", d);
    merged.End();
  }
  return merged.Finish();
}

// Call this once the document is in place, because the length is taken from message.size(). The
// message must start with kMsgReplyPrefix reserved bytes: five integers fill 0 to 19 and the
// section kind is byte 20. A 100-byte document gives a length of 121.
void FrameMsgReply(std::string& message, int32_t request_id, int32_t response_to) {
  int32_t header[5] = {static_cast<int32_t>(message.size()), request_id, response_to, kOpMsg, 0};
  std::memcpy(message.data(), header, sizeof header);
  message[20] = '\0';
}

// Overwrites the first 36 bytes (kOpReplyPrefix), so that much must be reserved and the document
// already appended. The response flags are fixed at 0; BuildOpReply lets its caller choose them.
void FrameOpReply(std::string& message, int32_t request_id, int32_t response_to) {
  std::string header;
  PutI32(header, static_cast<int32_t>(message.size()));
  PutI32(header, request_id);
  PutI32(header, response_to);
  PutI32(header, kOpReply);
  PutI32(header, 0);
  PutI64(header, 0);
  PutI32(header, 0);
  PutI32(header, 1);
  std::memcpy(message.data(), header.data(), header.size());
}

std::string BuildMsgReply(int32_t request_id, int32_t response_to, std::string_view doc) {
  std::string out;
  out.reserve(21 + doc.size());
  PutI32(out, static_cast<int32_t>(16 + 4 + 1 + doc.size()));
  PutI32(out, request_id);
  PutI32(out, response_to);
  PutI32(out, kOpMsg);
  PutI32(out, 0);
  out.push_back('\0');
  out.append(doc);
  return out;
}

std::string BuildOpReply(int32_t request_id, int32_t response_to, std::string_view doc,
                         int32_t flags) {
  std::string out;
  out.reserve(36 + doc.size());
  // 16 header bytes, then 20 for the flags, the 64-bit cursor id, the starting position and the
  // document count, which is 1.
  PutI32(out, static_cast<int32_t>(16 + 20 + doc.size()));
  PutI32(out, request_id);
  PutI32(out, response_to);
  PutI32(out, kOpReply);
  PutI32(out, flags);
  PutI64(out, 0);
  PutI32(out, 0);
  PutI32(out, 1);
  out.append(doc);
  return out;
}

}  // namespace ferrolt::devserver
