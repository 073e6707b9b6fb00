/*
 * Prints migration state that the reporter supplies, without changing it. RunE resolves the
 * options, then an empty run id leads to the list of runs and any other to the details of one.
 * Both paths fetch their data before writing, so a failed query prints nothing, and both then
 * branch on the output format. JSON is built as one value by the helpers at the top, while text
 * goes through a tabWriter, which holds rows back until Flush because column widths depend on all
 * of them.
 */
#include "cli/status.h"

#include <fmt/format.h>

#include <array>
#include <ostream>
#include <utility>

#include "base/base64.h"
#include "cli/config_flags.h"
#include "cli/groups.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/tab_writer.h"

namespace ferrolt::cli {
namespace {

using nlohmann::ordered_json;

// The values Validate accepts. The printing code compares with "json" alone and treats the rest as
// a table, so a format added here also needs its own branch in listRuns and showRun.
constexpr std::array<std::string_view, 2> kStatusOutputs{"table", "json"};

// An empty token becomes JSON null rather than an empty string, so a reader can tell that none is
// stored.
ordered_json Token(const bson::Raw& token) {
  if (token.empty()) return nullptr;
  return base::Base64Encode(token.bytes());
}

// One entry of the run list. Keys come out in the order they are assigned, because ordered_json
// keeps insertion order. Phase is written as its number here, whereas the table prints its name.
ordered_json RunJSON(const checkpoint::State& s) {
  ordered_json j;
  j["RunID"] = s.RunID;
  j["Version"] = s.Version;
  j["Phase"] = static_cast<int32_t>(s.Phase);
  j["ContractVersion"] = s.ContractVersion;
  j["T0Token"] = Token(s.T0Token);
  j["StreamToken"] = Token(s.StreamToken);
  // Listed runs never carry per-collection progress.
  j["Snapshot"] = ordered_json::object();
  j["LastUpdated"] = base::FormatRFC3339Nano(s.LastUpdated);
  j["SourceCluster"] = s.SourceCluster;
  j["FailureReason"] = s.FailureReason;
  return j;
}

// The JSON form of a single run. It differs from RunJSON in more than key order: tokens are
// reported as the booleans T0Captured and StreamTokenSet, not as their contents, and Snapshot has
// another shape.
ordered_json StatusJSON(const migrate::RunStatus& st) {
  ordered_json j;
  j["RunID"] = st.RunID;
  j["Phase"] = static_cast<int32_t>(st.Phase);
  j["Version"] = st.Version;
  j["ContractVersion"] = st.ContractVersion;
  j["SourceCluster"] = st.SourceCluster;
  j["T0Captured"] = st.T0Captured;
  j["StreamTokenSet"] = st.StreamTokenSet;
  j["LastUpdated"] = base::FormatRFC3339Nano(st.LastUpdated);
  j["FailureReason"] = st.FailureReason;
  // Without collections the value is null, not an empty array; RunJSON writes an empty object
  // under the same key. Scripts that read both forms depend on this difference.
  if (st.Snapshot.empty()) {
    j["Snapshot"] = nullptr;
  } else {
    j["Snapshot"] = ordered_json::array();
    for (const migrate::CollectionStatus& c : st.Snapshot) {
      ordered_json cj;
      cj["Collection"] = c.Collection;
      cj["Strategy"] = c.Strategy;
      cj["Total"] = c.Total;
      cj["Copied"] = c.Copied;
      cj["Done"] = c.Done;
      cj["Pending"] = c.Pending;
      cj["Failed"] = c.Failed;
      cj["Inflight"] = c.Inflight;
      // Without a rate both keys are left out. With a rate but no estimate, ETA is present and
      // null.
      if (c.DocsPerS) {
        cj["DocsPerS"] = *c.DocsPerS;
        // Both arms are made ordered_json so that the conditional has a single type and a missing
        // estimate turns into JSON null.
        cj["ETA"] = c.ETA ? ordered_json(base::FormatDuration(*c.ETA)) : ordered_json(nullptr);
      }
      j["Snapshot"].push_back(std::move(cj));
    }
  }
  j["DLQCount"] = st.DLQCount;
  j["DLQFile"] = st.DLQFile;
  j["DLQFileExists"] = st.DLQFileExists;
  j["DeferredIndexes"] = st.DeferredIndexes;
  if (st.LastCutover) {
    // Each inner pair begins with a string, so the library reads the list as an object and not as
    // an array of arrays.
    j["Cutover"] = ordered_json{{"At", base::FormatRFC3339Nano(st.LastCutover->At)},
                                {"Matched", st.LastCutover->Matched},
                                {"Summary", st.LastCutover->Summary}};
  } else {
    j["Cutover"] = nullptr;
  }
  if (st.Lease) {
    ordered_json lj;
    lj["Owner"] = st.Lease->Owner;
    lj["ExpiresAt"] = base::FormatRFC3339Nano(st.Lease->ExpiresAt);
    lj["Live"] = st.Lease->Live;
    j["Lease"] = std::move(lj);
  } else {
    j["Lease"] = nullptr;
  }
  return j;
}

// "held by h:1 until <time>", "expired at <time> (last held by h:1)" or "none".
std::string LeaseText(const std::optional<migrate::LeaseStatus>& lease) {
  // A lease that is absent and one that has expired are told apart: the expired one still names
  // its last owner. Live comes with the status and is not worked out from ExpiresAt here.
  if (!lease) return "none (no process holds this run)";
  if (lease->Live) {
    return fmt::format("held by {} until {}", lease->Owner,
                       base::FormatTimestampZ(lease->ExpiresAt));
  }
  return fmt::format("expired at {} (last held by {}; no process holds this run)",
                     base::FormatTimestampZ(lease->ExpiresAt), lease->Owner);
}

std::string DLQText(const migrate::RunStatus& st) {
  if (st.DLQFile.empty()) return "";
  if (!st.DLQFileExists) return fmt::format("{} (absent: nothing dead-lettered here)", st.DLQFile);
  return st.DLQFile;
}

}  // namespace

base::Status statusOptions::Bind(flags::FlagSet& fs) {
  if (auto s =
          fs.StringVar(&runID, "run-id", "", "",
                       "run identifier (omit to list all; FERROLT_RUN_ID does not apply here)");
      !s) {
    return s;
  }
  return fs.StringVar(&output, "output", "o", "table", "output format: table|json");
}

// Bind ties both flags to their fields, so nothing is left to copy. Reading run-id from the
// settings here would let the environment variable in and turn a list into a single run.
base::Status statusOptions::Complete(const flags::Settings&) { return base::OkStatus(); }

base::Status statusOptions::Validate() const { return validateOutput(output, kStatusOutputs); }

base::Status statusAction::RunE(Command& cmd) {
  if (auto s = resolve(cmd, *opts_, rt_->v); !s) return s;
  return opts_->runID.empty() ? listRuns(cmd) : showRun(cmd);
}

// With no runs, JSON is an empty array and the table is its header row alone.
base::Status statusAction::listRuns(Command& cmd) {
  auto runs = view_->ListRuns(cmd.Context());
  if (!runs) return runs.error();
  if (opts_->output == "json") {
    ordered_json list = ordered_json::array();
    for (const checkpoint::State& s : *runs) list.push_back(RunJSON(s));
    cmd.Out() << DumpJSON(list, -1) << "\n";
    return base::OkStatus();
  }
  tabWriter tw;
  tw.Write("RUN_ID\tPHASE\tVERSION\tCONTRACT\tLAST_UPDATED\n");
  for (const checkpoint::State& s : *runs) {
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", s.RunID, checkpoint::String(s.Phase), s.Version,
                         s.ContractVersion, base::FormatTimestampZ(s.LastUpdated)));
  }
  cmd.Out() << tw.Flush();
  return base::OkStatus();
}

