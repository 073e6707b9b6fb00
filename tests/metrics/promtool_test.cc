// Feeds the /metrics output of an emitter shaped like the program's own to
// `promtool check metrics`.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "log/logger.h"
#include "metrics/prom.h"

namespace ferrolt::metrics {
namespace {

struct ShellRun {
  int exit_code = -1;
  std::string output;
};

ShellRun RunShell(const std::string& command) {
  ShellRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.output.append(buf.data(), n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

void Populate(Emitter& e) {
  e.Counter("ferrolt_checkpoint_writes_total")->Add(12);
  e.Counter("ferrolt_checkpoint_flush_failures_total")->Inc();
  e.Counter("ferrolt_dlq_total", {{"phase", "snapshotting"}, {"collection", "users"}})->Inc();
  e.Counter("ferrolt_dlq_total", {{"phase", "streaming"}, {"op", "upsert"}})->Inc();
  e.Counter("ferrolt_snapshot_docs_total", {{"collection", "users"}})->Add(1000);
  e.Counter("ferrolt_snapshot_duplicates_total", {{"collection", "users"}})->Add(3);
  e.Gauge("ferrolt_snapshot_progress_ratio", {{"collection", "users"}})->Set(0.5);
  e.Counter("ferrolt_snapshot_retries_total", {{"collection", "users"}})->Add(2);
  e.Counter("ferrolt_snapshot_bulk_failures_total", {{"collection", "users"}})->Inc();
  e.Counter("ferrolt_stream_events_total", {{"type", "insert"}})->Add(7);
  e.Counter("ferrolt_stream_events_total", {{"type", "delete"}})->Add(1);
  e.Gauge("ferrolt_stream_lag_seconds", {{"run_id", "run \"1\"\n"}})->Set(0.25);
  e.Counter("ferrolt_stream_retries_total", {{"op", "upsert"}})->Inc();
  e.Counter("ferrolt_stream_bulk_failures_total")->Inc();
  e.Histogram("ferrolt.checkpoint.flush_duration_seconds")->Observe(0.3);
  // Refused and therefore absent: a gauge under a counter's name.
  e.Gauge("ferrolt_checkpoint_writes_total")->Set(1);
}

TEST(PromtoolTest, MetricsOutputPassesPromtool) {
  auto prom = NewProm(log::Logger(std::make_shared<log::MemorySink>(), log::Level::Debug));
  Populate(*prom);
  auto server = prom->Serve("127.0.0.1:0");
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  httplib::Client client("127.0.0.1", (*server)->Port());
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);

  const auto path = std::filesystem::path(::testing::TempDir()) / "ferrolt_metrics.prom";
  {
    std::ofstream out(path, std::ios::binary);
    out << res->body;
    ASSERT_TRUE(out.good());
  }
  const ShellRun run =
      RunShell(std::string(FERROLT_PROMTOOL) + " check metrics < '" + path.string() + "' 2>&1");
  std::filesystem::remove(path);

  // Every family the program emits carries its help text; only the
  // histogram above, a name the program never uses, has none, which
  // promtool's linter reports (exit status 3). Nothing else may be
  // reported: a parse error exits with 1, any other lint problem shows up
  // in the output.
  size_t families = 0;
  std::istringstream body(res->body);
  for (std::string line; std::getline(body, line);) {
    if (line.starts_with("# TYPE ")) ++families;
  }
  ASSERT_EQ(families, 13u) << res->body;
  std::set<std::string> got;
  std::istringstream output(run.output);
  for (std::string line; std::getline(output, line);) {
    if (!line.empty()) got.insert(line);
  }
  EXPECT_EQ(run.exit_code, 3) << run.output;
  EXPECT_EQ(got, std::set<std::string>{"ferrolt_checkpoint_flush_duration_seconds no help text"})
      << run.output << "\n--- input ---\n"
      << res->body;
}

}  // namespace
}  // namespace ferrolt::metrics
