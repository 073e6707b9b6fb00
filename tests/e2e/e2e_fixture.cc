/*
 * Starts a source and a password-protected destination for each test, runs the ferrolt binary
 * against them as a child process, and compares what the two servers hold. Argument builders make
 * the command line, Run or the pair Start and Finish execute it with the password passed through
 * the environment, and other helpers read documents, indexes and checkpoints straight from the
 * servers. Building a pipeline command line also picks the metrics port that Scrape uses later, so
 * the order of those calls matters. Process output, scraped pages and the dead-letter directory go
 * through one shared secret check. Hold and Release set and clear a destination fail point, so a
 * test can act while a copy is stuck.
 */
#include "e2e/e2e_fixture.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "devserver/mongoc_util.h"
#include "support/devserver/dev_server.h"

namespace ferrolt::e2e {

using testing::FreePort;

namespace {

namespace tu = devserver::testutil;

// Evaluated during static initialisation for the side effect of the call; nothing reads the
// pointer, hence maybe_unused.
[[maybe_unused]] auto* const kMongoc = tu::RegisterMongocEnvironment();

// more must not be args itself: inserting a vector's own range into it is undefined.
void Append(Args& args, const Args& more) { args.insert(args.end(), more.begin(), more.end()); }

}  // namespace

// The result can be null; SetUp and RestartDestination assert on it before using the server.
std::unique_ptr<devserver::Server> StartServer(const std::string& set_name, const char* user,
                                               const char* password) {
  devserver::Options o;
  o.set_name = set_name;
  o.user = user;
  o.password = password;
  o.command_log_capacity = 20000;
  o.noop_interval = seconds(1);
  return support::StartDevServer(std::move(o));
}

namespace {

// The first batch of a command's cursor reply, parsed with the order of
// every document's keys kept.
nlohmann::ordered_json FirstBatch(const tu::CommandResult& r) {
  // A refused command is recorded as a failure but yields an empty array, so callers loop zero
  // times instead of throwing on a missing cursor.
  EXPECT_TRUE(r.ok) << r.error.message;
  if (!r.ok) return nlohmann::ordered_json::array();
  // No getMore follows, so the reply has to fit in its first batch.
  return nlohmann::ordered_json::parse(r.Text()).at("cursor").at("firstBatch");
}

}  // namespace

// Overlapping matches count, because the search resumes one character on: "aa" occurs twice in
// "aaa". An empty what matches at each position and at the end, giving text.size() + 1.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Returns the document's raw bytes. They may contain NULs, so the length comes from the document,
// and they are copied because doc is freed on return.
std::string Bson(std::string_view json) {
  const tu::BsonPtr doc = tu::Doc(json);
  return {reinterpret_cast<const char*>(bson_get_data(doc.get())), doc->len};
}

// The _id is a 32-bit and n a 64-bit integer, so a copy that changes a numeric kind differs in its
// bytes. The pad letter cycles through the alphabet: document 27 gets 40 times "b". Zero or less
// gives no documents.
std::vector<std::string> Numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(fmt::format(
        R"({{"_id": {{"$numberInt": "{0}"}}, "n": {{"$numberLong": "{0}"}}, "pad": "{1}"}})", i,
        std::string(40, static_cast<char>('a' + i % 26))));
  }
  return out;
}

