// The production provider against dev servers: a replica-set source and a
// destination that requires SASL PLAIN. Every adapter is opened, used once
// and closed for real; after the release no connection and no listener is
// left.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "log/logger.h"
#include "metrics/noop.h"
#include "mongoid/doc_id.h"
#include "support/devserver/dev_server.h"
#include "support/e2e/run_output.h"
#include "support/mongo/closed_port.h"
#include "tolmen/errors.h"
#include "wiring/fake_factories.h"
#include "wiring/provider.h"

namespace ferrolt::wiring {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The pair is given both to the destination server and to the configuration, where it has its own
// fields because the URI carries no credentials.
constexpr char kUser[] = "proxy-user";
constexpr char kPassword[] = "Pr0xy-pass";

using ferrolt::testing::FreePort;

// Waits in real time until the server has no open connection.
bool Disconnected(const devserver::Server& server) {
  // The server may notice a closed socket a little after the client drops it, so the count is
  // polled every 10 ms, for about 10 seconds at most, rather than read once.
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  while (server.OpenConnections() > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// Starts two fresh servers for each test and points one configuration at both. Tests may still
// edit rt_->cfg before they open anything.
class ProdProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = support::StartDevServer();
    ASSERT_NE(source_, nullptr);
    destination_ = support::StartDevServer(
        {.user = kUser, .password = kPassword, .command_log_capacity = 1000});
    ASSERT_NE(destination_, nullptr);

    // A directory left by an interrupted run would spoil the checks on whether it exists.
    std::filesystem::remove_all(dlq_dir_);
    config::Config cfg;
    cfg.Source.URI = source_->ReplicaSetURI();
    cfg.Source.Database = "shop";
    cfg.Destination.URI = destination_->URIWithoutCredentials(/*direct=*/true);
    cfg.Destination.Username = kUser;
    cfg.Destination.Password = kPassword;
    cfg.Destination.BulkConcurrency = 1;
    // No checkpoint URI is given: the store follows the destination's, which is why the tests look
    // for its connections on destination_.
    cfg.Checkpoint.Collection = "ferrolt_checkpoints";
    cfg.Snapshot.PartitionStrategy = "sampled";
    cfg.DeadLetter.Driver = "file";
    cfg.DeadLetter.Path = dlq_dir_;
    cfg.Observability.Metrics.Enabled = true;
    // A port known in advance, unlike port 0, because Healthz has to connect to it from outside
    // the provider.
    cfg.Observability.Metrics.Address = "127.0.0.1:" + std::to_string(metrics_port_);
    cfg.ApplyDefaults();
    rt_->cfg = cfg;
    rt_->logger = log::Logger(sink_, log::Level::Debug);
  }
  void TearDown() override { std::filesystem::remove_all(dlq_dir_); }

  // Log records at warn level or above.
  std::vector<std::string> Complaints() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      // Matches the raw JSON text, so it relies on the logger writing no space after the colon.
      if (line.find("\"level\":\"WARN\"") != std::string::npos ||
          line.find("\"level\":\"ERROR\"") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Gives the HTTP status, or -1 when no response came, which is how the tests see that nothing is
  // listening.
  int Healthz() const {
    httplib::Client client("127.0.0.1", metrics_port_);
    client.set_connection_timeout(2);
    const auto res = client.Get("/healthz");
    return res ? res->status : -1;
  }

  const std::string dlq_dir_ = ::testing::TempDir() + "wiring_prod_dlq";
  const int metrics_port_ = FreePort();
  std::unique_ptr<devserver::Server> source_;
  std::unique_ptr<devserver::Server> destination_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<testing::FakeRuntime> rt_ = std::make_shared<testing::FakeRuntime>();
  base::Context ctx_ = base::Background();
};

TEST_F(ProdProviderTest, EngineAdaptersOpenWorkAndClose) {
  const auto p = New(rt_);
  auto opened = p->OpenEngine(ctx_);
  ASSERT_TRUE(opened) << opened.error().Text();
  // A reference into opened, still used after the release below to show that the adapters refuse
  // work once closed.
  const migrate::Deps& deps = opened->deps;

  const auto cluster = deps.Source->ClusterID(ctx_);
  ASSERT_TRUE(cluster) << cluster.error().Text();
  EXPECT_EQ(*cluster, "rs0");
  // {_id: 1} with a 32-bit integer.
  const mongoid::DocID key(std::string("\x0e\0\0\0\x10_id\0\x01\0\0\0\0", 14));
  // The test has written no such document, so the lookup has to miss. ErrNotFound, unlike a
  // connection error, shows that the destination was reached and answered.
  const auto missing = deps.Destination->Get(ctx_, "shop", "orders", key);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), tolmen::ErrNotFound)) << missing.error().Text();
  const auto init = deps.Checkpoint->Init(ctx_);
  EXPECT_TRUE(init) << init.error().Text();
  const auto dlq = deps.DeadLetter->Init(ctx_);
  EXPECT_TRUE(dlq) << dlq.error().Text();
  EXPECT_TRUE(std::filesystem::is_directory(dlq_dir_));
  // A null cast result means the emitter is not the no-op one that is used when metrics are off.
  EXPECT_EQ(dynamic_cast<metrics::Noop*>(deps.Metrics.get()), nullptr);
  EXPECT_EQ(Healthz(), 200);
  EXPECT_EQ(deps.Transformer->DestinationLocator("orders").first, "shop");
  EXPECT_FALSE(destination_->ReceivedCommands("saslStart").empty())
      << "the destination was reached without PLAIN authentication";

  opened->release();
  // A closing that failed would have been logged as a warning, so an empty list shows that none
  // reported an error.
  EXPECT_EQ(Complaints(), std::vector<std::string>{});
  EXPECT_FALSE(deps.Source->ClusterID(ctx_)) << "the source is still open";
  EXPECT_FALSE(deps.Destination->Get(ctx_, "shop", "orders", key))
      << "the destination is still open";
  EXPECT_TRUE(Disconnected(*source_));
  EXPECT_TRUE(Disconnected(*destination_));
  EXPECT_EQ(Healthz(), -1) << "the metrics endpoint still answers";
}

