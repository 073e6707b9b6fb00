/*
 * Runs the ferrolt binary against two in-process servers and checks both what it prints and what
 * it leaves in the stores. Argument lists are built first, then a process is started with a
 * matching environment, and waiting for its end also passes its output to both secret scanners.
 * The credentials choice ties the first two steps together: the same value must go to the argument
 * builder and to the start, or the password is missing or given twice. The store helpers bypass
 * ferrolt and query the servers directly, so their answers don't depend on the program under test.
 */
#include "reliability/reliability_fixture.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "devserver/mongoc_util.h"
#include "support/devserver/dev_server.h"

namespace ferrolt::reliability {

using testing::FreePort;

namespace {

namespace tu = devserver::testutil;

// Initialised before main runs, so the registration is done by the time a test's SetUp starts a
// server. Nothing reads the pointer afterwards.
[[maybe_unused]] auto* const kMongoc = tu::RegisterMongocEnvironment();

void Append(Args& args, const Args& more) { args.insert(args.end(), more.begin(), more.end()); }

std::unique_ptr<devserver::Server> StartServer(const std::string& set_name, const char* user,
                                               const char* password) {
  devserver::Options o;
  o.set_name = set_name;
  o.user = user;
  o.password = password;
  // Long soaks replay from T0 through every write made since.
  o.oplog_size = 2000000;
  return support::StartDevServer(std::move(o));
}

}  // namespace

int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  // Set but empty counts as unset. Text that doesn't begin with a number makes std::stoll throw.
  if (v == nullptr || *v == '\0') return def;
  return std::stoll(v);
}

void ReliabilityTest::SetUp() {
  source_ = StartServer("rs0", kSourceUser, kSourcePassword);
  ASSERT_NE(source_, nullptr);
  destination_ = StartServer("dst", kUser, kPassword);
  ASSERT_NE(destination_, nullptr);
  dlq_ = ::testing::TempDir() + "ferrolt_reliability_dlq_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // Clears what an aborted earlier run of the same test left, which would otherwise be scanned and
  // read as this run's dead letters.
  std::filesystem::remove_all(dlq_);
}

void ReliabilityTest::TearDown() {
  // Both scans must come before the removal, since the dead-letter files are read only here and
  // not when a process finishes.
  destination_secret_.ExpectDirectory(dlq_);
  source_secret_.ExpectDirectory(dlq_);
  std::filesystem::remove_all(dlq_);
}

void ReliabilityTest::RestartDestination() {
  // The old server is destroyed before its successor starts. Argument lists built earlier still
  // carry the old server's URI, so build them again after this call.
  destination_.reset();
  destination_ = StartServer("dst", kUser, kPassword);
  ASSERT_NE(destination_, nullptr);
}

void ReliabilityTest::scan(std::string_view where, std::string_view text) const {
  destination_secret_.Expect(where, text);
  source_secret_.Expect(where, text);
}

Args ReliabilityTest::Pipeline(const std::string& command, const std::string& run_id,
                               const Args& extra, Credentials credentials,
                               int* metrics_port) const {
  // Picked anew on each call, so that processes running side by side, such as three racers on one
  // run, aren't all given one fixed port.
  const int port = FreePort();
  if (metrics_port != nullptr) *metrics_port = port;
  Args args = {
      command,  "--run-id", run_id, "--source-uri", source_->ReplicaSetURI(), "--source-database",
      kDatabase};
  if (credentials == Credentials::kInURI) {
    Append(args, {"--destination-uri", destination_->DirectURI()});
  } else {
    // No password is passed here. ChildEnv supplies it, provided that Start also gets kFlags.
    Append(args, {"--destination-uri", destination_->URIWithoutCredentials(/*direct=*/true),
                  "--destination-username", kUser});
  }
  Append(args, {"--deadletter-path", dlq_, "--observability-metrics-address",
                "127.0.0.1:" + std::to_string(port)});
  Append(args, extra);
  return args;
}

