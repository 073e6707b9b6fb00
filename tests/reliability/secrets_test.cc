// No credential in anything ferrolt prints, on the failure paths where a
// connection string or a password is closest to an error message: peers
// that refuse connections, wrong passwords (in flags, in the environment
// and inside the URI), and a run that writes dead letters, whose status,
// verify report and metrics are read too. The scanner looks for the
// password each case used.
#include <fmt/format.h>
#include <signal.h>

#include <filesystem>

#include "reliability/reliability_fixture.h"
#include "reliability/workload.h"
#include "support/mongo/closed_port.h"

namespace ferrolt::reliability {
namespace {

using testing::SecretScanner;

class Secrets : public ReliabilityTest {
 protected:
  static std::string URI(std::string_view user, std::string_view password, std::string_view address,
                         std::string_view options) {
    return fmt::format("mongodb://{}:{}@{}/?{}", SecretScanner::PercentEncode(user),
                       SecretScanner::PercentEncode(password), address, options);
  }
};

struct FailureCase {
  std::string name;
  // The arguments, given an address that refuses connections; the
  // password the case hands ferrolt.
  std::function<Args(const std::string& closed)> args;
  std::string password;
  std::map<std::string, std::string> env;
  std::string error;  // what the last line starts with
};

TEST_F(Secrets, FailingConnectionsPrintNoPassword) {
  constexpr char kWrong[] = "Wr0ng!Guess:Pw@x%41/9";
  constexpr char kFast[] = "serverSelectionTimeoutMS=1500&connectTimeoutMS=1000";
  const support::ClosedPort closed;
  const std::vector<FailureCase> cases = {
      {"destination refuses connections, credentials in the URI",
       [&](const std::string& nowhere) {
         Args a = Pipeline("snapshot", "secrets", {}, Credentials::kInURI);
         const auto uri = std::find(a.begin(), a.end(), "--destination-uri") + 1;
         *uri = URI(kUser, kPassword, nowhere, fmt::format("directConnection=true&{}", kFast));
         return a;
       },
       kPassword,
       {},
       "ferrolt: "},
      {"source refuses connections, credentials in the URI",
       [&](const std::string& nowhere) {
         Args a = Pipeline("snapshot", "secrets", {}, Credentials::kFlags);
         const auto uri = std::find(a.begin(), a.end(), "--source-uri") + 1;
         *uri = URI(kSourceUser, kSourcePassword, nowhere, kFast);
         return a;
       },
       kSourcePassword,
       {{"FERROLT_DESTINATION_PASSWORD", kPassword}},
       "ferrolt: "},
      {"wrong destination password in the environment",
       [&](const std::string&) { return Pipeline("snapshot", "secrets", {}, Credentials::kInURI); },
       kWrong,
       {{"FERROLT_DESTINATION_USERNAME", kUser}, {"FERROLT_DESTINATION_PASSWORD", kWrong}},
       "ferrolt: "},
      {"wrong destination password inside the URI",
       [&](const std::string&) {
         Args a = Pipeline("snapshot", "secrets", {}, Credentials::kInURI);
         const auto uri = std::find(a.begin(), a.end(), "--destination-uri") + 1;
         *uri = URI(kUser, kWrong, destination_->Address(),
                    "directConnection=true&authMechanism=PLAIN");
         return a;
       },
       kWrong,
       {},
       "ferrolt: "},
      {"wrong destination password as a flag",
       [&](const std::string&) {
         Args a = Pipeline("snapshot", "secrets", {}, Credentials::kInURI);
         a.insert(a.end(), {"--destination-password", kWrong});
         const auto uri = std::find(a.begin(), a.end(), "--destination-uri") + 1;
         *uri = destination_->URIWithoutCredentials(/*direct=*/true);
         a.insert(a.end(), {"--destination-username", kUser});
         return a;
       },
       kWrong,
       {},
       "ferrolt: "},
      {"status with a wrong checkpoint password",
       [&](const std::string&) {
         return CheckpointCommand("status", {"--run-id", "secrets"});
       },
       kWrong,
       {{"FERROLT_CHECKPOINT_PASSWORD", kWrong}},
       "ferrolt: "},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SecretScanner scanner(c.password == kSourcePassword ? kSourceUser : kUser, c.password);
    auto env = c.env;
    env["FERROLT_LOG_LEVEL"] = "debug";
    auto p = testing::Subprocess::Start(FERROLT_BINARY, c.args(closed.Address()), env);
    ASSERT_TRUE(p) << p.error().Text();
    p->CloseStdin();
    const auto r = Finish(*p, c.name);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(LastLine(r.err).starts_with(c.error)) << r.err;
    EXPECT_EQ(scanner.Expect("standard output of " + c.name, r.out), 0U);
    EXPECT_EQ(scanner.Expect("standard error of " + c.name, r.err), 0U) << r.err;
  }
}

TEST_F(Secrets, ARunWithDeadLettersPrintsNoPasswordAnywhere) {
  SeedWorkload(*source_, kDatabase, 40, 15);
  ASSERT_FALSE(HasFatalFailure());
  // Two accounts the destination refuses for good: they are dead-lettered.
  const auto st = destination_->ConfigureFailPoint(R"({"configureFailPoint": "failDocumentWrite",
      "mode": "alwaysOn", "data": {"filter": {"_id": {"$in": [3, 7]}}, "errorCode": 2,
      "errmsg": "refused for good by the test", "namespace": "shop.accounts",
      "operations": ["insert"]}})");
  ASSERT_TRUE(st) << st.error().Text();
  for (const Credentials credentials : {Credentials::kFlags, Credentials::kInURI}) {
    const std::string run = credentials == Credentials::kFlags ? "dlq-flags" : "dlq-uri";
    SCOPED_TRACE(run);
    int port = 0;
    auto p = Start(Pipeline("run", run, {"--snapshot-write-batch-size", "8"}, credentials, &port),
                   credentials);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->WaitForStderr("snapshot complete; transitioning to streaming", seconds(60)));
    const auto metrics = Scrape(port, "/metrics");
    ASSERT_TRUE(metrics.has_value());
    EXPECT_NE(metrics->find("ferrolt_dlq_total"), std::string::npos) << *metrics;
    Scrape(port, "/healthz");
    p->Signal(SIGINT);
    const auto r = Finish(*p, run);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The dead-letter file holds the two refused documents, and it is
    // scanned at the end of the test with everything else.
    ASSERT_TRUE(std::filesystem::exists(DeadLetterFile(run)));
    EXPECT_GT(std::filesystem::file_size(DeadLetterFile(run)), 0U);
    const auto status = Run(CheckpointCommand("status", {"--run-id", run}), "status " + run);
    EXPECT_EQ(status.exit_code, 0) << status.err;
    Run(CheckpointCommand("status", {"-o", "json", "--run-id", run}), "status -o json " + run);
    Run(CheckpointCommand("status", {}), "status of every run");
    // verify finds the two missing accounts, and says so without a secret.
    const auto v = Run(Verify({"--collection", "accounts", "--sample-size", "40"}), "verify");
    EXPECT_NE(v.out.find("missing in destination"), std::string::npos) << v.out << v.err;
  }
}

}  // namespace
}  // namespace ferrolt::reliability
