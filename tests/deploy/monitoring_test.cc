// The monitoring files under deploy/ may only query metrics that ferrolt
// emits, with range functions only over counters; and the dashboard shows
// every metric ferrolt emits. What ferrolt emits is read from the code's own
// instrument requests (Counter/Gauge/Histogram calls with a literal name), so
// renaming a metric in the code without the files fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum class Kind { Counter, Gauge, Histogram };
using Catalogue = std::map<std::string, std::set<Kind>>;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Instrument requests in one source text; lines that are comments are skipped.
// The emitter exposes a name with every "." turned into "_".
void collectInstruments(const std::string& text, Catalogue& out) {
  static const std::regex call(R"re(\b(Counter|Gauge|Histogram)\(\s*"(ferrolt[A-Za-z0-9_.]*)")re");
  std::istringstream lines(text);
  std::string line;
  std::string pending;  // a call whose name is on the next line
  while (std::getline(lines, line)) {
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line.compare(first, 2, "//") == 0) continue;
    const std::string joined = pending + line;
    pending.clear();
    for (std::sregex_iterator it(joined.begin(), joined.end(), call), end; it != end; ++it) {
      std::string name = (*it)[2];
      std::replace(name.begin(), name.end(), '.', '_');
      const std::string kind = (*it)[1];
      out[name].insert(kind == "Counter" ? Kind::Counter
                       : kind == "Gauge" ? Kind::Gauge
                                         : Kind::Histogram);
    }
    static const std::regex open_call(R"re(\b(Counter|Gauge|Histogram)\(\s*$)re");
    if (std::regex_search(line, open_call)) pending = line;
  }
}

Catalogue emittedMetrics() {
  Catalogue out;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(FERROLT_SOURCE_DIR) / "src")) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cc" || ext == ".h")) {
      collectInstruments(readFile(entry.path()), out);
    }
  }
  return out;
}

// Metric names a PromQL expression reads, and those it hands to a function
// that only makes sense over a counter.
struct QueryUse {
  std::set<std::string> names;
  std::set<std::string> counterOnly;
};

void collectQuery(const std::string& expr, QueryUse& use) {
  static const std::regex name(R"re(\bferrolt_[a-z0-9_]+)re");
  static const std::regex ranged(R"re(\b(rate|irate|increase|resets)\(\s*(ferrolt_[a-z0-9_]+))re");
  for (std::sregex_iterator it(expr.begin(), expr.end(), name), end; it != end; ++it) {
    use.names.insert(it->str());
  }
  for (std::sregex_iterator it(expr.begin(), expr.end(), ranged), end; it != end; ++it) {
    use.counterOnly.insert((*it)[2]);
  }
}

// Every query of a Grafana dashboard: panel targets (rows included) and
// template variables.
QueryUse dashboardQueries(const nlohmann::json& dash) {
  QueryUse use;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& panels) {
    for (const auto& p : panels) {
      for (const auto& t : p.value("targets", nlohmann::json::array())) {
        collectQuery(t.value("expr", ""), use);
      }
      if (p.contains("panels")) walk(p["panels"]);
    }
  };
  walk(dash.value("panels", nlohmann::json::array()));
  for (const auto& v : dash["templating"].value("list", nlohmann::json::array())) {
    if (v.contains("query") && v["query"].is_object()) {
      collectQuery(v["query"].value("query", ""), use);
    } else if (v.contains("query") && v["query"].is_string()) {
      collectQuery(v["query"].get<std::string>(), use);
    }
  }
  return use;
}

// The expr values of a Prometheus rule file: on the key's own line, or as a
// block scalar (| or >, with or without chomping) on the more indented lines
// that follow.
std::vector<std::string> ruleExpressions(const std::string& yaml) {
  static const std::regex key(R"re(^(\s*)(- )?expr:\s*(.*)$)re");
  std::vector<std::string> out;
  std::istringstream lines(yaml);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  for (size_t i = 0; i < all.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(all[i], m, key)) continue;
    const std::string value = m[3];
    if (value.empty() || value[0] == '|' || value[0] == '>') {
      const size_t indent = m[1].length() + m[2].length();
      std::string block;
      for (size_t j = i + 1; j < all.size(); ++j) {
        const auto first = all[j].find_first_not_of(' ');
        if (first != std::string::npos && first <= indent) break;
        block += all[j] + "\n";
      }
      out.push_back(block);
    } else {
      out.push_back(value);
    }
  }
  return out;
}

