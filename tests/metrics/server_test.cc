/*
 * Runs the metrics HTTP server on real sockets and queries it with an httplib client. The fixture
 * holds one emitter; Start() serves it on a free loopback port and ClientFor() builds a client for
 * that port. The tests cover the exposition format, the health endpoint with and without a
 * callback, unknown paths, the error texts for addresses that are taken or malformed, and
 * shutdown, both repeated and immediate.
 */
#include "metrics/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "log/logger.h"
#include "metrics/prom.h"

namespace ferrolt::metrics {
namespace {

class ServeTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so parallel runs do not collide. On failure this
  // records the error and returns null, because a fatal assertion cannot be used in a function
  // that returns a value; callers check for null before going on.
  std::unique_ptr<Server> Start(std::function<bool()> healthy = {}) {
    auto server = prom_->Serve("127.0.0.1:0", std::move(healthy));
    EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().Text());
    if (!server) return nullptr;
    EXPECT_GT((*server)->Port(), 0);
    return std::move(*server);
  }

  static httplib::Client ClientFor(const Server& server) {
    httplib::Client client("127.0.0.1", server.Port());
    // The limits turn a server that accepts but never answers into a failed request instead of a
    // hung test.
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(5));
    return client;
  }

  std::shared_ptr<Prom> prom_ =
      NewProm(log::Logger(std::make_shared<log::MemorySink>(), log::Level::Debug));
};

TEST_F(ServeTest, MetricsAreServedInTheTextFormat) {
  prom_->Counter("ferrolt_checkpoint_writes_total")->Add(3);
  auto server = Start();
  ASSERT_NE(server, nullptr);
  auto client = ClientFor(*server);
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(res->body.find("ferrolt_checkpoint_writes_total 3\n"), std::string::npos) << res->body;
}

TEST_F(ServeTest, HealthzAnswersEveryMethod) {
  // Atomic because the test thread flips it while the server calls the callback from another
  // thread. It is declared before the server, so it outlives the callback that refers to it.
  std::atomic<bool> healthy{true};
  auto server = Start([&] { return healthy.load(); });
  ASSERT_NE(server, nullptr);
  auto client = ClientFor(*server);
  struct Case {
    std::string method;
    std::function<httplib::Result()> call;
  };
  const std::vector<Case> cases = {
      {"GET", [&] { return client.Get("/healthz"); }},
      {"POST", [&] { return client.Post("/healthz", "x", "text/plain"); }},
      {"PUT", [&] { return client.Put("/healthz", "", "text/plain"); }},
      {"PATCH", [&] { return client.Patch("/healthz", "", "text/plain"); }},
      {"DELETE", [&] { return client.Delete("/healthz"); }},
      {"OPTIONS", [&] { return client.Options("/healthz"); }},
  };
  // One server goes through both states, so the callback has to be asked again on later requests;
  // a result kept from the healthy round would still answer 200.
  for (bool up : {true, false}) {
    healthy.store(up);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + (up ? " healthy" : " unhealthy"));
      auto res = c.call();
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, up ? 200 : 503);
      EXPECT_EQ(res->body, up ? "ok" : "unhealthy");
    }
  }
}

TEST_F(ServeTest, HealthzWithoutAFunctionIsHealthy) {
  auto server = Start();
  ASSERT_NE(server, nullptr);
  auto client = ClientFor(*server);
  auto res = client.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
}

TEST_F(ServeTest, AnEmptyHostListensOnEveryInterface) {
  auto server = prom_->Serve(":0");
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  // The client connects over loopback, which is one of the interfaces an empty host covers.
  auto client = ClientFor(**server);
  auto res = client.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ServeTest, OtherPathsAreNotFound) {
  auto server = Start();
  ASSERT_NE(server, nullptr);
  auto client = ClientFor(*server);
  // Paths match exactly: a trailing slash or a longer path under a known one is not served.
  for (const char* path : {"/", "/metrics/x", "/healthz/", "/other"}) {
    SCOPED_TRACE(path);
    auto res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
}

TEST_F(ServeTest, AnAddressInUseIsAListenError) {
  // A plain listening socket, so the refusal does not depend on our own server.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr{} leaves the port at zero, so the system assigns one here; getsockname below reads it
  // back in network byte order, hence the ntohs.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto server = prom_->Serve(address);
  ::close(fd);
  ASSERT_FALSE(server.has_value());
  const std::string text = server.error().Text();
  // The prefix repeats the address as it was passed in. The system's reason is searched for
  // separately, so text between the two may vary.
  EXPECT_TRUE(text.starts_with("metrics listen on " + address + ": ")) << text;
  EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
}

TEST_F(ServeTest, ASecondServerOnTheSamePortIsRefused) {
  auto first = Start();
  ASSERT_NE(first, nullptr);
  const std::string address = "127.0.0.1:" + std::to_string(first->Port());
  // The first server is still in scope and holds the port. If both listeners shared ports, as
  // SO_REUSEPORT allows, this call could succeed and split the connections between them.
  auto second = prom_->Serve(address);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Text().find("Address already in use"), std::string::npos)
      << second.error().Text();
}

TEST_F(ServeTest, MalformedAddressesAreListenErrors) {
  struct Case {
    std::string address;
    std::string want;
  };
  // The whole message is compared, with the address repeated as given. Service names such as http
  // are not resolved to a port, 70000 exceeds the limit of 65535, and a host that contains colons
  // needs brackets.
  const std::vector<Case> cases = {
      {"9090", "metrics listen on 9090: address 9090: missing port in address"},
      {"a:b:9090", "metrics listen on a:b:9090: address a:b:9090: too many colons in address"},
      {":http", R"(metrics listen on :http: address :http: invalid port "http")"},
      {":70000", R"(metrics listen on :70000: address :70000: invalid port "70000")"},
      {"[::1", "metrics listen on [::1: address [::1: missing ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto server = prom_->Serve(c.address);
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error().Text(), c.want);
  }
}

TEST_F(ServeTest, ShutdownClosesTheListenerAndMayBeRepeated) {
  auto server = Start();
  ASSERT_NE(server, nullptr);
  const int port = server->Port();
  server->Shutdown();
  // The second call finds the listener already closed and has to return normally.
  server->Shutdown();
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(2));
  // A false result means that no response came at all; an HTTP error status would still convert to
  // true.
  EXPECT_FALSE(client.Get("/healthz"));
}

TEST_F(ServeTest, ShutdownRightAfterServeReturns) {
  // Shutdown may arrive before the serving thread has begun its work. It must neither hang nor get
  // lost then, and twenty rounds give such a race more chances to show.
  for (int i = 0; i < 20; ++i) {
    auto server = Start();
    ASSERT_NE(server, nullptr);
    server->Shutdown();
  }
}

}  // namespace
}  // namespace ferrolt::metrics
