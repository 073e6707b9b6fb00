// The built ferrolt binary against two in-process dev servers, for the
// reliability tests: a source replica set and a destination that stands in
// for the proxy, both behind distinctive passwords. Every output of every
// ferrolt process (standard output and error, the metrics page, status and
// verify reports, the dead-letter files) goes through a SecretScanner, so a
// leaked credential fails whichever test printed it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/server.h"
#include "support/cli/subprocess.h"
#include "support/e2e/run_output.h"
#include "support/e2e/secret_scan.h"

namespace ferrolt::reliability {

using testing::SecretScanner;
using Args = std::vector<std::string>;
using Json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr char kDatabase[] = "shop";
inline constexpr char kCheckpoints[] = "ferrolt_checkpoints";

using testing::Eventually;
using testing::LastLine;
using testing::LogRecords;
using testing::ToJson;

// An integer from the environment (the soak script sets them), else def.
int64_t EnvInt(const char* name, int64_t def);

// How the destination credentials reach a process.
enum class Credentials {
  kFlags,  // --destination-username, the password in FERROLT_DESTINATION_PASSWORD
  kInURI,  // both inside --destination-uri, percent-encoded
};

// The differences between the source and the destination.
struct Comparison {
  int64_t compared = 0;   // source documents looked at
  int64_t missing = 0;    // in the source, not in the destination
  int64_t extra = 0;      // in the destination, not in the source
  int64_t differing = 0;  // same _id, other bytes
  std::vector<std::string> examples;
  bool Same() const { return missing == 0 && extra == 0 && differing == 0; }
};

class ReliabilityTest : public ::testing::Test {
 protected:
  static constexpr char kUser[] = "kelvane-reliability";
  // Characters that a connection string must percent-encode, so that the
  // encoded form differs from the typed one and both are looked for.
  static constexpr char kPassword[] = "Xq4!crash:Secret@Pw%2F-93";
  static constexpr char kSourceUser[] = "mongo-reliability";
  static constexpr char kSourcePassword[] = "Src#Kill/Pw:77%25-reliab";

  void SetUp() override;
  void TearDown() override;

  // A fresh, empty destination (and checkpoint store) in place of the current one.
  void RestartDestination();

  // ferrolt <command> --run-id run_id against both servers with this test's
  // dead-letter directory and a free metrics port (returned through
  // metrics_port), then extra.
  Args Pipeline(const std::string& command, const std::string& run_id, const Args& extra,
                Credentials credentials, int* metrics_port = nullptr) const;
  // status or reset against the destination's checkpoint store.
  Args CheckpointCommand(const std::string& command, const Args& extra) const;
  // verify against both servers.
  Args Verify(const Args& extra) const;

  // Starts a process; null (and a test failure) when it cannot start.
  std::unique_ptr<testing::Subprocess> Start(const Args& args,
                                             Credentials credentials = Credentials::kFlags) const;
  // Waits for it (killing it after deadline) and scans what it printed.
  testing::ProcessResult Finish(testing::Subprocess& process, std::string_view where,
                                milliseconds deadline = seconds(120)) const;
  testing::ProcessResult Run(const Args& args, std::string_view where,
                             Credentials credentials = Credentials::kFlags) const;
  // GET path on a process's metrics endpoint; the body is scanned.
  std::optional<std::string> Scrape(int port, std::string_view path) const;

  // Checkpoint documents of one kind of a run, in _id order.
  std::vector<Json> Checkpoints(std::string_view kind, const std::string& run_id) const;
  // Moves the run's lease expiry to the epoch, as if its holder had died
  // long ago; false when the run has no lease document.
  bool ExpireLease(const std::string& run_id) const;

  // Every document of the collections, source against destination.
  Comparison Compare(const std::vector<std::string>& collections) const;
  // The secondary indexes of a collection by name: key and uniqueness.
  std::map<std::string, std::string> Indexes(const devserver::Server& server,
                                             std::string_view collection) const;
  std::string DeadLetterFile(const std::string& run_id) const;

  // Failures of this test so far (for loops that should stop early).
  static bool Failed() { return ::testing::Test::HasFailure(); }

  std::unique_ptr<devserver::Server> source_;
  std::unique_ptr<devserver::Server> destination_;
  std::string dlq_;
  SecretScanner destination_secret_{kUser, kPassword};
  SecretScanner source_secret_{kSourceUser, kSourcePassword};

 private:
  void scan(std::string_view where, std::string_view text) const;
};

}  // namespace ferrolt::reliability
