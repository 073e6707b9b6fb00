// Test helpers around the in-process dev server: start one on an ephemeral
// loopback port and hand out its URIs.
//
//   class MyTest : public ferrolt::support::DevServerTest {};
//   TEST_F(MyTest, Reads) { mongoc_client_new(server().DirectURI().c_str()); ... }
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "devserver/server.h"

namespace ferrolt::support {

// Starts a dev server (host forced to 127.0.0.1, port 0 unless set). On
// failure records a test failure and returns null.
[[nodiscard]] std::unique_ptr<devserver::Server> StartDevServer(devserver::Options options = {});

// A fixture with one fresh server per test. Override Configure to change the
// options (mode, credentials, oplog size, command log).
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual void Configure(devserver::Options& /*options*/) {}

  devserver::Server& server() { return *server_; }
  std::string uri() const { return server_->ReplicaSetURI(); }
  std::string direct_uri() const { return server_->DirectURI(); }

 private:
  std::unique_ptr<devserver::Server> server_;
};

}  // namespace ferrolt::support
