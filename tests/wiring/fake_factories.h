// Factories whose adapters only open and close, for tests of the Provider:
// each adapter's opening and closing can be made to fail, a closing can be
// made to wait for its context's end, and a journal records every opening
// and closing in the order they happened. Metrics are served for real on a
// loopback address; the rest touches no network.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "log/logger.h"
#include "support/checkpoint/memory_store.h"
#include "wiring/factories.h"
#include "wiring/runtime.h"

namespace ferrolt::wiring::testing {

// Entries such as "open source", "close dlq", "stop metrics", in order.
class Journal {
 public:
  void Add(std::string entry) {
    {
      std::lock_guard lk(mu_);
      entries_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  // Waits in real time until entry is in the journal.
  bool WaitFor(const std::string& entry, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// How one adapter ("source", "destination", "checkpoint", "dlq", "metrics")
// behaves, and what its last closing saw.
struct Script {
  std::optional<base::Error> open_failure;
  std::optional<base::Error> close_failure;
  bool close_waits_for_end = false;  // Close blocks until its context ends

  std::optional<base::Time> close_deadline;  // the closing context's deadline
};

class FakeFactories final : public factories {
 public:
  FakeFactories() = default;

  Script& operator[](const std::string& adapter) {
    std::lock_guard lk(mu_);
    return scripts_[adapter];
  }
  const Journal& journal() const { return journal_; }
  // The address ServeMetrics was last asked for.
  std::optional<std::string> metrics_address() const {
    std::lock_guard lk(mu_);
    return metrics_address_;
  }

  base::Result<std::shared_ptr<deadletter::Store>> NewDeadLetter(
      const config::DeadLetterConfig& cfg) override;
  base::Result<std::shared_ptr<migrate::Destination>> NewDestination(
      const base::Context& ctx, const config::DestinationConfig& cfg) override;
  base::Result<std::shared_ptr<migrate::Source>> NewSource(
      const base::Context& ctx, const config::SourceConfig& cfg) override;
  base::Result<std::shared_ptr<checkpoint::Store>> OpenCheckpoint(
      const base::Context& ctx, const config::CheckpointConfig& cfg) override;
  base::Result<servedMetrics> ServeMetrics(std::string_view address) override;

  // The closing of adapter as its script says; a live context is needed
  // for a closing to succeed, as real adapters need it to reach a server.
  base::Status Close(const std::string& adapter, const base::Context& ctx);

 private:
  // Journals the opening; the script's failure if it has one.
  base::Status Open(const std::string& adapter);

  Journal journal_;
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;       // guarded by mu_
  std::optional<std::string> metrics_address_;  // guarded by mu_
};

// A Runtime over a configuration and a logger that tests set directly.
class FakeRuntime final : public Runtime {
 public:
  base::Result<config::Config> Config() const override {
    if (!cfg) return base::Error("configuration not loaded");
    return *cfg;
  }
  const log::Logger* Logger() const override { return logger ? &*logger : nullptr; }

  std::optional<config::Config> cfg;
  std::optional<log::Logger> logger;
};

// A configuration that passes Validate, naming hosts nobody will contact.
config::Config ValidConfig();

}  // namespace ferrolt::wiring::testing
