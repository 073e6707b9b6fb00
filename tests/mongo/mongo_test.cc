#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "bson/doc.h"
#include "bson/ext_json.h"
#include "log/logger.h"
#include "mongo/call_bound.h"
#include "mongo/error.h"
#include "mongo/handles.h"
#include "mongo/pool.h"
#include "mongo/uri.h"
#include "support/mongo/closed_port.h"

namespace ferrolt::mongo {

using namespace std::chrono_literals;
namespace {

bson_error_t MakeError(uint32_t domain, uint32_t code, const std::string& message) {
  bson_error_t err{};
  bson_set_error(&err, domain, code, "%s", message.c_str());
  return err;
}

TEST(ErrorTest, TranslatesKindsCodesAndLabels) {
  struct Case {
    std::string name;
    uint32_t domain;
    uint32_t code;
    std::string reply_json;  // empty: no reply
    ErrorKind kind;
    std::optional<int32_t> server_code;
    std::vector<std::string> labels;
    std::string code_name;
  };
  const std::vector<Case> cases = {
      {"server with labels",
       MONGOC_ERROR_SERVER,
       286,
       R"({"ok": 0, "code": 286, "codeName": "ChangeStreamHistoryLost",
           "errorLabels": ["NonResumableChangeStreamError", 7]})",
       ErrorKind::Server,
       286,
       {"NonResumableChangeStreamError"},
       "ChangeStreamHistoryLost"},
      {"duplicate key", MONGOC_ERROR_SERVER, 11000, "", ErrorKind::Server, 11000, {}, ""},
      {"write concern",
       MONGOC_ERROR_WRITE_CONCERN,
       64,
       R"({"writeConcernError": {"code": 64}})",
       ErrorKind::WriteConcern,
       64,
       {},
       ""},
      {"network",
       MONGOC_ERROR_STREAM,
       MONGOC_ERROR_STREAM_SOCKET,
       R"({"errorLabels": ["RetryableWriteError"]})",
       ErrorKind::Network,
       std::nullopt,
       {"RetryableWriteError"},
       ""},
      {"server selection",
       MONGOC_ERROR_SERVER_SELECTION,
       MONGOC_ERROR_SERVER_SELECTION_FAILURE,
       "",
       ErrorKind::ServerSelection,
       std::nullopt,
       {},
       ""},
      {"auth",
       MONGOC_ERROR_CLIENT,
       MONGOC_ERROR_CLIENT_AUTHENTICATE,
       "",
       ErrorKind::Auth,
       std::nullopt,
       {},
       ""},
      {"client",
       MONGOC_ERROR_COMMAND,
       MONGOC_ERROR_COMMAND_INVALID_ARG,
       "",
       ErrorKind::Client,
       std::nullopt,
       {},
       ""},
      // A legacy-domain code is not mistaken for a server code.
      {"legacy query domain", MONGOC_ERROR_QUERY, 286, "", ErrorKind::Client, std::nullopt, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bson_error_t err = MakeError(c.domain, c.code, "boom " + c.name);
    std::optional<bson::Doc> reply;
    if (!c.reply_json.empty()) {
      auto parsed = bson::Doc::FromJSON(c.reply_json);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
      reply = std::move(*parsed);
    }
    const base::Error e = ToError(err, reply ? reply->get() : nullptr);
    EXPECT_EQ(e.Text(), "boom " + c.name);

    // What callers see through any number of wrappings.
    const base::Error wrapped = base::Errorf("source: {}", base::Errorf("find: {}", e));
    EXPECT_TRUE(base::Is(wrapped, e));
    const ErrorInfo* info = InfoOf(wrapped);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->kind, c.kind);
    EXPECT_EQ(info->domain, c.domain);
    EXPECT_EQ(ServerCode(wrapped), c.server_code);
    EXPECT_EQ(info->labels, c.labels);
    EXPECT_EQ(info->code_name, c.code_name);
    EXPECT_EQ(IsNetworkError(wrapped), c.kind == ErrorKind::Network);
    EXPECT_EQ(IsServerSelectionError(wrapped), c.kind == ErrorKind::ServerSelection);
    EXPECT_EQ(IsAuthError(wrapped), c.kind == ErrorKind::Auth);
    EXPECT_EQ(IsServerError(wrapped), c.kind == ErrorKind::Server);
    if (c.server_code) {
      EXPECT_TRUE(IsServerError(wrapped, *c.server_code));
      EXPECT_FALSE(IsServerError(wrapped, *c.server_code + 1));
    }
    for (const std::string& label : c.labels) EXPECT_TRUE(HasLabel(wrapped, label));
    EXPECT_FALSE(HasLabel(wrapped, "SomeOtherLabel"));
    EXPECT_EQ(info->reply.empty(), c.reply_json.empty());
  }
}