TEST_F(ProdProviderTest, ReportsAndCheckpointOpenAndCloseTheStore) {
  const auto p = New(rt_);
  {
    auto opened = p->OpenReports(ctx_);
    ASSERT_TRUE(opened) << opened.error().Text();
    const auto runs = opened->deps.Checkpoint->List(ctx_);
    EXPECT_TRUE(runs) << runs.error().Text();
    // No run "r1" was recorded and Init has not been called, so the dead-letter directory does not
    // exist yet; counting has to give 0, not an error.
    const auto count = opened->deps.DeadLetter->Count(ctx_, "r1");
    ASSERT_TRUE(count) << count.error().Text();
    EXPECT_EQ(*count, 0);
    opened->release();
    EXPECT_TRUE(Disconnected(*destination_));
  }
  {
    // For a single store, deps is the store pointer itself and not a struct of adapters.
    auto opened = p->OpenCheckpoint(ctx_);
    ASSERT_TRUE(opened) << opened.error().Text();
    const auto init = opened->deps->Init(ctx_);
    EXPECT_TRUE(init) << init.error().Text();
    opened->release();
    EXPECT_TRUE(Disconnected(*destination_));
  }
  EXPECT_EQ(source_->OpenConnections(), 0U) << "status and reset contacted the source";
  EXPECT_EQ(Complaints(), std::vector<std::string>{});
}

TEST_F(ProdProviderTest, AnUnreachableSourceOpensNothingElse) {
  const support::ClosedPort closed;
  // Replaces the address SetUp chose, which works because the configuration is read at the
  // opening. A MongoDB driver looks for a server for 30 seconds by default, so 300 ms keeps the
  // test short.
  rt_->cfg->Source.URI =
      "mongodb://" + closed.Address() + "/?serverSelectionTimeoutMS=300&connectTimeoutMS=200";
  // Drops what the server logged before this point, so that the count of 0 below speaks for this
  // opening alone.
  destination_->ClearReceivedCommands();

  const auto opened = New(rt_)->OpenEngine(ctx_);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Text().starts_with("source: mongo ping: ")) << opened.error().Text();
  // The source opens first, and its failure has to stop the sequence before the destination
  // receives any command.
  EXPECT_EQ(destination_->ReceivedCommands().size(), 0U);
  EXPECT_EQ(destination_->OpenConnections(), 0U);
  EXPECT_EQ(Healthz(), -1) << "metrics were served after a failed opening";
  EXPECT_FALSE(std::filesystem::exists(dlq_dir_)) << "the dead-letter store was opened";
}

}  // namespace
}  // namespace ferrolt::wiring