// Returns nullopt when the series is absent, which a caller can tell from a value of 0. The series
// must be spelled with its labels exactly as exposed, and the first matching line wins.
std::optional<double> SeriesValue(const std::string& exposition, std::string_view series) {
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    // The space must follow at once, so "foo" matches neither "foo_total 3" nor "foo{a="b"} 3".
    // The size test keeps the index inside the line.
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

void SnapshotE2E::SetUp() {
  source_ = StartServer("rs0");
  ASSERT_NE(source_, nullptr);
  destination_ = StartServer("dst", kUser, kPassword);
  ASSERT_NE(destination_, nullptr);
  dlq_ = ::testing::TempDir() + "ferrolt_e2e_dlq_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // Dead letters left by an earlier run of the same test would otherwise be read as this one's.
  std::filesystem::remove_all(dlq_);
}

void SnapshotE2E::TearDown() {
  // The check has to come before the removal, while the files still exist.
  secret_.ExpectDirectory(dlq_);
  std::filesystem::remove_all(dlq_);
}

void SnapshotE2E::ExpectNoSecret(const testing::ProcessResult& r) const {
  secret_.Expect("standard output", r.out);
  secret_.Expect("standard error", r.err);
}

void SnapshotE2E::RestartDestination() {
  // Destroys the old server before the new one starts; plain assignment would have both alive for
  // a while. Argument lists built earlier carry the old server's URI, so build them again
  // afterwards.
  destination_.reset();
  destination_ = StartServer("dst", kUser, kPassword);
  ASSERT_NE(destination_, nullptr);
}

Args SnapshotE2E::Pipeline(const std::string& command, const std::string& run_id,
                           const Args& extra) const {
  return Pipeline(*source_, command, run_id, extra);
}

Args SnapshotE2E::Pipeline(const devserver::Server& source, const std::string& command,
                           const std::string& run_id, const Args& extra) const {
  Args args = {command, "--run-id", run_id};
  Append(args, Connected(source));
  Append(args, extra);
  return args;
}

Args SnapshotE2E::Verify(const Args& extra) const {
  Args args = {"verify"};
  Append(args, Connected(*source_));
  Append(args, extra);
  return args;
}

// Only retry gets the connection options, since it reads the source and writes the destination
// again; the other subcommands get just the dead-letter path.
Args SnapshotE2E::DeadLetters(const std::string& sub, const std::string& run_id,
                              const Args& extra) const {
  Args args = {"deadletters", sub, "--run-id", run_id};
  if (sub == "retry") {
    Append(args, Connected(*source_));
  } else {
    Append(args, {"--deadletter-path", dlq_});
  }
  Append(args, extra);
  return args;
}

// Each call replaces metrics_port_. Building a verify or retry command line while a run is live
// therefore points Scrape at the new port, not at the live run's.
Args SnapshotE2E::Connected(const devserver::Server& source) const {
  metrics_port_ = FreePort();
  return {"--source-uri",
          source.ReplicaSetURI(),
          "--source-database",
          kDatabase,
          "--destination-uri",
          destination_->URIWithoutCredentials(/*direct=*/true),
          "--destination-username",
          kUser,
          "--deadletter-path",
          dlq_,
          "--observability-metrics-address",
          "127.0.0.1:" + std::to_string(metrics_port_)};
}

Args SnapshotE2E::Status(const std::string& run_id) const {
  return CheckpointCommand("status", {"-o", "json", "--run-id", run_id});
}

// Checkpoints are kept in the destination's copy of kDatabase, so the checkpoint options name that
// server and database.
Args SnapshotE2E::CheckpointCommand(const std::string& command, const Args& extra) const {
  Args args = {command,
               "--checkpoint-uri",
               destination_->URIWithoutCredentials(/*direct=*/true),
               "--checkpoint-username",
               kUser,
               "--checkpoint-database",
               kDatabase};
  if (command == "status") Append(args, {"--deadletter-path", dlq_});
  Append(args, extra);
  return args;
}

namespace {

// The environment of every ferrolt process: the password, extra, and nothing
// that the test runner's own environment could add. A pipeline's checkpoint
// store takes the destination's credentials; status and reset have only the
// checkpoint's own option.
std::map<std::string, std::string> ChildEnv(const Args& args, const char* password,
                                            std::map<std::string, std::string> extra = {}) {
  // Looks at the first argument only, so the command name must lead the list, as the builders
  // above arrange.
  const bool checkpoint_only =
      !args.empty() && (args.front() == "status" || args.front() == "reset");
  // Written last, so it replaces an entry of the same name that a caller passed in extra.
  extra[checkpoint_only ? "FERROLT_CHECKPOINT_PASSWORD" : "FERROLT_DESTINATION_PASSWORD"] =
      password;
  return extra;
}

}  // namespace

testing::ProcessResult SnapshotE2E::Run(const Args& args) const { return Run(args, ""); }

// A non-zero exit is not a failure here; callers judge exit_code themselves.
testing::ProcessResult SnapshotE2E::Run(const Args& args, std::string_view input,
                                        const std::map<std::string, std::string>& env) const {
  auto r = testing::RunProcess(FERROLT_BINARY, args, ChildEnv(args, kPassword, env), input);
  ExpectNoSecret(r);
  return r;
}

// Returns null after recording the failure, so callers test the pointer first. Output is checked
// for the secret only once the process goes through Finish.
std::unique_ptr<testing::Subprocess> SnapshotE2E::Start(const Args& args) const {
  auto p = testing::Subprocess::Start(FERROLT_BINARY, args, ChildEnv(args, kPassword));
  if (!p) {
    ADD_FAILURE() << "cannot start ferrolt: " << p.error().Text();
    return nullptr;
  }
  // With its input closed, a child that reads it sees end of file instead of waiting for text no
  // one will send.
  p->CloseStdin();
  return std::make_unique<testing::Subprocess>(std::move(*p));
}

testing::ProcessResult SnapshotE2E::Finish(testing::Subprocess& process,
                                           milliseconds deadline) const {
  auto r = process.Wait(deadline);
  ExpectNoSecret(r);
  return r;
}

void SnapshotE2E::Seed(std::string_view collection,
                       const std::vector<std::string>& json_docs) const {
  std::vector<std::string> docs;
  docs.reserve(json_docs.size());
  for (const std::string& j : json_docs) docs.push_back(Bson(j));
  const auto st = source_->Insert(kDatabase, collection, docs);
  // A fatal assertion returns from this helper only; the calling test goes on unless it checks for
  // the failure. The same holds for the other void helpers here that use ASSERT.
  ASSERT_TRUE(st) << st.error().Text();
}

// definitions is spliced in unquoted and must be a JSON array, such as [{"key": {"n": 1}, "name":
// "n_1"}].
void SnapshotE2E::CreateIndexes(std::string_view collection, std::string_view definitions) const {
  const tu::ClientPtr client = tu::Connect(source_->DirectURI());
  const auto r = tu::RunCommand(
      client.get(), kDatabase,
      fmt::format(R"({{"createIndexes": "{}", "indexes": {}}})", collection, definitions));
  ASSERT_TRUE(r.ok) << r.error.message;
}

std::vector<Json> SnapshotE2E::Checkpoints(std::string_view kind, const std::string& run_id) const {
  std::vector<Json> out;
  for (const std::string& doc : destination_->Documents(kDatabase, kCheckpoints)) {
    Json j = ToJson(doc);
    // The defaults make a document without a kind or run_id count as no match instead of throwing.
    if (j.value("kind", "") == kind && j.value("run_id", "") == run_id) out.push_back(std::move(j));
  }
  return out;
}

std::vector<Json> SnapshotE2E::Ranges(const std::string& run_id,
                                      std::string_view collection) const {
  std::vector<Json> out;
  for (Json& r : Checkpoints("range", run_id)) {
    if (r.at("collection") == collection) out.push_back(std::move(r));
  }
  // Compared as numbers, so range 10 follows range 9 and callers can address ranges by position.
  std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a.at("index").get<int64_t>() < b.at("index").get<int64_t>();
  });
  return out;
}

