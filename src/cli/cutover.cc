/*
 * Carries out a cutover through the injected runner and prints its report, as one JSON object or
 * as aligned text. The command's options and the runner meet in the action: the runner is called
 * only once the options have resolved. The report is written before its outcome is judged, so a
 * cutover that did not match still shows all its findings and only then ends as an error.
 */
#include "cli/cutover.h"

#include <fmt/format.h>

#include <array>
#include <ostream>
#include <utility>

#include "cli/config_flags.h"
#include "cli/groups.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/tab_writer.h"
#include "cli/verify.h"

namespace ferrolt::cli {
namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, 2> kCutoverOutputs{"table", "json"};

// Keys are printed in the order they are assigned here, because ordered_json keeps insertion
// order; moving a line changes the output.
ordered_json ReportJSON(const migrate::CutoverReport& r) {
  ordered_json j;
  j["RunID"] = r.RunID;
  j["Drained"] = r.Drained;
  // Set to an array up front, so a report without indexes prints [] rather than leaving the key
  // out.
  j["Indexes"] = ordered_json::array();
  for (const migrate::IndexOutcome& o : r.Indexes) {
    ordered_json oj;
    oj["Collection"] = o.Collection;
    oj["Name"] = o.Name;
    oj["Result"] = o.Result;
    oj["Error"] = o.Error;
    oj["DuplicateKeys"] = o.DuplicateKeys;
    j["Indexes"].push_back(std::move(oj));
  }
  j["IndexDifferences"] = indexDifferencesJSON(r.IndexDifferences);
  j["Verify"] = fullVerifyJSON(r.Verify);
  j["SourceChanged"] = r.SourceChanged;
  j["Matched"] = r.Matched;
  j["StartedAt"] = base::FormatRFC3339Nano(r.StartedAt);
  j["FinishedAt"] = base::FormatRFC3339Nano(r.FinishedAt);
  return j;
}

std::string ReportText(const migrate::CutoverReport& r) {
  std::string out;
  tabWriter tw;
  tw.Write(fmt::format("run_id:\t{}\n", r.RunID));
  tw.Write(fmt::format("drained:\t{} changes\n", r.Drained));
  // A match prints the count, for example "1200 documents checked, all matched". Otherwise only a
  // summary stands here, and the details follow at the end of the text.
  tw.Write(fmt::format("verify:\t{}\n",
                       r.Verify.Matches()
                           ? fmt::format("{} documents checked, all matched", r.Verify.Checked)
                           : fullVerifySummary(r.Verify)));
  tw.Write(fmt::format("source:\t{}\n", r.SourceChanged
                                            ? "CHANGED after the drain: stop the application's "
                                              "writes to the source and run cutover again"
                                            : "unchanged since the drain"));
  tw.Write(fmt::format("result:\t{}\n", r.Matched ? "matched: the destination can take over"
                                                  : "NOT matched (see above)"));
  // The summary must reach out before the blank line and the index table, which fill the same
  // writer again.
  out += tw.Flush();
  if (!r.Indexes.empty()) {
    out += "\n";
    tw.Write("COLLECTION\tINDEX\tRESULT\tERROR\n");
    for (const migrate::IndexOutcome& o : r.Indexes) {
      tw.Write(fmt::format("{}\t{}\t{}\t{}\n", o.Collection, o.Name, o.Result,
                           o.Error.empty() ? "-" : o.Error));
    }
    out += tw.Flush();
    // Duplicate keys take a line each, so they come below the table. The number printed is how
    // many keys the report holds, not a total: two keys held for users.email give "duplicate keys
    // of users.email (the first 2):".
    for (const migrate::IndexOutcome& o : r.Indexes) {
      if (o.DuplicateKeys.empty()) continue;
      out += fmt::format("\nduplicate keys of {}.{} (the first {}):\n", o.Collection, o.Name,
                         o.DuplicateKeys.size());
      for (const std::string& k : o.DuplicateKeys) out += "  " + k + "\n";
    }
  }
  if (!r.IndexDifferences.empty()) {
    out += "\n";
    out += indexDifferencesTable(r.IndexDifferences);
  }
  if (!r.Verify.Matches()) out += "\nverify:\n" + fullVerifyText(r.Verify);
  return out;
}

}  // namespace

cutoverOptions::cutoverOptions() : run("run identifier (required; --run-id or FERROLT_RUN_ID)") {}

base::Status cutoverOptions::Bind(flags::FlagSet& fs) {
  if (auto s = run.Bind(fs); !s) return s;
  return fs.StringVar(&output, "output", "o", "table", "output format: table|json");
}

base::Status cutoverOptions::Complete(const flags::Settings& v) { return run.Complete(v); }

base::Status cutoverOptions::Validate() const {
  if (auto s = run.Validate(); !s) return s;
  return validateOutput(output, kCutoverOutputs);
}

base::Status cutoverAction::RunE(Command& cmd) {
  if (auto s = resolve(cmd, *opts_, rt_->v); !s) return s;
  auto report = view_->Cutover(cmd.Context(), opts_->run.runID);
  // Without a report nothing is printed; the runner's error is the whole result.
  if (!report) return report.error();
  if (opts_->output == "json") {
    cmd.Out() << DumpJSON(ReportJSON(*report), 2) << "\n";
  } else {
    cmd.Out() << ReportText(*report);
  }
  // Reached in both formats, so a script can rely on the exit status without reading the output.
  if (!report->Matched) return base::Error("cutover: not matched");
  return base::OkStatus();
}

base::Result<std::unique_ptr<Command>> newCutoverCmd(
    std::shared_ptr<runtimeContext> rt, std::shared_ptr<migrate::CutoverRunner> runner) {
  // The action and the flags share this one object, so RunE sees the values that parsing stored.
  auto opts = std::make_shared<cutoverOptions>();
  auto action = std::make_shared<cutoverAction>(std::move(rt), opts, std::move(runner));
  static const auto groups = pipelineGroups({streamFlags});
  return newActionCmd("cutover",
                      "Drain the last changes, enforce unique and TTL indexes, verify (stop the "
                      "application's writes and the run first)",
                      std::move(action), *opts, groups);
}

}  // namespace ferrolt::cli
