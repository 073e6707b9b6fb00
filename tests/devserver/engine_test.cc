// The command engine driven directly, one request at a time, for what no
// driver would send: getMores from other sessions than their cursor's, and
// malformed or expiring time limits.
#include "devserver/engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/bson_view.h"

namespace ferrolt::devserver {
namespace {

// The base64 form goes into requests through Lsid; the UUID form beside it is how the same id
// appears in the engine's error messages.
constexpr char kSessionA[] = "AAECAwQFBgcICQoLDA0ODw==";  // 00010203-0405-0607-0809-0a0b0c0d0e0f
constexpr char kSessionB[] = "8PHy8/T19vf4+fr7/P3+/w==";  // f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff

// {lsid: {id: UUID}} as the extra fields of a command, or nothing.
std::string Lsid(const char* session) {
  // The text starts with a comma and has no closing brace of its own for the command, so it can be
  // pasted after the last field and before the final "}".
  if (session == nullptr) return "";
  return std::string(R"(, "lsid": {"id": {"$binary": {"base64": ")") + session +
         R"(", "subType": "04"}}})";
}

// Drives one Engine through one Session. GoogleTest builds a new fixture for each test, so
// documents, cursors and fail points do not carry over. As the connection stays the same within a
// test, the lsid field is what tells one logical session from another.
class EngineTest : public ::testing::Test {
 protected:
  // The reply document to a command on db, given as relaxed Extended JSON.
  std::string Run(std::string_view db, const std::string& json) {
    const std::optional<std::string> body = FromJson(json);
    EXPECT_TRUE(body.has_value()) << json;
    Request req;
    req.header.request_id = 1;
    // The request holds only a view, so body has to stay alive until Handle returns. If parsing
    // failed, an empty view is sent and the failed expectation above names the JSON.
    req.body = body ? std::string_view(*body) : std::string_view();
    req.db = std::string(db);
    const Response resp = engine_.Handle(session_, req);
    // One OP_MSG: header (16), flags (4), section kind (1), then the document.
    EXPECT_GT(resp.bytes.size(), 21u);
    // 16 + 4 + 1 is 21, the offset of the document; a shorter reply gives an empty string instead
    // of making substr throw.
    return resp.bytes.size() > 21 ? resp.bytes.substr(21) : std::string();
  }

  // A reply without a code gives nullopt, which keeps "no error code" apart from any number and
  // compares directly with the optional in a test case.
  static std::optional<int32_t> CodeOf(const std::string& reply) {
    auto code = Lookup(reply, "code");
    if (!code) return std::nullopt;
    return static_cast<int32_t>(code->AsDouble());
  }
  static std::string MessageOf(const std::string& reply) {
    auto msg = Lookup(reply, "errmsg");
    return msg ? std::string(msg->AsString()) : std::string();
  }
  // A reply that lacks the field counts as failed.
  static bool Ok(const std::string& reply) {
    auto ok = Lookup(reply, "ok");
    return ok && ok->AsDouble() == 1;
  }

  Engine engine_{Options{}};
  Session session_{.connection_id = 1, .authenticated = true, .app_name = {}, .reply_buffer = {}};
};

TEST_F(EngineTest, GetMoreMustComeFromTheCursorsSession) {
  // With a batchSize of 2, six documents leave four unread after each find, so the cursor stays
  // open for the getMores that follow.
  ASSERT_TRUE(Ok(Run("app", R"({"insert": "c", "documents": [{"_id": 1}, {"_id": 2}, {"_id": 3},
                                 {"_id": 4}, {"_id": 5}, {"_id": 6}]})")));
  struct Case {
    const char* name;
    const char* opened_in;  // the find's session, or none
    const char* asked_in;   // the getMore's session, or none
    std::optional<int32_t> code;
    std::string message;  // with <id> for the cursor id; the start of the text
  };
  // The session part of the message is compared character for character, including the double
  // space and the trailing space. The two texts differ only in the UUID, as the requests do.
  const std::string a =
      "00010203-0405-0607-0809-0a0b0c0d0e0f - "
      "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU= -  - ";
  const std::string b =
      "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff - "
      "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU= -  - ";
  const std::vector<Case> cases = {
      {"same session", kSessionA, kSessionA, std::nullopt, ""},
      {"neither in a session", nullptr, nullptr, std::nullopt, ""},
      {"another session", kSessionA, kSessionB, 50738,
       "Cannot run getMore on cursor <id>, which was created in session " + a + ", in session " +
           b},
      {"no session for a session's cursor", kSessionA, nullptr, 50737,
       "Cannot run getMore on cursor <id>, which was created in session " + a +
           ", without an lsid"},
      {"a session for a cursor without one", nullptr, kSessionB, 50736,
       "Cannot run getMore on cursor <id>, which was not created in a session, in session " + b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a cursor of its own, so what an earlier getMore consumed cannot affect it.
    const std::string found =
        Run("app", std::string(R"({"find": "c", "batchSize": 2)") + Lsid(c.opened_in) + "}");
    ASSERT_TRUE(Ok(found)) << ToJson(found);
    auto cursor = Lookup(found, "cursor");
    ASSERT_TRUE(cursor.has_value());
    const int64_t id = Lookup(cursor->data, "id")->AsInt64Raw();
    // An id of 0 means the cursor is already exhausted, and a getMore on it would test nothing
    // about sessions.
    ASSERT_NE(id, 0);
    // The id travels as a decimal string in $numberLong, which keeps all 64 bits.
    const std::string more = Run("app", R"({"getMore": {"$numberLong": ")" + std::to_string(id) +
                                            R"("}, "collection": "c")" + Lsid(c.asked_in) + "}");
    if (!c.code) {
      EXPECT_TRUE(Ok(more)) << ToJson(more);
      continue;
    }
    EXPECT_EQ(CodeOf(more), c.code) << ToJson(more);
    std::string want = c.message;
    // The id is known only at run time, so it replaces the four characters of "<id>". Every case
    // with a code needs that placeholder, since replace throws when find returns npos.
    want.replace(want.find("<id>"), 4, std::to_string(id));
    EXPECT_EQ(MessageOf(more), want);
    EXPECT_EQ(std::string(Lookup(more, "codeName")->AsString()),
              "Location" + std::to_string(*c.code));
    // The cursor is left as it was: its own session still reads it.
    const std::string again = Run("app", R"({"getMore": {"$numberLong": ")" + std::to_string(id) +
                                             R"("}, "collection": "c")" + Lsid(c.opened_in) + "}");
    EXPECT_TRUE(Ok(again)) << ToJson(again);
  }
}

