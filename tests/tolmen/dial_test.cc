#include "tolmen/dial.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bson/doc.h"
#include "bson/element.h"
#include "log/logger.h"
#include "mongo/error.h"
#include "tolmen/dial_internal.h"
#include "tolmen/proxy_fixture.h"

namespace ferrolt::tolmen {
namespace {

using namespace std::chrono_literals;
using testing::kPassword;
using testing::kUser;

class DialTest : public testing::ProxyTest {};

// What libmongoc made of the options: read back from a leased client.
struct AppliedOptions {
  bool direct = false;
  bool retry_writes = true;
  int32_t max_pool_size = 0;
  int32_t socket_timeout_ms = 0;
  std::string mechanism;
  std::string username;
  bool auth_source_named = true;
};

AppliedOptions optionsOf(mongo::Pool& pool) {
  auto client = pool.Pop(base::Background());
  EXPECT_TRUE(client.has_value());
  AppliedOptions out;
  if (!client) return out;
  const mongoc_uri_t* uri = mongoc_client_get_uri(client->get());
  out.direct = mongoc_uri_get_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, false);
  out.retry_writes = mongoc_uri_get_option_as_bool(uri, MONGOC_URI_RETRYWRITES, true);
  out.max_pool_size = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 0);
  out.socket_timeout_ms = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 0);
  const char* mechanism = mongoc_uri_get_auth_mechanism(uri);
  out.mechanism = mechanism != nullptr ? mechanism : "";
  const char* username = mongoc_uri_get_username(uri);
  out.username = username != nullptr ? username : "";
  const bson_t* credentials = mongoc_uri_get_credentials(uri);
  out.auth_source_named = bson::Find(bson::BytesOf(credentials), MONGOC_URI_AUTHSOURCE).has_value();
  return out;
}

TEST_F(DialTest, ClientOptionsOverrideTheURI) {
  const std::string uri = proxyURI() +
                          "&directConnection=false&retryWrites=true&maxPoolSize=3"
                          "&socketTimeoutMS=1234";
  struct Case {
    std::string name;
    uint32_t pool_size;
    base::Duration op_timeout;
    int32_t want_pool_size;
    int32_t want_socket_timeout_ms;
  };
  const std::vector<Case> cases = {
      {"unset pool size and timeout keep the URI's", 0, 0s, 3, 1234},
      {"a negative timeout is unset", 0, -5s, 3, 1234},
      {"given pool size and timeout win", 48, 30s, 48, 30000},
      // Long enough for the dial's own ping on a loaded machine.
      {"a timeout rounds up to whole milliseconds", 1, 2s + 1us, 1, 2001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = Dial(base::Background(), uri, kUser, kPassword, c.pool_size, c.op_timeout);
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    const AppliedOptions got = optionsOf(**pool);
    EXPECT_TRUE(got.direct);
    EXPECT_FALSE(got.retry_writes);
    EXPECT_EQ(got.max_pool_size, c.want_pool_size);
    EXPECT_EQ(got.socket_timeout_ms, c.want_socket_timeout_ms);
    EXPECT_EQ(got.mechanism, "PLAIN");
    EXPECT_EQ(got.username, kUser);
    EXPECT_FALSE(got.auth_source_named);
  }
}

TEST_F(DialTest, PingsAndWritesWithoutRetryableWriteNumbers) {
  auto pool = Dial(base::Background(), proxyURI(), kUser, kPassword, 0, 0s);
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  EXPECT_EQ(server().ReceivedCommands("ping").size(), 1u);
  ASSERT_FALSE(server().ReceivedCommands("saslStart").empty());
  for (const auto& cmd : server().ReceivedCommands("saslStart")) {
    EXPECT_NE(cmd.Json().find(R"("mechanism" : "PLAIN")"), std::string::npos) << cmd.Json();
  }

  // The replica set would get a transaction number on every write if
  // retryable writes were on.
  auto client = (*pool)->Pop(base::Background());
  ASSERT_TRUE(client.has_value());
  mongoc_collection_t* coll = mongoc_client_get_collection(client->get(), "shop", "orders");
  bson_t* doc = BCON_NEW("_id", BCON_INT32(1));
  bson_error_t err{};
  EXPECT_TRUE(mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &err)) << err.message;
  bson_destroy(doc);
  mongoc_collection_destroy(coll);
  const auto inserts = server().ReceivedCommands("insert");
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(inserts[0].Json().find("txnNumber"), std::string::npos) << inserts[0].Json();
}

TEST_F(DialTest, CredentialsInTheURIAloneAreUsed) {
  auto pool = Dial(base::Background(), server().DirectURI(), "", "", 0, 0s);
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
}

