// A dev server standing in for the proxy, with SASL PLAIN required and a
// command log, and a tolmenStore connected to it through NewTolmen on a fake
// clock, with its log records kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "checkpoint/documents.h"
#include "checkpoint/store/layout.h"
#include "checkpoint/tolmen_store.h"
#include "log/logger.h"
#include "support/devserver/dev_server.h"

namespace ferrolt::checkpoint::stored {

inline constexpr char kUser[] = "ckpt-writer";
inline constexpr char kPassword[] = "Ckpt-s3cret!";
inline constexpr char kDatabase[] = "ckdb";

inline std::span<const uint8_t> BytesOf(const std::string& doc) {
  return {reinterpret_cast<const uint8_t*>(doc.data()), doc.size()};
}

class StoreTest : public support::DevServerTest {
 protected:
  void Configure(devserver::Options& options) override {
    options.user = kUser;
    options.password = kPassword;
    options.command_log_capacity = 1000;
  }

  void SetUp() override {
    support::DevServerTest::SetUp();
    if (HasFatalFailure()) return;
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    auto st = store_->Init(ctx_);
    ASSERT_TRUE(st) << st.error().Text();
  }

  void TearDown() override {
    if (store_) base::IgnoreError(store_->Close(ctx_), "test teardown");
    store_.reset();
    support::DevServerTest::TearDown();
  }

  // Credentials apart from the URI, as the checkpoint configuration holds them.
  config::CheckpointConfig Config() {
    config::CheckpointConfig cfg;
    cfg.URI = server().URIWithoutCredentials(/*direct=*/true);
    cfg.Username = kUser;
    cfg.Password = kPassword;
    cfg.Database = kDatabase;
    return cfg;
  }

  // Another store on the same server, clock and log.
  std::unique_ptr<tolmenStore> OpenStore(StoreDeps deps = {}) {
    if (deps.clock == nullptr) deps.clock = &clock_;
    if (!deps.logger) deps.logger = log::Logger(sink_, log::Level::Debug);
    auto store = NewTolmen(ctx_, Config(), std::move(deps));
    if (!store) {
      ADD_FAILURE() << "NewTolmen: " << store.error().Text();
      return nullptr;
    }
    return std::move(*store);
  }

  // Every stored checkpoint document, in _id order.
  std::vector<std::string> Stored() { return server().Documents(kDatabase, kDefaultCollection); }
  std::optional<std::string> StoredDoc(std::string_view id) {
    for (std::string& doc : Stored()) {
      if (Utf8Of(BytesOf(doc), "_id") == id) return doc;
    }
    return std::nullopt;
  }
  std::vector<std::string> StoredIDs() {
    std::vector<std::string> ids;
    for (const std::string& doc : Stored()) ids.push_back(Utf8Of(BytesOf(doc), "_id"));
    return ids;
  }

  void FailPoint(std::string_view json) {
    auto st = server().ConfigureFailPoint(json);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Log lines whose message is msg.
  std::vector<std::string> LogLines(std::string_view msg) const {
    std::vector<std::string> out;
    const std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
    for (const std::string& line : sink_->Lines()) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  base::FakeClock clock_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  base::Context ctx_;
  std::unique_ptr<tolmenStore> store_;
};

}  // namespace ferrolt::checkpoint::stored