// The command has to stay the first argument, because ChildEnv looks at it to decide which
// password variable to set.
Args ReliabilityTest::CheckpointCommand(const std::string& command, const Args& extra) const {
  Args args = {command,
               "--checkpoint-uri",
               destination_->URIWithoutCredentials(/*direct=*/true),
               "--checkpoint-username",
               kUser,
               "--checkpoint-database",
               kDatabase};
  // status reads the dead-letter files too; reset has no such option.
  if (command == "status") Append(args, {"--deadletter-path", dlq_});
  Append(args, extra);
  return args;
}

Args ReliabilityTest::Verify(const Args& extra) const {
  Args args = {"verify",
               "--source-uri",
               source_->ReplicaSetURI(),
               "--source-database",
               kDatabase,
               "--destination-uri",
               destination_->URIWithoutCredentials(/*direct=*/true),
               "--destination-username",
               kUser,
               "--deadletter-path",
               dlq_,
               "--observability-metrics-address",
               "127.0.0.1:" + std::to_string(FreePort())};
  Append(args, extra);
  return args;
}

namespace {

// The environment of every ferrolt process: the password where the
// command reads it, debug logging (so that debug records are scanned too),
// and nothing inherited from the test runner.
std::map<std::string, std::string> ChildEnv(const Args& args, Credentials credentials,
                                            const char* password) {
  std::map<std::string, std::string> env = {{"FERROLT_LOG_LEVEL", "debug"}};
  const bool checkpoint_only =
      !args.empty() && (args.front() == "status" || args.front() == "reset");
  if (checkpoint_only) {
    // Chosen by command, whatever the credentials value, because these commands take
    // --checkpoint-username. With kInURI any other command gets only the log level here, its
    // password being inside the URI.
    env["FERROLT_CHECKPOINT_PASSWORD"] = password;
  } else if (credentials == Credentials::kFlags) {
    env["FERROLT_DESTINATION_PASSWORD"] = password;
  }
  return env;
}

}  // namespace

std::unique_ptr<testing::Subprocess> ReliabilityTest::Start(const Args& args,
                                                            Credentials credentials) const {
  auto p = testing::Subprocess::Start(FERROLT_BINARY, args, ChildEnv(args, credentials, kPassword));
  if (!p) {
    ADD_FAILURE() << "cannot start ferrolt: " << p.error().Text();
    return nullptr;
  }
  p->CloseStdin();
  return std::make_unique<testing::Subprocess>(std::move(*p));
}

testing::ProcessResult ReliabilityTest::Finish(testing::Subprocess& process, std::string_view where,
                                               milliseconds deadline) const {
  // Waiting comes first so that the scans cover the output up to the end of the process, including
  // one stopped at the deadline.
  auto r = process.Wait(deadline);
  scan(fmt::format("standard output of {}", where), r.out);
  scan(fmt::format("standard error of {}", where), r.err);
  return r;
}

testing::ProcessResult ReliabilityTest::Run(const Args& args, std::string_view where,
                                            Credentials credentials) const {
  auto p = Start(args, credentials);
  // Start has already recorded the failure, so the default result returned here describes no real
  // process.
  if (!p) return {};
  return Finish(*p, where);
}

std::optional<std::string> ReliabilityTest::Scrape(int port, std::string_view path) const {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(seconds(2));
  client.set_read_timeout(seconds(5));
  const auto res = client.Get(std::string(path));
  // Empty only when no HTTP response arrived. An error status still returns its body, so callers
  // can't take a value as success.
  if (!res) return std::nullopt;
  scan(fmt::format("{} on port {}", path, port), res->body);
  return res->body;
}

std::vector<Json> ReliabilityTest::Checkpoints(std::string_view kind,
                                               const std::string& run_id) const {
  std::vector<Json> out;
  for (const std::string& doc : destination_->Documents(kDatabase, kCheckpoints)) {
    Json j = ToJson(doc);
    // A document lacking either field reads as an empty string there and so doesn't match a
    // non-empty kind or run id.
    if (j.value("kind", "") == kind && j.value("run_id", "") == run_id) out.push_back(std::move(j));
  }
  return out;
}

