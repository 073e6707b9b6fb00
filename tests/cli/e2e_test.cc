// The built ferrolt binary, run as a subprocess: output, exit status,
// signals, no network traffic on option or configuration errors, and the
// operations reaching their peers through the composed provider.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/open.h"
#include "cli/version.h"
#include "support/cli/subprocess.h"
#include "support/devserver/dev_server.h"
#include "support/mongo/closed_port.h"

namespace ferrolt {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Blocks until the process has ended, so callers can inspect output, exit status and side effects
// straight away.
testing::ProcessResult Ferrolt(const Args& args, const Env& env = {},
                               const std::string& input = "") {
  return testing::RunProcess(FERROLT_BINARY, args, env, input);
}

// The build passes the version in as a macro; when that is empty, the binary is expected to call
// itself "dev".
std::string ExpectedVersion() {
  const std::string v = FERROLT_EXPECTED_VERSION;
  return v.empty() ? "dev" : v;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The tests use it to prove that the error prefix is printed exactly once, or not
// at all.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A loopback listener standing in for the source and the destination: an
// option error must leave it without any connection attempt.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below. Without that
    // step URI would name port 0.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Once the socket listens, the kernel completes incoming connections by itself, so a client's
    // attempt shows up without any accept call.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string URI() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }
  // True when a connection is waiting to be accepted.
  bool Contacted() const {
    pollfd p{fd_, POLLIN, 0};
    // The zero timeout makes this a snapshot that never blocks. It is meaningful only after the
    // subprocess has ended, when no further attempt can arrive. Nothing accepts, so a waiting
    // connection is not consumed by asking.
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// With no arguments the help goes to stdout and counts as success, so stderr must stay empty.
TEST(E2E, AlonePrintsRootHelp) {
  const auto r = Ferrolt({});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("ferrolt: MongoDB-to-Kelvane migration.")) << r.out;
  EXPECT_NE(r.out.find("Available Commands:"), std::string::npos);
  EXPECT_NE(r.out.find("  version     Print build information\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(E2E, VersionFlagPrintsOneLine) {
  const std::string want =
      "ferrolt " + ExpectedVersion() + " " + std::string(cli::platformText()) + "\n";
  for (const std::string flag : {"--version", "-v"}) {
    SCOPED_TRACE(flag);
    // A bad option value in the environment shows that no configuration is loaded.
    const auto r = Ferrolt({flag}, {{"FERROLT_STREAM_WRITERS", "0"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

TEST(E2E, VersionCommand) {
  auto r = Ferrolt({"version", "-o", "json"});
  // The output is compared byte for byte, so key order, the two-space indent and the final newline
  // are all part of the contract.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\n  \"version\": \"" + ExpectedVersion() + "\",\n  \"platform\": \"" +
                       std::string(cli::platformText()) + "\"\n}\n");
  r = Ferrolt({"version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ferrolt " + ExpectedVersion() +
                       "\nplatform:   " + std::string(cli::platformText()) + "\n");
}

TEST(E2E, HelpCarriesTheRuleNotes) {
  // Help succeeds although the required options, such as the source URI, are not given.
  const auto r = Ferrolt({"run", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  // Each expected line is matched whole, including the column padding, so a change to a flag's
  // name, type, bounds, default or alignment shows up here.
  for (
      const std::string line : {
          "      --source-uri string                      mongodb:// URI of the cluster to migrate "
          "from, including any credentials (required)\n",
          "      --source-cursor-batch-size int           documents per cursor batch, for snapshot "
          "reads and the change stream (min 1, max 2147483647) (default 1000)\n",
          "      --snapshot-partition-strategy string     how a collection is split into _id "
          "ranges "
          "to copy in parallel: sampled|ranged|single (default \"sampled\")\n",
          "      --stream-batch-max-age duration          how long a partial batch waits before "
          "being flushed anyway (min 1ms) (default 500ms)\n",
          "      --source-collections-include strings     comma-separated collections to migrate "
          "(empty = every collection)\n",
      }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;
  }
  // The snapshot command does not take the stream group, so its help must not offer those flags
  // either.
  EXPECT_EQ(Ferrolt({"snapshot", "--help"}).out.find("--stream-writers"), std::string::npos);
}

// One failing command line. The want field holds only the text between the "ferrolt: " prefix and
// the final newline; the loop adds both.
struct ErrorCase {
  std::string name;
  Args args;
  Env env;
  std::string usage_of;  // the command whose usage precedes the error
  std::string want;
};

TEST(E2E, BadInputFailsWithUsageAndNoConnection) {
  // One listener serves every case and its queue is not drained, so a connection made in one case
  // would also fail the cases after it. The first reported case is the one to look at.
  const Listener peer;
  // Builds a command line whose source and destination both point at the listener, so contact with
  // either end is noticed. The extra arguments go last, which lets a case override an earlier
  // flag: "--destination-uri=" replaces the listener's address with an empty value.
  const auto with = [&peer](const std::string& cmd, Args more) {
    Args args = {cmd,    "--source-uri",      peer.URI(), "--source-database",
                 "shop", "--destination-uri", peer.URI()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string required = "run-id is required (set --run-id or FERROLT_RUN_ID)";
  // Some values sit just past a limit: 2147483648 is one above the largest int32. The
  // environment's 1000 is read as nanoseconds and reported as 1µs. An unconvertible environment
  // value is not a parse error: "eight" loads as 0 and then fails the minimum of 1, whereas the
  // malformed flag value "0x" is rejected while parsing. "run extra" supplies no options at all,
  // so the complaint about the argument must come before any about required options.
  const std::vector<ErrorCase> cases = {
      {"run id missing", with("run", {}), {}, "run", required},
      {"run id empty in the environment",
       with("run", {}),
       {{"FERROLT_RUN_ID", ""}},
       "run",
       required},
      {"run id malformed",
       with("run", {"--run-id", "a/b"}),
       {},
       "run",
       "run-id may contain only letters, digits, '.', '_' and '-', got \"a/b\""},
      {"writers zero",
       with("run", {"--run-id", "r1", "--stream-writers", "0"}),
       {},
       "run",
       "--stream-writers must be at least 1, got 0"},
      {"batch size above int32",
       with("run", {"--run-id", "r1", "--source-cursor-batch-size", "2147483648"}),
       {},
       "run",
       "--source-cursor-batch-size must be at most 2147483647, got 2147483648"},
      {"max age flag",
       with("run", {"--run-id", "r1", "--stream-batch-max-age", "500us"}),
       {},
       "run",
       "--stream-batch-max-age must be at least 1ms, got 500µs"},
      {"max age environment",
       with("run", {"--run-id", "r1"}),
       {{"FERROLT_STREAM_BATCH_MAX_AGE", "1000"}},
       "run",
       "--stream-batch-max-age must be at least 1ms, got 1µs"},
      {"strategy capitalised",
       with("run", {"--run-id", "r1", "--snapshot-partition-strategy", "Sampled"}),
       {},
       "run",
       "--snapshot-partition-strategy must be one of sampled|ranged|single, got \"Sampled\""},
      {"snapshot rejects stream flags",
       with("snapshot", {"--run-id", "r1", "--stream-writers", "4"}),
       {},
       "snapshot",
       "unknown flag: --stream-writers"},
      {"positional argument",
       {"run", "extra"},
       {},
       "run",
       "unknown command \"extra\" for \"ferrolt run\""},
      {"status output",
       {"status", "-o", "yaml"},
       {},
       "status",
       "--output must be one of table|json, got \"yaml\""},
      {"verify sample size",
       with("verify", {"--sample-size", "0"}),
       {},
       "verify",
       "--sample-size must be at least 1, got 0"},
      {"reset without force",
       {"reset", "--run-id", "r1"},
       {},
       "reset",
       "--force is required to confirm reset"},
      {"unknown flag",
       with("stream", {"--run-id", "r1", "--bogus"}),
       {},
       "stream",
       "unknown flag: --bogus"},
      {"malformed integer",
       with("run", {"--run-id", "r1", "--stream-writers", "0x"}),
       {},
       "run",
       "invalid argument \"0x\" for \"--stream-writers\" flag: parsing \"0x\": invalid syntax"},
      {"malformed duration",
       with("run", {"--run-id", "r1", "--limits-shutdown-timeout", "soon"}),
       {},
       "run",
       "invalid argument \"soon\" for \"--limits-shutdown-timeout\" flag: time: invalid duration "
       "\"soon\""},
      {"unconvertible environment",
       with("run", {"--run-id", "r1"}),
       {{"FERROLT_SNAPSHOT_WORKERS_PER_COLLECTION", "eight"}},
       "run",
       "--snapshot-workers-per-collection must be at least 1, got 0"},
      {"empty flag value",
       with("run", {"--run-id", "r1", "--destination-uri="}),
       {},
       "run",
       "--destination-uri is required"},
      {"empty required environment",
       {"run", "--run-id", "r1", "--source-uri", peer.URI(), "--destination-uri", peer.URI()},
       {{"FERROLT_SOURCE_DATABASE", ""}},
       "run",
       "--source-database is required"},
      {"missing flag value", {"run", "--run-id"}, {}, "run", "flag needs an argument: --run-id"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto r = Ferrolt(tc.args, tc.env);
    // Tells a normal exit from death by signal; a crash would otherwise look like just a wrong
    // exit code.
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The usage must belong to the subcommand, not the root, which shows that the command was
    // resolved before the error arose.
    EXPECT_TRUE(r.err.starts_with("Usage:\n  ferrolt " + tc.usage_of + " [flags]\n")) << r.err;
    // The error comes last, set off from the usage by a blank line, so it remains the final thing
    // a user sees.
    EXPECT_TRUE(r.err.ends_with("\n\nferrolt: " + tc.want + "\n")) << r.err;
    // The usage line "ferrolt run [flags]" has no colon after the name, so it does not add to this
    // count.
    EXPECT_EQ(Count(r.err, "ferrolt: "), 1U) << r.err;
    EXPECT_FALSE(peer.Contacted()) << "an option error reached the network";
  }
}

// Unlike ErrorCase this carries standard input, because reset reads a confirmation before it goes
// on. There is no usage field, since these failures must not print one.
struct OperationErrorCase {
  std::string name;
  Args args;
  std::string input;
  std::string want;
};

// The options pass their own rules, but the configuration as a whole does
// not: the operation fails before it opens anything.
TEST(E2E, AnInvalidConfigurationOpensNothing) {
  const Listener peer;
  const std::string scheme =
      "must be a mongodb:// URI pointing at the morrant-tolmen proxy, got scheme ";
  // Every option here satisfies its own rule, as the destination is present and not empty; only
  // its http scheme is wrong. The source is the listener, so opening the source before checking
  // the whole configuration would be noticed.
  const auto pipeline = [&peer](const std::string& cmd) {
    return Args{cmd,
                "--run-id",
                "r1",
                "--source-uri",
                peer.URI(),
                "--source-database",
                "shop",
                "--destination-uri",
                "http://127.0.0.1:1"};
  };
  const std::string bad_destination = "invalid config: destination.uri " + scheme + "\"http\"";
  const std::string no_checkpoint =
      "invalid config: checkpoint-uri required (set it, or destination-uri for it to follow)";
  const std::vector<OperationErrorCase> cases = {
      {"run", pipeline("run"), "", bad_destination},
      {"snapshot", pipeline("snapshot"), "", bad_destination},
      {"stream", pipeline("stream"), "", bad_destination},
      {"status without a checkpoint store", {"status"}, "", no_checkpoint},
      {"status with another scheme",
       {"status", "--checkpoint-uri", "couchbase://" + peer.URI().substr(10)},
       "",
       "invalid config: checkpoint-uri " + scheme + "\"couchbase\""},
      {"reset without a checkpoint store",
       {"reset", "--force", "--run-id", "r1"},
       "r1\n",
       no_checkpoint},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto r = Ferrolt(tc.args, {}, tc.input);
    EXPECT_EQ(r.exit_code, 1);
    // Only the end of stderr is compared, so other output may come before the error. Stdout is
    // left unchecked, as reset writes its prompt there.
    EXPECT_TRUE(r.err.ends_with("ferrolt: " + tc.want + "\n")) << r.err;
    EXPECT_EQ(Count(r.err, "ferrolt: "), 1U) << r.err;
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << "usage after a resolved command";
    EXPECT_FALSE(peer.Contacted()) << "an invalid configuration reached the network";
  }
}

// Gives each test a fresh development server that requires a login, plus a dead-letter path that
// does not exist yet. The helpers build the configuration and the matching flags from the same
// values, so the test process and the subprocess address the same checkpoint store.
class E2EWithProxy : public ::testing::Test {
 protected:
  static constexpr char kUser[] = "proxy-user";
  static constexpr char kPassword[] = "Pr0xy-pass";

  void SetUp() override {
    proxy_ = support::StartDevServer(
        {.user = kUser, .password = kPassword, .command_log_capacity = 1000});
    ASSERT_NE(proxy_, nullptr);
    // The path is the same for every test and every run, so a directory left behind by an
    // interrupted run would break the checks that nothing was created.
    std::filesystem::remove_all(dlq_);
  }
  void TearDown() override { std::filesystem::remove_all(dlq_); }

  // The URI leaves the credentials out, and they travel in their own fields. Opening the store
  // therefore also exercises the separate username and password options.
  config::CheckpointConfig Checkpoint() const {
    return {.URI = proxy_->URIWithoutCredentials(/*direct=*/true),
            .Username = kUser,
            .Password = kPassword,
            .Database = "ckdb",
            .Collection = "ferrolt_checkpoints"};
  }
  // The checkpoint options, which status and reset share.
  Args CheckpointFlags() const {
    // The collection is not passed as a flag, so the binary falls back to its default. Checkpoint
    // must keep naming that same default, "ferrolt_checkpoints", or the subprocess would look in
    // another collection than the one the test filled.
    const auto c = Checkpoint();
    return {"--checkpoint-uri",      c.URI,      "--checkpoint-username", c.Username,
            "--checkpoint-password", c.Password, "--checkpoint-database", c.Database};
  }
  // status opens the dead-letter store as well.
  Args Status() const {
    return With({"status", "-o", "json", "--deadletter-path", dlq_}, CheckpointFlags());
  }
  // Takes args by value, so the caller's list is untouched and the extended copy is returned.
  static Args With(Args args, const Args& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::unique_ptr<devserver::Server> proxy_;
  const std::string dlq_ = ::testing::TempDir() + "e2e_dlq";
};

TEST_F(E2EWithProxy, StatusAndResetReachTheCheckpointStore) {
  {
    const base::Context ctx;
    // Seeds one run in this process and closes the store before the binary starts, so whatever
    // status reports must have come back from the server.
    auto store = checkpoint::Open(ctx, Checkpoint());
    ASSERT_TRUE(store) << store.error().Text();
    ASSERT_TRUE((*store)->Init(ctx));
    // The last argument, "rs0", is what status later reports as SourceCluster.
    ASSERT_TRUE((*store)->CreateRun(ctx, "r1", "v1", "rs0"));
    ASSERT_TRUE((*store)->Close(ctx));
  }

  auto r = Ferrolt(Status());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto runs = nlohmann::json::parse(r.out);
  ASSERT_EQ(runs.size(), 1U) << r.out;
  EXPECT_EQ(runs[0].at("RunID"), "r1");
  EXPECT_EQ(runs[0].at("SourceCluster"), "rs0");
  // status reads the dead-letter store and creates nothing: the directory
  // it names does not come into being.
  r = Ferrolt(With({"status", "--run-id", "r1", "--deadletter-path", dlq_}, CheckpointFlags()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The text output derives the file name from the run id: r1 becomes r1.jsonl under the given
  // path. A missing file is reported as absent and is not an error.
  EXPECT_NE(
      r.out.find("dlq_file:          " + dlq_ + "/r1.jsonl (absent: nothing dead-lettered here)\n"),
      std::string::npos)
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(dlq_)) << "status made the dead-letter directory";

  // The run id on standard input answers the confirmation prompt; --force alone is not enough to
  // carry out the reset.
  r = Ferrolt(With({"reset", "--force", "--run-id", "r1"}, CheckpointFlags()), {}, "r1\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Count(r.err, "ferrolt: "), 0U) << r.err;

  r = Ferrolt(Status());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // An empty list is still valid JSON and a success, so scripts can parse the result whether or
  // not any runs exist.
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(r.err.find("adapter shutdown reported errors"), std::string::npos) << r.err;
}

TEST_F(E2EWithProxy, AnUnreachableSourceStopsTheRunBeforeTheDestination) {
  // Provides an address where nothing listens, so connecting to the source has to fail.
  const support::ClosedPort source;
  // Empties the log just before the subprocess starts, so that any command counted below was sent
  // during its run.
  proxy_->ClearReceivedCommands();
  // The short timeouts in the source URI make the driver give up after about 300 ms; its default
  // server selection timeout is 30 seconds.
  const auto r = Ferrolt(
      {"snapshot", "--run-id", "r1", "--source-uri",
       "mongodb://" + source.Address() + "/?serverSelectionTimeoutMS=300&connectTimeoutMS=200",
       "--source-database", "shop", "--destination-uri",
       proxy_->URIWithoutCredentials(/*direct=*/true), "--deadletter-path", dlq_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("ferrolt: source: mongo ping: "), std::string::npos) << r.err;
  EXPECT_EQ(Count(r.err, "ferrolt: "), 1U) << r.err;
  // No checkpoint URI is given, so it follows the destination's. The empty log therefore covers
  // the checkpoint store as well as the destination.
  EXPECT_EQ(proxy_->ReceivedCommands().size(), 0U) << "the destination was contacted";
  EXPECT_FALSE(std::filesystem::exists(dlq_)) << "the dead-letter store was opened";
}

// reset waits for its confirmation on standard input, which is where these
// tests interrupt it.
const std::string kPrompt = "Type the run-id to confirm: ";

TEST(E2E, FirstSignalDoesNotEndTheProcess) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto p = testing::Subprocess::Start(FERROLT_BINARY, {"reset", "--force", "--run-id", "r1"}, {});
    ASSERT_TRUE(p) << p.error().Text();
    // The prompt shows that the process is up and about to read its confirmation. A signal sent
    // straight after the start could arrive during startup and test something else.
    ASSERT_TRUE(p->WaitForStdout(kPrompt, seconds(30)));
    p->Signal(sig);
    // The process must still be able to read after the signal. Writing the answer and then closing
    // the input means that no read can block for ever, so Wait gets a result.
    ASSERT_TRUE(p->Write("r1\n"));
    p->CloseStdin();
    const auto r = p->Wait();
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    // Either outcome is accepted, since no checkpoint store is named and reset may fail after its
    // confirmation. What must hold is that success prints no error and failure prints exactly one.
    EXPECT_EQ(Count(r.err, "ferrolt: "), r.exit_code == 0 ? 0U : 1U) << r.err;
  }
}

TEST(E2E, SecondSignalEndsTheProcessAtOnce) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto p = testing::Subprocess::Start(FERROLT_BINARY, {"reset", "--force", "--run-id", "r1"}, {});
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_TRUE(p->WaitForStdout(kPrompt, seconds(30)));
    // The process stays blocked on its input, so only a signal can end it.
    // Signals sent close together may merge into one, so keep sending.
    const auto until = std::chrono::steady_clock::now() + seconds(30);
    // Counts the signals sent, to show afterwards that it took more than one.
    int sent = 0;
    // The deadline stops the loop if the process ignores every signal; the checks below then
    // report that instead of hanging.
    while (!p->Ended() && std::chrono::steady_clock::now() < until) {
      p->Signal(sig);
      ++sent;
      // Waits up to 10 times 10 ms, about 100 ms, between signals. That gives the process time to
      // handle each one separately, and the wait is cut short as soon as it ends.
      for (int i = 0; i < 10 && !p->Ended(); ++i) std::this_thread::sleep_for(milliseconds(10));
    }
    const auto r = p->Wait(seconds(1));
    // The process has to die from the signal itself instead of exiting with a code, so that a
    // parent shell can see which signal ended it.
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, sig);
    // Had the first signal killed the process, the wait after it would normally have noticed and
    // left the count at 1.
    EXPECT_GE(sent, 2) << "the first signal alone must not end it";
  }
}

}  // namespace
}  // namespace ferrolt
