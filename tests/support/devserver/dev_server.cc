/*
 * Starts an in-process server that logs only warnings and errors, and gives each test of the
 * fixture its own, started before the body and stopped after it.
 */
#include "support/devserver/dev_server.h"

#include "log/logger.h"

namespace ferrolt::support {

std::unique_ptr<devserver::Server> StartDevServer(devserver::Options options) {
  if (options.host.empty()) options.host = "127.0.0.1";
  // Only warnings and errors reach the test output.
  options.logger = log::Logger(log::StderrSink(), log::Level::Warn);
  auto server = devserver::Server::Start(std::move(options));
  if (!server) {
    ADD_FAILURE() << "dev server did not start: " << server.error().Text();
    return nullptr;
  }
  return std::move(*server);
}

void DevServerTest::SetUp() {
  devserver::Options options;
  Configure(options);
  server_ = StartDevServer(std::move(options));
  ASSERT_NE(server_, nullptr);
}

void DevServerTest::TearDown() {
  // TearDown runs even when the assertion in SetUp failed and left no server.
  if (server_) server_->Stop();
}

}  // namespace ferrolt::support