void SnapshotE2E::UpdateCheckpoint(std::string_view filter, std::string_view update) const {
  const Json reply = DestinationCommand(fmt::format(
      R"({{"update": "{}", "updates": [{{"q": {}, "u": {}}}]}})", kCheckpoints, filter, update));
  // n counts matched documents, so an update that leaves the document as it was still passes.
  ASSERT_EQ(reply.value("n", -1), 1) << "no checkpoint document matched " << filter;
}

Json SnapshotE2E::DestinationCommand(std::string_view command) const {
  const tu::ClientPtr client = tu::Connect(destination_->DirectURI());
  const auto r = tu::RunCommand(client.get(), kDatabase, command);
  EXPECT_TRUE(r.ok) << command << ": " << r.error.message;
  // A refused command yields a null Json, on which at() throws.
  return r.ok ? Json::parse(r.Text()) : Json();
}

void SnapshotE2E::ExpectCopied(std::string_view collection) const {
  SCOPED_TRACE(std::string("collection ") + std::string(collection));
  const std::vector<std::string> want = source_->Documents(kDatabase, collection);
  const std::vector<std::string> got = destination_->Documents(kDatabase, collection);
  // Fatal, because the loop below indexes got by positions taken from want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Both servers keep documents in _id order, so position i is the same _id.
    EXPECT_TRUE(got[i] == want[i])
        << "document " << i << " differs:\n  source " << ToJson(want[i]).dump()
        << "\n  destination " << ToJson(got[i]).dump();
  }
}