QueryUse ruleQueries(const std::string& yaml) {
  QueryUse use;
  for (const auto& e : ruleExpressions(yaml)) collectQuery(e, use);
  return use;
}

// The emitted metric a queried series belongs to: itself, or the histogram
// whose _bucket, _sum or _count series it is; none for anything else.
std::optional<std::string> metricOf(const std::string& series, const Catalogue& emitted) {
  if (emitted.contains(series)) return series;
  for (const std::string suffix : {"_bucket", "_sum", "_count"}) {
    if (!series.ends_with(suffix)) continue;
    const std::string stem = series.substr(0, series.size() - suffix.size());
    const auto it = emitted.find(stem);
    if (it != emitted.end() && it->second.contains(Kind::Histogram)) return stem;
  }
  return std::nullopt;
}

// Whether some query reads the metric (a histogram through its series).
bool shows(const QueryUse& use, const std::string& metric, const Catalogue& emitted) {
  return std::any_of(use.names.begin(), use.names.end(),
                     [&](const std::string& n) { return metricOf(n, emitted) == metric; });
}

// Faults the two files could have, as messages; empty when there is none.
std::vector<std::string> problems(const QueryUse& use, const Catalogue& emitted) {
  std::vector<std::string> out;
  for (const auto& n : use.names) {
    if (!metricOf(n, emitted)) out.push_back(n + " is not a metric ferrolt emits");
  }
  for (const auto& n : use.counterOnly) {
    // A histogram's series are counters; the histogram's own name is none.
    if (metricOf(n, emitted) != n) continue;
    const auto it = emitted.find(n);
    if (it != emitted.end() && it->second != std::set<Kind>{Kind::Counter}) {
      out.push_back(n + " is not a counter, so rate/increase over it is meaningless");
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "\n  " + x;
  return s;
}

// The checks themselves, on made-up inputs.
TEST(MonitoringCheckTest, FindsInstrumentsInCode) {
  Catalogue c;
  collectInstruments(
      "  metrics_->Counter(\"ferrolt_a_total\", {{\"op\", \"x\"}})->Inc();\n"
      "  auto g = e.Gauge(\"ferrolt_b_seconds\");\n"
      "  // e.Counter(\"ferrolt_commented_total\")\n"
      "  h = e.Histogram(\n"
      "      \"ferrolt.c.duration\");\n"
      "  std::string col = \"ferrolt_checkpoints\";\n",
      c);
  const Catalogue want = {{"ferrolt_a_total", {Kind::Counter}},
                          {"ferrolt_b_seconds", {Kind::Gauge}},
                          {"ferrolt_c_duration", {Kind::Histogram}}};
  EXPECT_EQ(c, want);
}

TEST(MonitoringCheckTest, ReportsUnknownNamesAndRatesOverGauges) {
  const Catalogue emitted = {{"ferrolt_a_total", {Kind::Counter}},
                             {"ferrolt_b_seconds", {Kind::Gauge}},
                             {"ferrolt_c_seconds", {Kind::Histogram}}};
  struct Case {
    std::string expr;
    size_t problems;
  };
  const std::vector<Case> cases = {
      {"sum by (op) (rate(ferrolt_a_total[5m]))", 0},
      {"max(ferrolt_b_seconds) > 60", 0},
      {"up{job=\"ferrolt\"} == 0", 0},
      {"rate(ferrolt_b_seconds[5m])", 1},
      {"increase( ferrolt_a_typo_total[5m]) > 0", 1},
      {"ferrolt_a_total unless ferrolt_a_total offset 10m", 0},
      {"ferrolt_missing / ferrolt_b_seconds", 1},
      {"histogram_quantile(0.99, sum by (le) (rate(ferrolt_c_seconds_bucket[5m])))", 0},
      {"rate(ferrolt_c_seconds_sum[5m]) / rate(ferrolt_c_seconds_count[5m])", 0},
      {"rate(ferrolt_c_seconds[5m])", 1},
      {"ferrolt_b_seconds_bucket", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    QueryUse use;
    collectQuery(c.expr, use);
    EXPECT_EQ(problems(use, emitted).size(), c.problems) << joined(problems(use, emitted));
  }
}

TEST(MonitoringCheckTest, ReadsInlineAndBlockRuleExpressions) {
  const auto exprs = ruleExpressions(
      "groups:\n"
      "  - name: g\n"
      "    rules:\n"
      "      - alert: A\n"
      "        expr: up == 0\n"
      "      - alert: B\n"
      "        expr: >-\n"
      "          rate(ferrolt_a_total[5m]) > 0\n"
      "          or ferrolt_b_seconds > 1\n"
      "        labels:\n"
      "          severity: warning\n"
      "      - expr: |\n"
      "          ferrolt_c\n");
  ASSERT_EQ(exprs.size(), 3u);
  EXPECT_EQ(exprs[0], "up == 0");
  EXPECT_EQ(exprs[1],
            "          rate(ferrolt_a_total[5m]) > 0\n          or ferrolt_b_seconds > 1\n");
  EXPECT_EQ(exprs[2], "          ferrolt_c\n");
}

class DeployFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emitted_ = new Catalogue(emittedMetrics()); }
  static void TearDownTestSuite() {
    delete emitted_;
    emitted_ = nullptr;
  }
  static fs::path deploy() { return fs::path(FERROLT_SOURCE_DIR) / "deploy"; }
  static Catalogue* emitted_;
};

Catalogue* DeployFilesTest::emitted_ = nullptr;

TEST_F(DeployFilesTest, CodeEmitsMetrics) {
  // A scan that found nothing would make the checks below vacuous.
  ASSERT_FALSE(emitted_->empty());
  EXPECT_TRUE(emitted_->contains("ferrolt_stream_lag_seconds"));
}

TEST_F(DeployFilesTest, DashboardQueriesOnlyEmittedMetricsAndShowsThemAll) {
  const auto text = readFile(deploy() / "grafana" / "ferrolt-dashboard.json");
  const auto dash = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(dash.is_discarded()) << "the dashboard is not valid JSON";
  const QueryUse use = dashboardQueries(dash);
  EXPECT_EQ(problems(use, *emitted_), std::vector<std::string>{});
  for (const auto& [name, kinds] : *emitted_) {
    EXPECT_TRUE(shows(use, name, *emitted_)) << "no dashboard panel shows " << name;
  }
}

TEST_F(DeployFilesTest, DashboardPanelsAreWellFormed) {
  const auto dash =
      nlohmann::json::parse(readFile(deploy() / "grafana" / "ferrolt-dashboard.json"));
  std::set<int> ids;
  for (const auto& p : dash.at("panels")) {
    SCOPED_TRACE(p.value("title", "(untitled)"));
    EXPECT_TRUE(ids.insert(p.at("id").get<int>()).second) << "panel id repeated";
    EXPECT_TRUE(p.contains("gridPos"));
    if (p.at("type") == "row") continue;
    ASSERT_FALSE(p.value("targets", nlohmann::json::array()).empty());
    std::set<std::string> refs;
    for (const auto& t : p.at("targets")) {
      EXPECT_FALSE(t.value("expr", "").empty());
      EXPECT_TRUE(refs.insert(t.at("refId").get<std::string>()).second) << "refId repeated";
    }
  }
}

TEST_F(DeployFilesTest, AlertRulesQueryOnlyEmittedMetrics) {
  const auto use = ruleQueries(readFile(deploy() / "prometheus" / "ferrolt-alerts.yml"));
  ASSERT_FALSE(use.names.empty());
  EXPECT_EQ(problems(use, *emitted_), std::vector<std::string>{});
}

}  // namespace
