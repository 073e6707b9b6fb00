// A dev server standing in for the proxy, with SASL PLAIN required and a
// command log, for the destination writer's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/devserver/dev_server.h"

namespace ferrolt::tolmen::testing {

inline constexpr char kUser[] = "ferrolt-writer";
inline constexpr char kPassword[] = "Pl41n-s3cret!";

class ProxyTest : public support::DevServerTest {
 protected:
  void Configure(devserver::Options& options) override {
    options.user = kUser;
    options.password = kPassword;
    options.command_log_capacity = 10000;
  }

  // The proxy's address without credentials: they are passed on their own,
  // as the destination configuration holds them.
  std::string proxyURI() { return server().URIWithoutCredentials(/*direct=*/false); }
};

}  // namespace ferrolt::tolmen::testing