namespace {

std::set<std::string> CollectionNames(const devserver::Server& server) {
  const tu::ClientPtr client = tu::Connect(server.DirectURI());
  std::set<std::string> out;
  for (const auto& c : FirstBatch(tu::RunCommand(client.get(), kDatabase,
                                                 R"({"listCollections": 1, "nameOnly": true})"))) {
    out.insert(c.at("name").get<std::string>());
  }
  return out;
}

}  // namespace

// Names are compared first because ExpectCopied alone cannot tell an empty collection from an
// absent one: both give no documents. The source must be quiet, as the servers are read one after
// the other.
void SnapshotE2E::ExpectSameAsSource() const {
  const std::set<std::string> source = CollectionNames(*source_);
  std::set<std::string> destination = CollectionNames(*destination_);
  // The run's own checkpoint collection shares the database and has no counterpart on the source.
  destination.erase(kCheckpoints);
  EXPECT_EQ(destination, source);
  for (const std::string& collection : source) ExpectCopied(collection);
}

// Returns the token's bytes, or an empty string when the run has no checkpoint or its checkpoint
// has no binary token yet. Works on BSON directly, since ChangesAfter needs the exact bytes back.
std::string SnapshotE2E::StreamToken(const std::string& run_id) const {
  for (const std::string& raw : destination_->Documents(kDatabase, kCheckpoints)) {
    // A view over raw that owns nothing; raw must outlive it, as it does within one pass of the
    // loop.
    bson_t doc;
    if (!bson_init_static(&doc, reinterpret_cast<const uint8_t*>(raw.data()), raw.size())) continue;
    bson_iter_t it;
    // Gives an empty string for a missing or non-string field. It moves the shared iterator, so
    // the token lookup below has to search again.
    const auto text = [&](const char* key) {
      return bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_UTF8(&it)
                 ? std::string(bson_iter_utf8(&it, nullptr))
                 : std::string();
    };
    if (text("kind") != "ckpt" || text("run_id") != run_id) continue;
    if (!bson_iter_init_find(&it, &doc, "stream_token") || !BSON_ITER_HOLDS_BINARY(&it)) return {};
    bson_subtype_t subtype;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(&it, &subtype, &len, &data);
    return {reinterpret_cast<const char*>(data), len};
  }
  return {};
}

std::vector<Json> SnapshotE2E::ChangesAfter(const std::string& token) const {
  std::vector<Json> out;
  bson_t resume;
  // An empty token is rejected here too, being shorter than any BSON document; CaughtUp tests for
  // that first.
  if (!bson_init_static(&resume, reinterpret_cast<const uint8_t*>(token.data()), token.size())) {
    ADD_FAILURE() << "a resume token that is not a BSON document";
    return out;
  }
  const tu::ClientPtr client = tu::Connect(source_->DirectURI());
  mongoc_database_t* db = mongoc_client_get_database(client.get(), kDatabase);
  // The server waits about 20 ms for new changes before it answers with an empty batch, so a quiet
  // source ends the loop quickly.
  tu::BsonPtr opts = tu::Doc(R"({"maxAwaitTimeMS": 20})");
  BSON_APPEND_DOCUMENT(opts.get(), "resumeAfter", &resume);
  {
    // Reads until the first batch the source has nothing for, or for 2 s:
    // while a writer keeps the source changing, every batch has something,
    // and an unbounded read ran for minutes, long enough for the source's
    // oplog to drop the position a run under test still had to resume
    // from. Callers look at the first changes, or at there being none.
    // Documents are left out: a test may store values no JSON text can show.
    const tu::StreamPtr stream(mongoc_database_watch(
        db,
        tu::Doc(R"({"pipeline": [{"$project": {"fullDocument": 0, "updateDescription": 0}}]})")
            .get(),
        opts.get()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const bson_t* event;
    while (std::chrono::steady_clock::now() < until &&
           mongoc_change_stream_next(stream.get(), &event)) {
      // The event belongs to the stream and is valid only until the next call, so it is converted
      // at once.
      out.push_back(Json::parse(tu::Json(event)));
    }
    bson_error_t err;
    // The loop also stops on an error. Without this check a broken stream would look like a source
    // with no changes left, and CaughtUp would report true.
    EXPECT_FALSE(mongoc_change_stream_error_document(stream.get(), &err, nullptr)) << err.message;
  }
  // The inner block has already destroyed the stream, so the database handle goes after it and
  // before the client.
  mongoc_database_destroy(db);
  return out;
}

// Judged by the stored checkpoint: changes applied but not yet checkpointed still count as behind.
// The whole database is watched, so a change to a collection outside the run's scope counts as
// well.
bool SnapshotE2E::CaughtUp(const std::string& run_id) const {
  const std::string token = StreamToken(run_id);
  return !token.empty() && ChangesAfter(token).empty();
}

void SnapshotE2E::SourceCommand(std::string_view json) const {
  const tu::ClientPtr client = tu::Connect(source_->DirectURI());
  const auto r = tu::RunCommand(client.get(), kDatabase, json);
  ASSERT_TRUE(r.ok) << json << ": " << r.error.message;
}

std::map<std::string, std::string> SnapshotE2E::Indexes(const devserver::Server& server,
                                                        std::string_view collection) const {
  const tu::ClientPtr client = tu::Connect(server.DirectURI());
  const auto batch = FirstBatch(tu::RunCommand(
      client.get(), kDatabase, fmt::format(R"({{"listIndexes": "{}"}})", collection)));
  std::map<std::string, std::string> out;
  for (const auto& def : batch) {
    const std::string name = def.at("name");
    // Skips the index MongoDB creates on _id by default, leaving the ones a test has to account
    // for.
    if (name == "_id_") continue;
    // Key order is kept, so an index on a then b differs from one on b then a. Of the options only
    // unique is shown; others do not affect a comparison.
    out[name] = def.at("key").dump() + (def.value("unique", false) ? " unique" : "");
  }
  return out;
}

void SnapshotE2E::FailPoint(devserver::Server& server, std::string_view json) {
  const auto st = server.ConfigureFailPoint(json);
  ASSERT_TRUE(st) << st.error().Text();
}

// Refuses the insert of one document until Release, with an error the run retries instead of
// dead-lettering at once; StartHeld relies on that. The id must belong to a seeded document with a
// 32-bit _id, as Numbered makes them.
void SnapshotE2E::Hold(int id, std::string_view collection) const {
  FailPoint(*destination_, fmt::format(R"({{"configureFailPoint": "failDocumentWrite",
      "mode": "alwaysOn", "data": {{"filter": {{"_id": {{"$numberInt": "{}"}}}},
      "errorCode": 91, "errmsg": "held back by the e2e fail point",
      "namespace": "{}.{}", "operations": ["insert"]}}}})",
                                       id, kDatabase, collection));
}