TEST_F(DialTest, WithoutCredentialsThePingIsRefused) {
  auto pool = Dial(base::Background(), proxyURI(), "", "", 0, 0s);
  ASSERT_FALSE(pool.has_value());
  EXPECT_TRUE(pool.error().Text().starts_with("tolmen ping: ")) << pool.error().Text();
  EXPECT_TRUE(mongo::IsServerError(pool.error(), 13)) << pool.error().Text();
}

// Every failure that can carry a connection string or a password, with a
// password that must show up nowhere: not in the error, not in any log record.
TEST_F(DialTest, FailuresNeverRevealThePassword) {
  auto sink = std::make_shared<log::MemorySink>();
  const log::Logger previous = log::Default();
  log::SetDefault(log::Logger(sink, log::Level::Debug));

  const std::string address = server().Address();
  auto cancelled = base::WithCancel(base::Background());
  cancelled.cancel();
  struct Case {
    std::string name;
    std::string uri;
    std::string username;
    std::string password;
    const base::Context* ctx;
    std::string want_prefix;
    std::string secret;
  };
  const base::Context background = base::Background();
  const std::vector<Case> cases = {
      {"wrong password given on its own", proxyURI(), kUser, "Wr0ng-Separate-Pw", &background,
       "tolmen ping: ", "Wr0ng-Separate-Pw"},
      {"wrong password in the URI",
       "mongodb://" + std::string(kUser) + ":Wr0ng-Uri-Pw@" + address + "/?authMechanism=PLAIN", "",
       "", &background, "tolmen ping: ", "Wr0ng-Uri-Pw"},
      {"unreachable proxy", "mongodb://u:Unreach4ble-Pw@127.0.0.1:1/?serverSelectionTimeoutMS=200",
       "u", "Unreach4ble-Sep", &background, "tolmen ping: ", "Unreach4ble"},
      {"malformed URI", "mongodb://u:Malf0rmed-Pw@" + address + "/?replicaSet=rs0&w=bogus%", "", "",
       &background, "tolmen connect: ", "Malf0rmed-Pw"},
      {"bad port", "mongodb://u:BadP0rt-Pw@127.0.0.1:99999/", "", "", &background,
       "tolmen connect: ", "BadP0rt-Pw"},
      {"password given on its own is not UTF-8", proxyURI(), kUser, "Inval\xff-Pw", &background,
       "tolmen connect: ", "Inval\xff-Pw"},
      {"cancelled caller", "mongodb://u:Canc3lled-Pw@" + address + "/", "u", "Canc3lled-Sep",
       &cancelled.ctx, "tolmen ping: context canceled", "Canc3lled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = Dial(*c.ctx, c.uri, c.username, c.password, 0, 0s);
    ASSERT_FALSE(pool.has_value());
    const std::string& text = pool.error().Text();
    EXPECT_TRUE(text.starts_with(c.want_prefix)) << text;
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
  }
  log::SetDefault(previous);

  for (const std::string& line : sink->Lines()) {
    SCOPED_TRACE(line);
    for (const Case& c : cases) EXPECT_EQ(line.find(c.secret), std::string::npos);
  }
}

TEST_F(DialTest, AFailedPingClosesTheConnections) {
  auto pool = Dial(base::Background(), proxyURI(), kUser, "not-the-password", 0, 0s);
  ASSERT_FALSE(pool.has_value());
  EXPECT_TRUE(mongo::IsAuthError(pool.error())) << pool.error().Text();
  // The server notices closed sockets on its own threads.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server().OpenConnections() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server().OpenConnections(), 0u);
}

TEST(WithoutSecretsTest, CleansBothPasswords) {
  const std::string uri = "mongodb://u:In%2DUri@proxy:27017/";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the connection string", "cannot use " + uri, "cannot use mongodb://u:xxxxx@proxy:27017/"},
      {"its password, encoded and decoded", "saw In%2DUri and In-Uri", "saw xxxxx and xxxxx"},
      {"the password given on its own", "auth with Apart-Pw failed, Apart-Pw",
       "auth with xxxxx failed, xxxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bson_error_t raw{};
    raw.domain = MONGOC_ERROR_CLIENT;
    raw.code = MONGOC_ERROR_CLIENT_AUTHENTICATE;
    bson_strncpy(raw.message, c.text.c_str(), sizeof raw.message);
    const base::Error err = base::Errorf("wrapped: {}", mongo::ToError(raw));
    const base::Error got = withoutSecrets(err, uri, "Apart-Pw");
    EXPECT_EQ(got.Text(), "wrapped: " + c.want);
    EXPECT_TRUE(got.Causes().empty());
    EXPECT_TRUE(mongo::IsAuthError(got));
  }

  const base::Error clean("nothing secret here");
  EXPECT_TRUE(withoutSecrets(clean, uri, "Apart-Pw").SameAs(clean));
  EXPECT_TRUE(withoutSecrets(clean, "mongodb://proxy/", "").SameAs(clean));
}

}  // namespace
}  // namespace ferrolt::tolmen
