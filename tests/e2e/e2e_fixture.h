// The built ferrolt binary against two in-process dev servers: a source
// replica set and a destination that stands in for the proxy, with SASL PLAIN
// credentials. The checkpoint collection lives on the destination, as it does
// by default. Helpers seed the source, read the checkpoint documents and the
// copied data, inject faults, scrape the metrics endpoint and read the JSON
// log records of a run.
//
// Every run is checked for the destination password: it must never appear in
// what ferrolt prints.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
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

namespace ferrolt::e2e {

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

// How many times what occurs in text.
size_t Count(const std::string& text, std::string_view what);

// BSON bytes of a document written in Extended JSON (canonical where the
// type matters, e.g. {"$numberLong": "2"}).
std::string Bson(std::string_view json);
// Extended JSON of n documents with the _ids 0 to n-1 (32-bit integers).
std::vector<std::string> Numbered(int n);

// The value of one series (e.g. ferrolt_snapshot_docs_total{collection="a"})
// in a Prometheus text exposition, if present.
std::optional<double> SeriesValue(const std::string& exposition, std::string_view series);

// A dev server replica set named set_name, with credentials when user is
// not empty, keeping the commands it receives. Like a replica-set primary it
// writes an oplog no-op after each idle second, so the position of a change
// stream moves on a quiet source.
std::unique_ptr<devserver::Server> StartServer(const std::string& set_name, const char* user = "",
                                               const char* password = "");

class SnapshotE2E : public ::testing::Test {
 protected:
  static constexpr char kUser[] = "kelvane-e2e";
  // Distinctive, so that any leak is found by a plain text search.
  static constexpr char kPassword[] = "Zq7-e2e-DestinationSecret-41";

  void SetUp() override;
  void TearDown() override;
  // Fails the test for any form of the destination password in r's output.
  void ExpectNoSecret(const testing::ProcessResult& r) const;

  // A fresh, empty destination (and checkpoint store) in place of the current one.
  void RestartDestination();

  // ferrolt <command> --run-id run_id against the two servers, with the
  // dead-letter directory of this test and a free metrics port (remembered
  // for Scrape), then extra. The password reaches the process through its
  // environment.
  Args Pipeline(const std::string& command, const std::string& run_id,
                const Args& extra = {}) const;
  // Another source in place of the fixture's.
  Args Pipeline(const devserver::Server& source, const std::string& command,
                const std::string& run_id, const Args& extra = {}) const;
  // status -o json for one run, against the destination's checkpoint store.
  Args Status(const std::string& run_id) const;
  // ferrolt <command> against the destination's checkpoint store (status also
  // gets the dead-letter directory of this test), then extra.
  Args CheckpointCommand(const std::string& command, const Args& extra = {}) const;
  // ferrolt verify against the two servers, with the dead-letter directory of
  // this test and a free metrics port, then extra.
  Args Verify(const Args& extra = {}) const;
  // ferrolt deadletters <sub> --run-id run_id: retry connected to both
  // servers, list and resolve with this test's dead-letter directory alone;
  // then extra.
  Args DeadLetters(const std::string& sub, const std::string& run_id, const Args& extra = {}) const;

  // Runs to the end.
  testing::ProcessResult Run(const Args& args) const;
  // The same with standard input holding input (then closed) and env added
  // to the process's environment.
  testing::ProcessResult Run(const Args& args, std::string_view input,
                             const std::map<std::string, std::string>& env = {}) const;
  // Starts without waiting; null (and a test failure) when it cannot start.
  std::unique_ptr<testing::Subprocess> Start(const Args& args) const;
  // Waits for a started process to end.
  testing::ProcessResult Finish(testing::Subprocess& process,
                                milliseconds deadline = seconds(120)) const;

  // --- source ---
  // Creates the collection (also when docs is empty) with these documents.
  void Seed(std::string_view collection, const std::vector<std::string>& json_docs) const;
  // createIndexes on the source with the given index definitions (a JSON array).
  void CreateIndexes(std::string_view collection, std::string_view definitions) const;

  // --- destination ---
  // Checkpoint documents of one kind ("ckpt", "progress", "range", "lease")
  // of the run, in _id order.
  std::vector<Json> Checkpoints(std::string_view kind, const std::string& run_id) const;
  // The range documents of one collection, by index.
  std::vector<Json> Ranges(const std::string& run_id, std::string_view collection) const;
  // One update command on the checkpoint collection through a client.
  void UpdateCheckpoint(std::string_view filter, std::string_view update) const;
  // A command (Extended JSON) on the destination database through a client;
  // its reply. A refused command fails the test.
  Json DestinationCommand(std::string_view command) const;
  // Every source document of the collection is in the destination, byte for
  // byte, and nothing else.
  void ExpectCopied(std::string_view collection) const;
  // The same for every collection of the source database, and the
  // destination holds no other collection but the checkpoints.
  void ExpectSameAsSource() const;
  // The stream token stored in the run document (BSON bytes), empty when
  // none is stored.
  std::string StreamToken(const std::string& run_id) const;
  // The source database's change events after a resume token, as far as the
  // source has them now or as many as 2 s of reading bring while it keeps
  // changing (relaxed Extended JSON, parsed), without their documents.
  std::vector<Json> ChangesAfter(const std::string& token) const;
  // The run has stored a stream token after which the source has no change:
  // every change up to now has been written to the destination.
  bool CaughtUp(const std::string& run_id) const;
  // One command on the source database; fails the test when refused.
  void SourceCommand(std::string_view json) const;
  // The indexes of a collection other than _id_, by name: the key as JSON
  // in its order, followed by " unique" for a unique index.
  std::map<std::string, std::string> Indexes(const devserver::Server& server,
                                             std::string_view collection) const;
  // configureFailPoint on a server; fails the test when refused.
  static void FailPoint(devserver::Server& server, std::string_view json);
  // Makes the destination refuse every insert of the document with this
  // integer _id with a retryable error, so that the worker copying it keeps
  // retrying it and the run stays at a known point; Release lets it through.
  void Hold(int id, std::string_view collection) const;
  void Release() const;

  // Options for a predictable copy: plans of the strategy with about
  // samples ranges, workers range workers per collection, batches of 8.
  static Args Copying(int samples, int workers, const std::string& strategy = "ranged");
  // Starts a pipeline with the document id of collection held back and
  // returns once the process reports retrying it; null (and a test failure)
  // when it does not get there.
  std::unique_ptr<testing::Subprocess> StartHeld(const Args& args, int id,
                                                 std::string_view collection) const;

  // --- the metrics endpoint of the last pipeline built ---
  std::optional<std::string> Scrape(std::string_view path, int* status = nullptr) const;

  std::string DeadLetterFile(const std::string& run_id) const;

  // The options that connect a command to source and to the destination, with
  // the dead-letter directory of this test and a free metrics port.
  Args Connected(const devserver::Server& source) const;

  std::unique_ptr<devserver::Server> source_;
  std::unique_ptr<devserver::Server> destination_;
  std::string dlq_;
  // Everything a run printed, served or wrote is scanned for the
  // destination credentials in every form they can take.
  testing::SecretScanner secret_{kUser, kPassword};
  mutable int metrics_port_ = 0;
};

}  // namespace ferrolt::e2e