// Turns off failDocumentWrite whoever set it; a failCommand fail point stays on.
void SnapshotE2E::Release() const {
  FailPoint(*destination_, R"({"configureFailPoint": "failDocumentWrite", "mode": "off"})");
}

// Small batches leave a held copy partly written: 120 documents at 8 per batch take at least 15
// batches.
Args SnapshotE2E::Copying(int samples, int workers, const std::string& strategy) {
  return {"--snapshot-partition-strategy",     strategy,
          "--snapshot-range-samples",          std::to_string(samples),
          "--snapshot-workers-per-collection", std::to_string(workers),
          "--snapshot-write-batch-size",       "8",
          "--snapshot-range-min-batches",      "0"};
}

std::unique_ptr<testing::Subprocess> SnapshotE2E::StartHeld(const Args& args, int id,
                                                            std::string_view collection) const {
  // Set before the process starts, or the copy could get past the document first.
  Hold(id, collection);
  auto p = Start(args);
  if (!p) return nullptr;
  // The retry record proves that the copy has reached the held document. The caller then makes its
  // changes and calls Release to let the copy finish.
  if (!p->WaitForStderr("\"msg\":\"retry in progress\"", seconds(60))) {
    ADD_FAILURE() << "the held document was never retried:\n" << p->Wait(seconds(1)).err;
    return nullptr;
  }
  return p;
}

// Returns nullopt only when no HTTP response came, leaving *status untouched. An error status
// still returns its body, so callers who care pass status.
std::optional<std::string> SnapshotE2E::Scrape(std::string_view path, int* status) const {
  httplib::Client client("127.0.0.1", metrics_port_);
  client.set_connection_timeout(seconds(2));
  client.set_read_timeout(seconds(5));
  const auto res = client.Get(std::string(path));
  if (!res) return std::nullopt;
  if (status != nullptr) *status = res->status;
  secret_.Expect(path, res->body);
  return res->body;
}

std::string SnapshotE2E::DeadLetterFile(const std::string& run_id) const {
  return dlq_ + "/" + run_id + ".jsonl";
}

}  // namespace ferrolt::e2e
