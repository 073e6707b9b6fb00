/*
 * Exercises request parsing and reply building on byte strings put together by hand, without a
 * server or socket. The helpers build the part of a message that follows the 16-byte header, and
 * the header is passed to ParseRequest separately as a struct. Successful parses are checked
 * through the request's fields, failed ones through the flag that says whether the connection has
 * to be closed. Replies go the other way: their header is parsed back and the document is compared
 * at its fixed offset.
 */
#include "devserver/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devserver/bson_view.h"

namespace ferrolt::devserver {
namespace {

// Invalid JSON gives an empty string instead of a failure here, so a typo shows up later as a
// payload with its document missing.
std::string J(std::string_view json) { return FromJson(json).value_or(std::string()); }

void PutI32(std::string& s, int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

std::string Sequence(std::string_view id, const std::vector<std::string>& docs) {
  std::string body(id);
  body.push_back('\0');
  for (const auto& d : docs) body += d;
  std::string out(1, '\x01');
  // The size counts itself, the id with its terminator and the documents, but not the kind byte.
  // For "documents" with two 14-byte documents it is 4 + 10 + 28 = 42.
  PutI32(out, static_cast<int32_t>(body.size() + 4));
  return out + body;
}

MsgHeader Header(size_t payload, int32_t op = kOpMsg) {
  // The length is derived from the payload, so header and payload agree and a rejection has to
  // come from the content or the opcode.
  return MsgHeader{static_cast<int32_t>(16 + payload), 7, 0, op};
}

TEST(ParseRequestTest, MergesDocumentSequencesIntoTheBody) {
  std::string payload;
  PutI32(payload, 0);
  // The sequence comes before the body section, so the parser cannot rely on the body being first.
  payload += Sequence("documents", {J(R"({"_id": 1})"), J(R"({"_id": 2})")});
  payload.push_back('\0');
  payload += J(R"({"insert": "c", "$db": "d"})");
  auto req = ParseRequest(Header(payload.size()), payload);
  ASSERT_TRUE(req.has_value()) << req.error().error.message;
  EXPECT_EQ(req->db, "d");
  EXPECT_FALSE(req->more_to_come);
  ASSERT_EQ(req->sequences.size(), 1u);
  EXPECT_EQ(req->sequences[0].docs.size(), 2u);
  // The sequence becomes an array field named after its id, placed after the body's own fields.
  EXPECT_EQ(ToJson(MergedBody(*req)),
            R"({ "insert" : "c", "$db" : "d", "documents" : [ { "_id" : 1 }, { "_id" : 2 } ] })");
}

TEST(ParseRequestTest, ToleratesChecksumAndHonoursMoreToCome) {
  std::string payload;
  PutI32(payload, static_cast<int32_t>(kChecksumPresent | kMoreToCome | kExhaustAllowed));
  payload.push_back('\0');
  payload += J(R"({"endSessions": [], "$db": "admin"})");
  // The parser has to set these four bytes aside, or it would read the first one as the kind of
  // another section.
  PutI32(payload, 0x12345678);  // checksum, not verified
  auto req = ParseRequest(Header(payload.size()), payload);
  ASSERT_TRUE(req.has_value()) << req.error().error.message;
  EXPECT_TRUE(req->more_to_come);
  EXPECT_EQ(req->db, "admin");
}

TEST(ParseRequestTest, RejectsMalformedMessages) {
  struct Case {
    const char* name;
    std::string payload;
    // Expected to be false only where the message can be split into sections but the document is
    // unusable: invalid BSON or no $db. Damaged framing must close the connection.
    bool close;
  };
  std::string body = J(R"({"ping": 1, "$db": "admin"})");
  auto msg = [](uint32_t flags, const std::string& sections) {
    std::string p;
    PutI32(p, static_cast<int32_t>(flags));
    return p + sections;
  };
  std::string two_bodies = std::string(1, '\0') + body + std::string(1, '\0') + body;
  std::string unknown_kind = std::string(1, '\x05') + body;
  std::string overrun_seq = std::string(1, '\x01');
  // Declares 1000 bytes, of which only the three of "ops" follow the size.
  PutI32(overrun_seq, 1000);
  overrun_seq += "ops";
  std::string truncated_doc = std::string(1, '\0') + body.substr(0, body.size() - 3);
  std::string bad_bson = std::string(1, '\0') + body;
  // Skips the kind byte and the 4-byte document length. The flags are not counted, since msg()
  // prepends them later.
  bad_bson[1 + 4] = 0x42;  // element type
  std::string no_db = std::string(1, '\0') + J(R"({"ping": 1})");
  const Case cases[] = {
      {"unknown required flag", msg(1u << 3, std::string(1, '\0') + body), true},
      {"two bodies", msg(0, two_bodies), true},
      {"unknown section kind", msg(0, unknown_kind), true},
      {"sequence overruns message", msg(0, overrun_seq), true},
      {"no body", msg(0, ""), true},
      {"truncated document", msg(0, truncated_doc), true},
      {"invalid bson", msg(0, bad_bson), false},
      {"missing $db", msg(0, no_db), false},
      {"too short", std::string("\0\0", 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = ParseRequest(Header(c.payload.size()), c.payload);
    ASSERT_FALSE(req.has_value());
    EXPECT_EQ(req.error().close, c.close);
  }
  std::string payload = body;
  auto legacy_op = ParseRequest(Header(payload.size(), 2002), payload);
  ASSERT_FALSE(legacy_op.has_value());
  EXPECT_TRUE(legacy_op.error().close);
}

TEST(ParseRequestTest, ReadsLegacyQueryHandshakes) {
  std::string payload;
  PutI32(payload, 4);
  payload += std::string("admin.$cmd") + '\0';
  PutI32(payload, 0);
  PutI32(payload, -1);
  payload +=
      J(R"({"$query": {"isMaster": 1, "helloOk": true}, "$readPreference": {"mode": "primary"}})");
  auto req = ParseRequest(Header(payload.size(), kOpQuery), payload);
  ASSERT_TRUE(req.has_value()) << req.error().error.message;
  EXPECT_TRUE(req->legacy);
  // There is no $db field here; the name is the part of the namespace before ".$cmd".
  EXPECT_EQ(req->db, "admin");
  // The body is the content of $query alone, without the wrapper or $readPreference.
  EXPECT_EQ(ToJson(std::string(req->body)), R"({ "isMaster" : 1, "helloOk" : true })");
}

TEST(BuildReplyTest, FramesOpMsgAndOpReply) {
  std::string doc = J(R"({"ok": 1.0})");
  std::string msg = BuildMsgReply(5, 9, doc);
  ASSERT_EQ(msg.size(), 21 + doc.size());
  MsgHeader h = ParseHeader(msg.data());
  EXPECT_EQ(h.length, static_cast<int32_t>(msg.size()));
  EXPECT_EQ(h.response_to, 9);
  EXPECT_EQ(h.op_code, kOpMsg);
  EXPECT_EQ(msg.substr(21), doc);
  std::string reply = BuildOpReply(5, 9, doc);
  h = ParseHeader(reply.data());
  EXPECT_EQ(h.op_code, kOpReply);
  int32_t returned;
  // The count of returned documents follows header, flags, cursor id and starting position: 16 + 4
  // + 8 + 4 = 32. The document itself then starts at 36.
  std::memcpy(&returned, reply.data() + 32, 4);
  EXPECT_EQ(returned, 1);
  EXPECT_EQ(reply.substr(36), doc);
}

}  // namespace
}  // namespace ferrolt::devserver
