// The command tree as the process entry runs it, over a fake service.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/run_options.h"
#include "cli/version.h"
#include "support/cli/cli_runner.h"

namespace ferrolt::cli {
namespace {

using Args = std::vector<std::string>;

// The options every pipeline command needs besides the run id.
Args Required(Args more) {
  // The shared options come first and the caller's after them, so a test can override one by
  // repeating it: "--source-uri=" in more wins over the URI given here.
  Args args = {"--source-uri", "mongodb://src:27017", "--source-database",
               "shop",         "--destination-uri",   "mongodb://proxy:27017"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Puts the command word in front of the shared options, giving for example "run --source-uri ...
// --run-id r1".
Args Cmd(const std::string& name, Args more) {
  Args args = Required(std::move(more));
  args.insert(args.begin(), name);
  return args;
}

// The usage a command prints after an error (before the error line).
std::string UsageHead(const std::string& path) {
  // Covers just the first two lines of the usage, enough to tell which command printed it without
  // tying the tests to the full option list.
  return "Usage:\n  ferrolt " + path + " [flags]\n";
}

TEST(Pipeline, EachCommandRunsItsPhase) {
  // The command name and the phase name agree except for run, which asks the service for "full".
  for (const auto& [command, phase] : std::vector<std::pair<std::string, std::string>>{
           {"run", "full"}, {"snapshot", "snapshot"}, {"stream", "stream"}}) {
    SCOPED_TRACE(command);
    testing::CLIRunner r;
    const auto res = r.Run(Cmd(command, {"--run-id", "r1"}));
    EXPECT_EQ(res.code, 0) << res.err;
    ASSERT_EQ(r.svc->phase_calls.size(), 1U);
    EXPECT_EQ(r.svc->phase_calls[0].phase, phase);
    EXPECT_EQ(r.svc->phase_calls[0].run_id, "r1");
    // Pipeline commands leave standard output empty on success.
    EXPECT_EQ(res.out, "");
  }
}

TEST(Pipeline, ActionErrorsPrintOnceWithoutUsage) {
  testing::CLIRunner r;
  // The fake returns this from the phase call, so the failure arises inside the action, after
  // options and run id were accepted.
  r.svc->run_result = base::Error("acquire lease: another ferrolt process holds the run lease");
  const auto res = r.Run(Cmd("run", {"--run-id", "r1"}));
  EXPECT_EQ(res.code, 1);
  // Compared as a whole, so a usage block or a second copy of the message would fail the test.
  // Errors found before the action do print usage, as the option tests show.
  EXPECT_EQ(res.err, "ferrolt: acquire lease: another ferrolt process holds the run lease\n");
}

TEST(Pipeline, CommandContextReachesTheEngine) {
  testing::CLIRunner r;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the run starts, so ctx_done can be true in the recorded call only if this
  // very context was handed down to the service. The exit code is still 0 because the fake reports
  // success regardless.
  cancel();
  ASSERT_EQ(r.Run(Cmd("run", {"--run-id", "r1"}), "", ctx).code, 0);
  ASSERT_EQ(r.svc->phase_calls.size(), 1U);
  EXPECT_TRUE(r.svc->phase_calls[0].ctx_done);
}

// A row expects either an id or an error: want_id is compared only when want_err is empty. The "-"
// marker for env keeps an unset variable apart from one set to an empty string.
struct RunIDCase {
  std::string name;
  Args args;
  std::string env;  // FERROLT_RUN_ID, unset when "-"
  std::string want_id;
  std::string want_err;
};

TEST(Pipeline, RunIDRules) {
  const std::string required = "run-id is required (set --run-id or FERROLT_RUN_ID)";
  // An empty environment variable counts as unset, but an empty flag does not fall back:
  // "--run-id=" with r9 in the environment is still an error, because a flag that was given beats
  // the environment whatever its value. In messages a line break is quoted as \n, while ü is shown
  // as it is.
  const std::vector<RunIDCase> cases = {
      {"missing", {}, "-", "", required},
      {"empty environment is unset", {}, "", "", required},
      {"empty flag", {"--run-id="}, "r9", "", required},
      {"environment alone", {}, "r9", "r9", ""},
      {"flag over environment", {"--run-id", "r1"}, "r9", "r1", ""},
      {"all allowed characters", {"--run-id", "Az.09_-x"}, "-", "Az.09_-x", ""},
      {"blank",
       {"--run-id", "a b"},
       "-",
       "",
       "run-id may contain only letters, digits, '.', '_' and '-', got \"a b\""},
      {"slash",
       {"--run-id", "a/b"},
       "-",
       "",
       "run-id may contain only letters, digits, '.', '_' and '-', got \"a/b\""},
      {"trailing line break",
       {"--run-id", "r1\n"},
       "-",
       "",
       "run-id may contain only letters, digits, '.', '_' and '-', got \"r1\\n\""},
      {"malformed environment",
       {},
       "ü",
       "",
       "run-id may contain only letters, digits, '.', '_' and '-', got \"ü\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::CLIRunner r;
    if (tc.env != "-") r.env.Set("FERROLT_RUN_ID", tc.env);
    const auto res = r.Run(Cmd("run", tc.args));
    if (tc.want_err.empty()) {
      EXPECT_EQ(res.code, 0) << res.err;
      ASSERT_EQ(r.svc->phase_calls.size(), 1U);
      EXPECT_EQ(r.svc->phase_calls[0].run_id, tc.want_id);
    } else {
      EXPECT_EQ(res.code, 1);
      EXPECT_TRUE(res.err.starts_with(UsageHead("run"))) << res.err;
      // Usage comes first and the error line last, so the message stays visible at the bottom of a
      // terminal. The option list between the two is not compared.
      EXPECT_TRUE(res.err.ends_with("\nferrolt: " + tc.want_err + "\n")) << res.err;
      EXPECT_TRUE(r.svc->phase_calls.empty());
    }
  }
}

TEST(RunIDPattern, MatchesWholeText) {
  EXPECT_TRUE(matchesRunIDPattern("r1"));
  EXPECT_TRUE(matchesRunIDPattern("migration-2024.05_01"));
  EXPECT_FALSE(matchesRunIDPattern(""));
  // A line break at either end must be refused. A regular expression whose end anchor also matches
  // before a final newline would let this one through.
  EXPECT_FALSE(matchesRunIDPattern("r1\n"));
  EXPECT_FALSE(matchesRunIDPattern("\nr1"));
  EXPECT_FALSE(matchesRunIDPattern("r 1"));
  EXPECT_FALSE(matchesRunIDPattern("r1;rm"));
}

struct OptionErrorCase {
  std::string name;
  Args args;
  std::vector<std::pair<std::string, std::string>> env;
  // Names the command whose usage has to head the error output.
  std::string usage_of;
  std::string want;
};

TEST(Options, ErrorsAreReportedBeforeTheActionWithUsage) {
  // Flags and environment differ on bad text. "1000" as a duration flag fails for want of a unit,
  // but from the environment it is taken as 1000 nanoseconds and fails the 1ms minimum as 1µs.
  // Likewise "lots" in the environment turns into 0 and is caught by the range check, not by a
  // parse error. Other rows fix the order of checks: options before the run id, and for reset the
  // force flag before the id, even when the id is malformed.
  const std::vector<OptionErrorCase> cases = {
      {"writers zero",
       Cmd("run", {"--run-id", "r1", "--stream-writers", "0"}),
       {},
       "run",
       "--stream-writers must be at least 1, got 0"},
      {"batch size too big",
       Cmd("run", {"--run-id", "r1", "--source-cursor-batch-size", "2147483648"}),
       {},
       "run",
       "--source-cursor-batch-size must be at most 2147483647, got 2147483648"},
      {"max age flag",
       Cmd("run", {"--run-id", "r1", "--stream-batch-max-age", "500us"}),
       {},
       "run",
       "--stream-batch-max-age must be at least 1ms, got 500µs"},
      {"max age environment",
       Cmd("stream", {"--run-id", "r1"}),
       {{"FERROLT_STREAM_BATCH_MAX_AGE", "1000"}},
       "stream",
       "--stream-batch-max-age must be at least 1ms, got 1µs"},
      {"max age zero",
       Cmd("run", {"--run-id", "r1", "--stream-batch-max-age", "0s"}),
       {},
       "run",
       "--stream-batch-max-age must be at least 1ms, got 0s"},
      {"strategy capitalised",
       Cmd("snapshot", {"--run-id", "r1", "--snapshot-partition-strategy", "Sampled"}),
       {},
       "snapshot",
       "--snapshot-partition-strategy must be one of sampled|ranged|single, got \"Sampled\""},
      {"strategy in capitals",
       Cmd("run", {"--run-id", "r1", "--snapshot-partition-strategy", "RANGED"}),
       {},
       "run",
       "--snapshot-partition-strategy must be one of sampled|ranged|single, got \"RANGED\""},
      {"missing database",
       {"run", "--run-id", "r1", "--source-uri", "mongodb://s", "--destination-uri", "mongodb://d"},
       {},
       "run",
       "--source-database is required"},
      {"empty required flag",
       Cmd("run", {"--run-id", "r1", "--source-uri="}),
       {},
       "run",
       "--source-uri is required"},
      {"unconvertible environment",
       Cmd("run", {"--run-id", "r1"}),
       {{"FERROLT_SOURCE_CURSOR_BATCH_SIZE", "lots"}},
       "run",
       "--source-cursor-batch-size must be at least 1, got 0"},
      {"options before run id",
       {"run", "--source-uri", "mongodb://s"},
       {},
       "run",
       "--source-database is required"},
      {"snapshot has no stream group",
       Cmd("snapshot", {"--run-id", "r1", "--stream-writers", "4"}),
       {},
       "snapshot",
       "unknown flag: --stream-writers"},
      {"stream has no snapshot group",
       Cmd("stream", {"--run-id", "r1", "--snapshot-range-samples", "4"}),
       {},
       "stream",
       "unknown flag: --snapshot-range-samples"},
      {"positional argument",
       {"run", "extra"},
       {},
       "run",
       "unknown command \"extra\" for \"ferrolt run\""},
      {"malformed integer",
       Cmd("run", {"--run-id", "r1", "--stream-writers", "four"}),
       {},
       "run",
       "invalid argument \"four\" for \"--stream-writers\" flag: parsing \"four\": invalid syntax"},
      {"malformed duration",
       Cmd("run", {"--run-id", "r1", "--checkpoint-flush-interval", "1000"}),
       {},
       "run",
       "invalid argument \"1000\" for \"--checkpoint-flush-interval\" flag: time: missing unit in "
       "duration \"1000\""},
      {"malformed boolean",
       Cmd("run", {"--run-id", "r1", "--observability-metrics-enabled=yes"}),
       {},
       "run",
       "invalid argument \"yes\" for \"--observability-metrics-enabled\" flag: parsing \"yes\": "
       "invalid syntax"},
      {"empty boolean",
       Cmd("run", {"--run-id", "r1", "--observability-metrics-enabled="}),
       {},
       "run",
       "invalid argument \"\" for \"--observability-metrics-enabled\" flag: parsing \"\": "
       "invalid syntax"},
      {"reset with an empty force",
       {"reset", "--run-id", "r1", "--force="},
       {},
       "reset",
       "invalid argument \"\" for \"--force\" flag: parsing \"\": invalid syntax"},
      {"reset with force written as braces",
       {"reset", "--force={}", "--run-id", "r1"},
       {},
       "reset",
       "invalid argument \"{}\" for \"--force\" flag: parsing \"{}\": invalid syntax"},
      {"missing value", {"run", "--run-id"}, {}, "run", "flag needs an argument: --run-id"},
      {"status output",
       {"status", "-o", "yaml"},
       {},
       "status",
       "--output must be one of table|json, got \"yaml\""},
      {"version output",
       {"version", "-o", "yaml"},
       {},
       "version",
       "--output must be one of text|json, got \"yaml\""},
      {"verify sample size",
       Cmd("verify", {"--sample-size", "0"}),
       {},
       "verify",
       "--sample-size must be at least 1, got 0"},
      {"verify without source", {"verify"}, {}, "verify", "--source-uri is required"},
      {"reset without force",
       {"reset", "--run-id", "r1"},
       {},
       "reset",
       "--force is required to confirm reset"},
      {"reset without force, malformed id",
       {"reset", "--run-id", "r 1"},
       {},
       "reset",
       "--force is required to confirm reset"},
      {"reset without id",
       {"reset", "--force"},
       {},
       "reset",
       "run-id is required (set --run-id or FERROLT_RUN_ID)"},
      {"reset has only the checkpoint group",
       {"reset", "--force", "--run-id", "r1", "--deadletter-path", "x"},
       {},
       "reset",
       "unknown flag: --deadletter-path"},
      {"status has no source group",
       {"status", "--source-uri", "x"},
       {},
       "status",
       "unknown flag: --source-uri"},
      {"verify has no stream group",
       Cmd("verify", {"--stream-writers", "2"}),
       {},
       "verify",
       "unknown flag: --stream-writers"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::CLIRunner r;
    for (const auto& [k, v] : tc.env) r.env.Set(k, v);
    const auto res = r.Run(tc.args);
    EXPECT_EQ(res.code, 1);
    EXPECT_TRUE(res.err.starts_with(UsageHead(tc.usage_of))) << res.err;
    // The two line breaks require a blank line between the usage and the error line.
    EXPECT_TRUE(res.err.ends_with("\n\nferrolt: " + tc.want + "\n")) << res.err;
    EXPECT_EQ(res.out, "");
    // A rejected command line must not reach the service at all, so phases, verify, reset and list
    // are each checked for calls.
    EXPECT_TRUE(r.svc->phase_calls.empty());
    EXPECT_TRUE(r.svc->verify_calls.empty());
    EXPECT_TRUE(r.svc->reset_calls.empty());
    EXPECT_EQ(r.svc->list_calls, 0);
  }
}

TEST(Options, OnlyTheRequiredOnesAreNeeded) {
  testing::CLIRunner r;
  const auto res = r.Run(Cmd("run", {"--run-id", "r1"}));
  ASSERT_EQ(res.code, 0) << res.err;
  // The runtime context lives in the runner and keeps the loaded configuration after the command
  // has finished.
  const auto loaded = r.rt->Config();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  const config::Config& c = *loaded;
  EXPECT_EQ(c.Checkpoint.Collection, "ferrolt_checkpoints");
  // Unset options are derived from given ones: the checkpoint store falls back to the destination
  // URI, and both the checkpoint and destination databases take the source database, "shop".
  EXPECT_EQ(c.Checkpoint.URI, "mongodb://proxy:27017");
  EXPECT_EQ(c.Checkpoint.Database, "shop");
  EXPECT_EQ(c.Destination.Database, "shop");
}

// The runtime context is the engine's configuration source: empty until the
// pre-run, then what the command line loaded, read when the action runs.
TEST(Options, TheOperationsReadTheLoadedConfigurationWhenTheActionRuns) {
  testing::CLIRunner r;
  const auto res = r.Run(Cmd("run", {"--run-id", "r1", "--stream-writers", "7"}));
  ASSERT_EQ(res.code, 0) << res.err;
  ASSERT_EQ(r.svc->phase_calls.size(), 1u);
  // This is the configuration the fake recorded while the phase call was running, not one read
  // back afterwards. It therefore shows that loading happened before the action.
  const auto& seen = r.svc->phase_calls[0].config;
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Stream.Writers, 7);
  EXPECT_EQ(seen->Source.URI, "mongodb://src:27017");

  // Built by hand and never passed through a command line, so no pre-run has filled it. Reading it
  // has to give an error instead of a configuration made of defaults.
  const cli::runtimeContext fresh(cli::newSettings(r.env.Lookup()), r.env.Lookup());
  // Read through the engine's interface, since that is the view the operations have of the runtime
  // context.
  const migrate::ConfigSource& source = fresh;
  const auto early = source.Config();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "configuration not loaded: the command's pre-run has not run");
}

TEST(Options, RequiredOptionFromTheEnvironment) {
  testing::CLIRunner r;
  r.env.Set("FERROLT_SOURCE_DATABASE", "shop");
  // Written out without Cmd, because Cmd would add --source-database and the environment value
  // would no longer be what satisfies the check.
  const auto res = r.Run(
      {"run", "--run-id", "r1", "--source-uri", "mongodb://s", "--destination-uri", "mongodb://d"});
  EXPECT_EQ(res.code, 0) << res.err;
}

TEST(Options, UnregisteredGroupsAreLoadedButNotChecked) {
  testing::CLIRunner r;
  r.env.Set("FERROLT_SOURCE_URI", "mongodb://from-env");
  // Would be refused by run, which requires at least 1. The status command has no stream options,
  // so the value is loaded without being checked.
  r.env.Set("FERROLT_STREAM_WRITERS", "-3");
  const auto res = r.Run({"status"});
  ASSERT_EQ(res.code, 0) << res.err;
  ASSERT_TRUE(r.rt->Config());
  EXPECT_EQ(r.rt->Config()->Source.URI, "mongodb://from-env");
  EXPECT_EQ(r.rt->Config()->Stream.Writers, -3);
  // Options given neither as a flag nor in the environment still get their default, even in a
  // group the command does not register.
  EXPECT_EQ(r.rt->Config()->Snapshot.RangeSamples, 256);
}

TEST(Options, ListOptionsAcrossFlagUses) {
  testing::CLIRunner r;
  // Entries are trimmed and empty ones dropped, so " a , b,," yields a and b; the second use of
  // the flag then adds c.
  const auto res = r.Run(Cmd("run", {"--run-id", "r1", "--source-collections-include", " a , b,,",
                                     "--source-collections-include", "c"}));
  ASSERT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(r.rt->Config()->Source.Collections.Include, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Options, MetricsSwitchedOffFromFlagOrEnvironment) {
  testing::CLIRunner flag;
  ASSERT_EQ(flag.Run(Cmd("run", {"--run-id", "r1", "--observability-metrics-enabled=false"})).code,
            0);
  EXPECT_FALSE(flag.rt->Config()->Observability.Metrics.Enabled);

  testing::CLIRunner env;
  env.env.Set("FERROLT_OBSERVABILITY_METRICS_ENABLED", "F");
  ASSERT_EQ(env.Run(Cmd("run", {"--run-id", "r1"})).code, 0);
  EXPECT_FALSE(env.rt->Config()->Observability.Metrics.Enabled);

  testing::CLIRunner unconvertible;
  // From the environment, text that is not a boolean reads as false without an error. The same
  // "yes" given as a flag is rejected while parsing.
  unconvertible.env.Set("FERROLT_OBSERVABILITY_METRICS_ENABLED", "yes");
  ASSERT_EQ(unconvertible.Run(Cmd("run", {"--run-id", "r1"})).code, 0);
  EXPECT_FALSE(unconvertible.rt->Config()->Observability.Metrics.Enabled);
}

struct LevelCase {
  std::string name;
  Args args;
  std::string env;  // FERROLT_LOG_LEVEL, unset when "-"
  log::Level want;
};

TEST(LogLevel, FlagThenEnvironmentThenInfo) {
  // Level names are matched exactly and in lower case. Anything else, such as "DEBUG" or
  // "verbose", quietly means info and does not fail the command.
  const std::vector<LevelCase> cases = {
      {"default", {}, "-", log::Level::Info},
      {"flag over environment", {"--log-level", "debug"}, "error", log::Level::Debug},
      {"environment", {}, "warn", log::Level::Warn},
      {"capitals are unknown", {}, "DEBUG", log::Level::Info},
      {"unknown name", {"--log-level", "verbose"}, "-", log::Level::Info},
      {"empty environment", {}, "", log::Level::Info},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::CLIRunner r;
    if (tc.env != "-") r.env.Set("FERROLT_LOG_LEVEL", tc.env);
    // tc is const, so the row's arguments are copied before the run id that the command needs is
    // added.
    const auto res = r.Run(Cmd("run", [&] {
      Args a = tc.args;
      a.push_back("--run-id=r1");
      return a;
    }()));
    ASSERT_EQ(res.code, 0) << res.err;
    // The logger is created only when a command loads its options, so it is checked before being
    // dereferenced.
    ASSERT_NE(r.rt->Logger(), nullptr);
    EXPECT_EQ(r.rt->Logger()->MinLevel(), tc.want);
  }
}

TEST(LogLevel, RootFlagBeforeTheCommand) {
  testing::CLIRunner r;
  r.env.Set("FERROLT_LOG_LEVEL", "error");
  // The flag is given ahead of the command word and still takes precedence over the environment.
  ASSERT_EQ(r.Run({"--log-level", "debug", "status"}).code, 0);
  EXPECT_EQ(r.rt->Logger()->MinLevel(), log::Level::Debug);
}

TEST(Version, TextAndJSON) {
  testing::CLIRunner r;
  // Nothing configured, and a value that would fail any option check.
  r.env.Set("FERROLT_STREAM_WRITERS", "0");
  const buildInfo b = currentBuild();
  // The same runner serves three runs in this test. Each result holds the output of its own run
  // only, which is why the later comparisons can be exact.
  auto res = r.Run({"version"});
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out, "ferrolt " + b.Version + "\nplatform:   " + b.Platform + "\n");
  // The version command must work on a machine with nothing configured, so it skips the loading
  // and checking that the other commands do, and no logger is created either.
  EXPECT_FALSE(r.rt->Config()) << "version loads no configuration";
  EXPECT_EQ(r.rt->Logger(), nullptr);

  res = r.Run({"version", "-o", "json"});
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out, "{\n  \"version\": \"" + b.Version + "\",\n  \"platform\": \"" + b.Platform +
                         "\"\n}\n");

  // The root flag prints name, version and platform on one line, unlike the two-line text of the
  // version command.
  res = r.Run({"--version"});
  EXPECT_EQ(res.out, "ferrolt " + b.Version + " " + b.Platform + "\n");
  EXPECT_FALSE(r.rt->Config());
}

TEST(Version, BuildInfo) {
  // An empty version string is shown as "dev".
  EXPECT_EQ(buildInfoFor("").Version, "dev");
  EXPECT_EQ(buildInfoFor("0.4.0").Version, "0.4.0");
  EXPECT_EQ(buildInfoFor("0.4.0").String(), "0.4.0 " + std::string(platformText()));
  // The version is escaped for JSON, so a quote inside it becomes a backslash and a quote. The
  // text has no final line break here; the command adds it when printing.
  EXPECT_EQ(buildInfoFor("a\"b").JSON(), "{\n  \"version\": \"a\\\"b\",\n  \"platform\": \"" +
                                             std::string(platformText()) + "\"\n}");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(platformText(), "linux/amd64");
#endif
}

TEST(Root, ExceptionsEndAsOneErrorLine) {
  Command root("ferrolt", "");
  auto child = std::make_unique<Command>("boom", "");
  // The return type is spelled out because the body only throws: without it the lambda would
  // return void and not fit an action that returns a status.
  child->SetAction([](Command&) -> base::Status { throw std::runtime_error("bad state"); });
  root.AddCommand(std::move(child));
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  const std::vector<std::string> args = {"boom"};
  // Run turns the exception into exit code 1 and a single line marked "internal error". Because
  // err is compared exactly, a usage block would fail the test.
  EXPECT_EQ(cli::Run(root, args, {&in, &out, &err}, base::Background()), 1);
  EXPECT_EQ(err.str(), "ferrolt: internal error: bad state\n");
}

TEST(Root, AlonePrintsHelp) {
  testing::CLIRunner r;
  const auto res = r.Run({});
  EXPECT_EQ(res.code, 0);
  EXPECT_TRUE(res.out.starts_with("ferrolt: MongoDB-to-Kelvane migration.")) << res.out;
  // The root help explains how option names map to environment variables, using this pair as its
  // example.
  EXPECT_NE(res.out.find("--source-uri and FERROLT_SOURCE_URI"), std::string::npos);
  EXPECT_NE(res.out.find("\nAvailable Commands:\n  run         Run the full pipeline: snapshot, "
                         "then streaming\n  snapshot    Run only the snapshot phase\n"),
            std::string::npos);
  EXPECT_EQ(res.err, "");
  // Printing help does not run the pre-run, so nothing is loaded and the missing required options
  // do not matter.
  EXPECT_FALSE(r.rt->Config());
}

TEST(Root, CommandHelpOutranksExtraWords) {
  // In the reset row "r1" is a stray word: --force is a boolean and does not take the next word as
  // its value. Neither --force nor the missing options matter once help is asked for.
  const std::vector<std::pair<std::string, Args>> cases = {
      {"run", {"run", "extra", "--help"}},
      {"snapshot", {"snapshot", "--help", "a", "b"}},
      {"status", {"status", "x", "-h"}},
      {"reset", {"reset", "--force", "r1", "--help"}},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(command);
    testing::CLIRunner r;
    const auto res = r.Run(args);
    EXPECT_EQ(res.code, 0) << res.err;
    // Searched for, not matched at the start, since the command's description precedes the usage
    // in help output.
    EXPECT_NE(res.out.find(UsageHead(command)), std::string::npos) << res.out;
    EXPECT_EQ(res.err, "");
    EXPECT_FALSE(r.rt->Config().has_value()) << "no pre-run";
    EXPECT_TRUE(r.svc->phase_calls.empty());
    EXPECT_TRUE(r.svc->reset_calls.empty());
    EXPECT_EQ(r.svc->list_calls, 0);
  }
}

TEST(Root, CommandHelpShowsOnlyItsOptions) {
  testing::CLIRunner r;
  const auto res = r.Run({"status", "--help"});
  EXPECT_EQ(res.code, 0);
  EXPECT_NE(res.out.find("--checkpoint-collection string"), std::string::npos);
  EXPECT_NE(res.out.find("--deadletter-path string"), std::string::npos);
  // For status a missing run id means "list all", so FERROLT_RUN_ID is deliberately not consulted,
  // and the help has to say so.
  EXPECT_NE(res.out.find("run identifier (omit to list all; FERROLT_RUN_ID does not apply here)"),
            std::string::npos);
  // Here npos is the wanted result: options of groups that status does not register must be absent
  // from its help.
  EXPECT_EQ(res.out.find("--source-uri"), std::string::npos);
  EXPECT_EQ(res.out.find("--stream-writers"), std::string::npos);
  EXPECT_NE(res.out.find("Global Flags:\n      --log-level string"), std::string::npos);
}

}  // namespace
}  // namespace ferrolt::cli
