// MongoDB wire messages: the 16-byte header, OP_MSG (both section kinds, the
// checksum tolerated) and the legacy OP_QUERY handshake, and the replies
// (OP_MSG with one kind-0 section, OP_REPLY).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/server_error.h"

namespace ferrolt::devserver {

inline constexpr int32_t kOpReply = 1;
inline constexpr int32_t kOpQuery = 2004;
inline constexpr int32_t kOpCompressed = 2012;
inline constexpr int32_t kOpMsg = 2013;
inline constexpr int32_t kMaxMessageSizeBytes = 48000000;

inline constexpr uint32_t kChecksumPresent = 1u << 0;
inline constexpr uint32_t kMoreToCome = 1u << 1;
inline constexpr uint32_t kExhaustAllowed = 1u << 16;

struct MsgHeader {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t op_code = 0;
};
MsgHeader ParseHeader(const char bytes[16]);

// A kind-1 section: documents under an identifier, as views into the message.
struct DocumentSequence {
  std::string_view id;
  std::vector<std::string_view> docs;
};

// One command. Views point into the message payload, which the caller keeps
// alive while the request is served; large batches are never copied.
struct Request {
  MsgHeader header;
  bool legacy = false;  // OP_QUERY
  bool more_to_come = false;
  std::string_view body;  // the kind-0 document
  std::vector<DocumentSequence> sequences;
  std::string db;  // from $db, or from the OP_QUERY collection name
};

// The body with every sequence appended as an array field, as MongoDB
// defines their meaning.
std::string MergedBody(const Request& request);

// What to do with a message that cannot be served: answer with an error, or
// (for framing faults) drop the connection.
struct WireFault {
  ServerError error;
  bool close = false;
};

// Parses the message that follows header (payload = length - 16 bytes).
// Every document in it may be 16 KiB larger than max_document_size, as
// MongoDB allows for the command around a document of the maximum size.
std::expected<Request, WireFault> ParseRequest(const MsgHeader& header, std::string_view payload,
                                               size_t max_document_size = 16 * 1024 * 1024);

std::string BuildMsgReply(int32_t request_id, int32_t response_to, std::string_view doc);
std::string BuildOpReply(int32_t request_id, int32_t response_to, std::string_view doc,
                         int32_t flags = 0);

// Bytes in front of the reply document for each reply kind. A reply built
// after that many reserved bytes is framed in place, without a copy.
inline constexpr size_t kMsgReplyPrefix = 21;
inline constexpr size_t kOpReplyPrefix = 36;
void FrameMsgReply(std::string& message, int32_t request_id, int32_t response_to);
void FrameOpReply(std::string& message, int32_t request_id, int32_t response_to);

}  // namespace ferrolt::devserver