TEST(ErrorTest, EmptyErrorStillSaysSomething) {
  const base::Error e = ToError(bson_error_t{});
  EXPECT_EQ(e.Text(), "mongo error (domain 0, code 0)");
  EXPECT_EQ(InfoOf(e)->kind, ErrorKind::Client);
}

TEST(ErrorTest, PlainErrorsHaveNoInfo) {
  const base::Error plain("not from the driver");
  EXPECT_EQ(InfoOf(plain), nullptr);
  EXPECT_EQ(ServerCode(plain), std::nullopt);
  EXPECT_FALSE(IsNetworkError(plain));
  EXPECT_FALSE(HasLabel(plain, "x"));
}

TEST(CallBoundTest, MaxTimeMSIsTheRemainingTime) {
  base::FakeClock clock;
  auto [none, cancel_none] = base::WithCancel(base::Background());
  auto [ten, cancel_ten] = base::WithTimeout(base::Background(), 10s, clock);
  auto [tiny, cancel_tiny] = base::WithTimeout(base::Background(), 1500us, clock);
  EXPECT_EQ(MaxTimeMS(none), std::nullopt);
  EXPECT_EQ(MaxTimeMS(ten), 10000);
  EXPECT_EQ(MaxTimeMS(tiny), 1);  // whole milliseconds, rounded down
  clock.Advance(2500ms);
  EXPECT_EQ(MaxTimeMS(ten), 7500);
  // Past the deadline it is still a limit: 0 would mean none.
  EXPECT_EQ(MaxTimeMS(tiny), 1);

  bson::Doc with, without;
  ASSERT_TRUE(AppendMaxTimeMS(with.get(), ten));
  ASSERT_TRUE(AppendMaxTimeMS(without.get(), none));
  EXPECT_EQ(bson::CanonicalJSON(bson::BytesOf(with.get())).value_or(""),
            R"({ "maxTimeMS" : { "$numberLong" : "7500" } })");
  EXPECT_EQ(without.get()->len, 5u);
}

TEST(CallBoundTest, ErrorsTheContextCausedBecomeItsError) {
  auto [live, cancel_live] = base::WithCancel(base::Background());
  auto [expired, cancel_expired] = base::WithTimeout(base::Background(), -1s);
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  const base::Error cut = ToError(MakeError(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                                            "Failed to read 4 bytes: socket error or timeout"));
  const base::Error time_limit =
      ToError(MakeError(MONGOC_ERROR_SERVER, 50, "operation exceeded time limit"));
  const base::Error duplicate =
      ToError(MakeError(MONGOC_ERROR_SERVER, 11000, "E11000 duplicate key"));
  struct Case {
    std::string name;
    const base::Context* ctx;
    base::Error err;
    std::optional<base::Error> becomes;  // the sentinel it is reported as; none: unchanged
  };
  const std::vector<Case> cases = {
      {"connection given up at the deadline", &expired, cut, base::ErrDeadlineExceeded},
      {"connection given up on cancellation", &cancelled, cut, base::ErrCanceled},
      {"server's time limit, locally still in time", &live, time_limit, base::ErrDeadlineExceeded},
      {"server's time limit after the deadline", &expired, time_limit, base::ErrDeadlineExceeded},
      {"network failure of a live call", &live, cut, std::nullopt},
      {"server error after the deadline", &expired, duplicate, std::nullopt},
      {"the context's own error", &expired, base::ErrDeadlineExceeded, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error got = CallError(*c.ctx, c.err);
    if (!c.becomes) {
      EXPECT_TRUE(got.SameAs(c.err)) << got.Text();
      continue;
    }
    EXPECT_TRUE(base::Is(got, *c.becomes)) << got.Text();
    EXPECT_TRUE(base::Is(got, c.err));
    EXPECT_EQ(got.Text(), c.becomes->Text() + ": " + c.err.Text());
    // What callers decide on stays: the kind and the server's code.
    ASSERT_NE(InfoOf(got), nullptr);
    EXPECT_EQ(InfoOf(got)->kind, InfoOf(c.err)->kind);
    EXPECT_EQ(ServerCode(got), ServerCode(c.err));
    EXPECT_TRUE(CallError(*c.ctx, got).SameAs(got)) << "wrapped twice";
  }
}

TEST(UriTest, ScrubSecrets) {
  struct Case {
    std::string text;
    std::string uri;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bad uri mongodb://bob:s3cret@h:1/?x=1 here", "mongodb://bob:s3cret@h:1/?x=1",
       "bad uri mongodb://bob:xxxxx@h:1/?x=1 here"},
      {"password s3cret leaked", "mongodb://bob:s3cret@h", "password xxxxx leaked"},
      {"decoded p@ss leaked", "mongodb://bob:p%40ss@h", "decoded xxxxx leaked"},
      {"no password here", "mongodb://h:27017/?replicaSet=rs0", "no password here"},
      {"user only bob", "mongodb://bob@h", "user only bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ScrubSecrets(c.text, c.uri), c.want);
  }
}

TEST(UriTest, ParseKeepsOnlyTheRedactedText) {
  auto uri = Uri::Parse("mongodb://bob:s3cret@localhost:1/?appname=t");
  ASSERT_TRUE(uri.has_value()) << uri.error().Text();
  EXPECT_EQ(uri->Redacted(), "mongodb://bob:xxxxx@localhost:1/?appname=t");
  EXPECT_STREQ(mongoc_uri_get_password(uri->get()), "s3cret");

  for (const std::string text : {"http://bob:s3cret@localhost", "mongodb://bob:s3cret@",
                                 "mongodb://bob:s3cret@h:notaport"}) {
    SCOPED_TRACE(text);
    auto bad = Uri::Parse(text);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text().find("s3cret"), std::string::npos) << bad.error().Text();
    EXPECT_FALSE(bad.error().Text().empty());
  }
}