TEST_F(EngineTest, TimeLimitIsReadAsMongodReadsIt) {
  struct Case {
    const char* value;  // Extended JSON of maxTimeMS
    std::optional<int32_t> code;
    std::string message;
  };
  // The accepted range is 0 to 2147483647, the largest int32; one more is refused. The numeric
  // type does not matter as long as the value is whole: the double 250.0 passes, 1000.5 does not.
  // The number in a range message is the one that was sent.
  const std::vector<Case> cases = {
      {R"({"$numberInt": "0"})", std::nullopt, ""},
      {R"({"$numberLong": "1500"})", std::nullopt, ""},
      {R"({"$numberDouble": "250.0"})", std::nullopt, ""},
      {R"({"$numberLong": "2147483647"})", std::nullopt, ""},
      {R"({"$numberLong": "-1"})", 2, "-1 value for maxTimeMS is out of range"},
      {R"({"$numberLong": "2147483648"})", 2, "2147483648 value for maxTimeMS is out of range"},
      {R"({"$numberDouble": "1000.5"})", 2, "maxTimeMS has non-integral value"},
      {R"("soon")", 2, "maxTimeMS must be a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Nothing is inserted in this test, so the accepted cases also rely on a find over a missing
    // collection replying ok.
    const std::string reply =
        Run("app", std::string(R"({"find": "c", "maxTimeMS": )") + c.value + "}");
    if (!c.code) {
      EXPECT_TRUE(Ok(reply)) << ToJson(reply);
      continue;
    }
    EXPECT_EQ(CodeOf(reply), c.code) << ToJson(reply);
    EXPECT_EQ(MessageOf(reply), c.message);
  }
}

// The fail point's count is followed through four commands. The limited insert uses the first of
// two, the find without a limit uses none, the find with a limit uses the second, and the last
// find succeeds. Had the unlimited find consumed one, the third command would no longer fail.
TEST_F(EngineTest, MaxTimeAlwaysTimeOutFailsOnlyCommandsWithATimeLimit) {
  ASSERT_TRUE(
      Ok(Run("admin", R"({"configureFailPoint": "maxTimeAlwaysTimeOut", "mode": {"times": 2}})")));
  // A minute is far more than this insert takes, so the error comes from the fail point and not
  // from the clock.
  const std::string limited = Run("app", R"({"insert": "c", "documents": [{"_id": 1}],
                                             "maxTimeMS": 60000})");
  EXPECT_EQ(CodeOf(limited), 50) << ToJson(limited);
  EXPECT_EQ(MessageOf(limited), "operation exceeded time limit");
  EXPECT_EQ(std::string(Lookup(limited, "codeName")->AsString()), "MaxTimeMSExpired");
  // Nothing was written, and a command without a limit is not touched.
  const std::string unlimited = Run("app", R"({"find": "c"})");
  ASSERT_TRUE(Ok(unlimited)) << ToJson(unlimited);
  // The batch is an array, but ToJson gets only its bytes and prints them as a document, so an
  // empty batch reads "{ }" and not "[ ]".
  EXPECT_EQ(ToJson(Lookup(Lookup(unlimited, "cursor")->data, "firstBatch")->data), "{ }");
  EXPECT_EQ(CodeOf(Run("app", R"({"find": "c", "maxTimeMS": 5})")), 50);
  // {times: 2} is used up.
  EXPECT_TRUE(Ok(Run("app", R"({"find": "c", "maxTimeMS": 5})")));
}

}  // namespace
}  // namespace ferrolt::devserver