bool ReliabilityTest::ExpireLease(const std::string& run_id) const {
  const tu::ClientPtr client = tu::Connect(destination_->DirectURI());
  const auto r =
      tu::RunCommand(client.get(), kDatabase,
                     fmt::format(R"({{"update": "{}", "updates": [{{"q": {{"_id": "lease::{}"}},
                   "u": {{"$set": {{"expires_at": {{"$date": {{"$numberLong": "0"}}}}}}}}}}]}})",
                                 kCheckpoints, run_id));
  EXPECT_TRUE(r.ok) << r.error.message;
  // The n field counts matched documents, so a lease already at the epoch still gives true, while
  // a missing one gives 0 and false. A failed command is never parsed.
  return r.ok && Json::parse(r.Text()).value("n", 0) == 1;
}

// Documents are matched by the bytes of _id and then compared byte for byte, so field order and
// number types count. With ids 1, 2, 3 in the source and 2, 3, 4 in the destination, compared is
// 3, extra is 1 and missing is 1.
Comparison ReliabilityTest::Compare(const std::vector<std::string>& collections) const {
  Comparison c;
  const auto note = [&](std::string text) {
    // The limit of ten examples spans all collections; the counters go on past it.
    if (c.examples.size() < 10) c.examples.push_back(std::move(text));
  };
  for (const std::string& coll : collections) {
    std::map<std::string, std::string> want;  // key: the _id element's bytes
    const auto key_of = [](const std::string& doc) {
      bson_t b;
      bson_iter_t it;
      if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(doc.data()), doc.size()) ||
          !bson_iter_init_find(&it, &b, "_id")) {
        return std::string("<no _id>");
      }
      bson_t key = BSON_INITIALIZER;
      bson_append_iter(&key, "_id", 3, &it);
      // Copies the one-field document out before bson_destroy frees its buffer. Being valid BSON
      // itself, the key can be printed with ToJson.
      std::string out(reinterpret_cast<const char*>(bson_get_data(&key)), key.len);
      bson_destroy(&key);
      return out;
    };
    for (std::string& d : source_->Documents(kDatabase, coll))
      want.emplace(key_of(d), std::move(d));
    std::set<std::string> seen;
    for (const std::string& got : destination_->Documents(kDatabase, coll)) {
      const std::string key = key_of(got);
      seen.insert(key);
      const auto it = want.find(key);
      if (it == want.end()) {
        ++c.extra;
        note(fmt::format("{}: extra {}", coll, ToJson(key).dump()));
      } else if (it->second != got) {
        ++c.differing;
        note(fmt::format("{}: differs {}\n    source      {}\n    destination {}", coll,
                         ToJson(key).dump(), ToJson(it->second).dump(), ToJson(got).dump()));
      }
    }
    for (const auto& [key, doc] : want) {
      ++c.compared;
      if (!seen.contains(key)) {
        ++c.missing;
        note(fmt::format("{}: missing {}", coll, ToJson(key).dump()));
      }
    }
  }
  return c;
}

std::map<std::string, std::string> ReliabilityTest::Indexes(const devserver::Server& server,
                                                            std::string_view collection) const {
  const tu::ClientPtr client = tu::Connect(server.DirectURI());
  const auto r = tu::RunCommand(client.get(), kDatabase,
                                fmt::format(R"({{"listIndexes": "{}"}})", collection));
  EXPECT_TRUE(r.ok) << r.error.message;
  std::map<std::string, std::string> out;
  if (!r.ok) return out;
  // Ordered JSON keeps the fields of a compound key in index order; the plain Json type would sort
  // them, making {b, a} look like {a, b}.
  const auto batch = nlohmann::ordered_json::parse(r.Text()).at("cursor").at("firstBatch");
  for (const auto& def : batch) {
    const std::string name = def.at("name");
    if (name == "_id_") continue;
    // A unique index on email gives {"email":1} unique.
    out[name] = def.at("key").dump() + (def.value("unique", false) ? " unique" : "");
  }
  return out;
}

std::string ReliabilityTest::DeadLetterFile(const std::string& run_id) const {
  return dlq_ + "/" + run_id + ".jsonl";
}

}  // namespace ferrolt::reliability