TEST(InitTest, DriverMessagesBecomeLogRecords) {
  auto sink = std::make_shared<log::MemorySink>();
  const log::Logger previous = log::Default();
  log::SetDefault(log::Logger(sink, log::Level::Debug));
  // libmongoc warns about options it does not know (naming them in lower case).
  auto uri = Uri::Parse("mongodb://localhost:1/?notAnOption=1");
  log::SetDefault(previous);
  ASSERT_TRUE(uri.has_value());
  const auto lines = sink->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(R"("level":"WARN")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("msg":"mongo driver message")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("notanoption"), std::string::npos) << lines[0];
}

TEST(PoolTest, PopWaitsNoLongerThanTheContext) {
  // Leasing a client never connects.
  const support::ClosedPort port;
  auto uri = Uri::Parse("mongodb://" + port.Address() + "/?maxPoolSize=1");
  ASSERT_TRUE(uri.has_value());
  auto pool = Pool::New(*uri);
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();

  auto first = (*pool)->Pop(base::Background());
  ASSERT_TRUE(first.has_value());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  auto second = (*pool)->Pop(ctx);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), base::ErrDeadlineExceeded));
  {
    // Returning the client makes the next lease succeed.
    Client returned = std::move(*first);
  }
  auto third = (*pool)->Pop(base::Background());
  EXPECT_TRUE(third.has_value());
}

TEST(PoolTest, CancelledContextSendsNothing) {
  const support::ClosedPort port;
  auto uri = Uri::Parse("mongodb://" + port.Address() + "/");
  ASSERT_TRUE(uri.has_value());
  auto pool = Pool::New(*uri);
  ASSERT_TRUE(pool.has_value());
  auto client = (*pool)->Pop(base::Background());
  ASSERT_TRUE(client.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  bson::Doc ping;
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  auto reply = client->RunCommand(ctx, "admin", ping.get());
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(base::Is(reply.error(), base::ErrCanceled));
  EXPECT_FALSE(base::Is((*pool)->Pop(ctx).error(), base::ErrDeadlineExceeded));
}

TEST(PoolTest, UnreachableServerIsAServerSelectionError) {
  const support::ClosedPort port;
  auto uri = Uri::Parse("mongodb://" + port.Address() +
                        "/?serverSelectionTimeoutMS=200&connectTimeoutMS=100");
  ASSERT_TRUE(uri.has_value());
  auto pool = Pool::New(*uri);
  ASSERT_TRUE(pool.has_value());
  auto client = (*pool)->Pop(base::Background());
  ASSERT_TRUE(client.has_value());
  bson::Doc ping;
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  auto reply = client->RunCommand(base::Background(), "admin", ping.get());
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(IsServerSelectionError(reply.error())) << reply.error().Text();
}

}  // namespace
}  // namespace ferrolt::mongo