base::Status statusAction::showRun(Command& cmd) {
  auto st = view_->Status(cmd.Context(), opts_->runID);
  if (!st) return st.error();
  if (opts_->output == "json") {
    cmd.Out() << DumpJSON(StatusJSON(*st), -1) << "\n";
    return base::OkStatus();
  }
  tabWriter tw;
  // The label is the tab-terminated cell and gets the padding; the value comes last and is not
  // padded. The longest labels, such as "stream_token_set:", have 17 characters, so values start
  // after 19 and "run_id:" is followed by 12 blanks.
  tw.Write(fmt::format("run_id:\t{}\n", st->RunID));
  tw.Write(fmt::format("phase:\t{}\n", checkpoint::String(st->Phase)));
  tw.Write(fmt::format("version:\t{}\n", st->Version));
  tw.Write(fmt::format("contract:\t{}\n", st->ContractVersion));
  tw.Write(fmt::format("cluster:\t{}\n", st->SourceCluster));
  tw.Write(fmt::format("t0_captured:\t{}\n", st->T0Captured));
  tw.Write(fmt::format("stream_token_set:\t{}\n", st->StreamTokenSet));
  tw.Write(fmt::format("last_updated:\t{}\n", base::FormatTimestampZ(st->LastUpdated)));
  tw.Write(fmt::format("dlq_count:\t{}\n", st->DLQCount));
  // The row is dropped when no file is named, so the empty result of DLQText is not printed from
  // here.
  if (!st->DLQFile.empty()) tw.Write(fmt::format("dlq_file:\t{}\n", DLQText(*st)));
  tw.Write(fmt::format("lease:\t{}\n", LeaseText(st->Lease)));
  tw.Write(fmt::format("deferred_indexes:\t{}\n", st->DeferredIndexes));
  if (st->LastCutover) {
    tw.Write(fmt::format("cutover:\t{} {}: {}\n", base::FormatTimestampZ(st->LastCutover->At),
                         st->LastCutover->Matched ? "matched" : "NOT matched",
                         st->LastCutover->Summary));
  }
  if (!st->FailureReason.empty()) tw.Write(fmt::format("failure_reason:\t{}\n", st->FailureReason));
  cmd.Out() << tw.Flush();
  if (st->Snapshot.empty()) return base::OkStatus();

  // This goes straight to the stream, which keeps the order right only because tw was flushed just
  // before. That flush also emptied tw, so the next table gets its own column widths.
  cmd.Out() << "\n";
  tw.Write("COLLECTION\tSTRATEGY\tDONE\tINFLIGHT\tPENDING\tFAILED\tCOPIED/TOTAL\n");
  for (const migrate::CollectionStatus& c : st->Snapshot) {
    // The arguments follow the header's order, with Inflight ahead of Pending. Copied and Total
    // share the last cell: 40 of 100 prints as 40/100.
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}/{}\n", c.Collection, c.Strategy, c.Done,
                         c.Inflight, c.Pending, c.Failed, c.Copied, c.Total));
  }
  cmd.Out() << tw.Flush();

  // Collections still being copied, with their rate and time left.
  bool heading = false;
  for (const migrate::CollectionStatus& c : st->Snapshot) {
    // A collection without a rate is skipped. The heading waits for the first one that has a rate,
    // so when there is none the whole section is absent, blank line included.
    if (!c.DocsPerS) continue;
    if (!heading) {
      cmd.Out() << "\n";
      tw.Write("SNAPSHOT_PROGRESS\tCOPIED\tTOTAL\tDOCS_PER_S\tETA\n");
      heading = true;
    }
    // A missing estimate shows as "-", where the JSON form has null.
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", c.Collection, c.Copied, c.Total, *c.DocsPerS,
                         c.ETA ? base::FormatDuration(*c.ETA) : "-"));
  }
  if (heading) cmd.Out() << tw.Flush();
  return base::OkStatus();
}

base::Result<std::unique_ptr<Command>> newStatusCmd(std::shared_ptr<runtimeContext> rt,
                                                    std::shared_ptr<migrate::Reporter> reporter) {
  // The action shares this options object with the command built below, so opts is copied into it
  // while rt and reporter are moved.
  auto opts = std::make_shared<statusOptions>();
  auto action = std::make_shared<statusAction>(std::move(rt), opts, std::move(reporter));
  const std::vector<flags::Group> groups = {checkpointFlags, deadLetterFlags};
  return newActionCmd("status", "Print the current state of a run (or all runs)", std::move(action),
                      *opts, groups);
}

}  // namespace ferrolt::cli
