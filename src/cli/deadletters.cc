/*
 * Builds a parent command with three subcommands that list, retry or resolve the dead letters of
 * one run. All three share one options class and one action class; the subcommand's name, held in
 * the options, decides which flags are bound, which checks apply and which method runs. Each path
 * resolves the options first, makes one call to the keeper and prints what comes back.
 */
#include "cli/deadletters.h"

#include <fmt/format.h>

#include <array>
#include <ostream>
#include <utility>

#include "cli/config_flags.h"
#include "cli/groups.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/tab_writer.h"

namespace ferrolt::cli {
namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, 2> kListOutputs{"table", "json"};

// One table cell: line breaks and tabs would break the table's rows.
std::string Cell(std::string_view text) {
  // A dash keeps an empty value visible as a column of its own.
  if (text.empty()) return "-";
  std::string out(text);
  for (char& c : out) {
    // Replaced one for one, so the length stays the same: "a\r\nb" becomes "a", two blanks, "b".
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return out;
}

// Strips blanks and tabs at both ends and keeps those inside. For "  ab " b is 2 and e is 3, so
// two characters are taken from position 2.
std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

deadLettersOptions::deadLettersOptions(std::string what_)
    : what(std::move(what_)), run("run identifier (required; --run-id or FERROLT_RUN_ID)") {}

// The same field, all, backs --all for list and for resolve with different meanings. retry has no
// --all, since leaving out --id already covers every unresolved entry.
base::Status deadLettersOptions::Bind(flags::FlagSet& fs) {
  if (auto s = run.Bind(fs); !s) return s;
  if (what == "list") {
    if (auto s = fs.StringVar(&output, "output", "o", "table", "output format: table|json"); !s) {
      return s;
    }
    return fs.BoolVar(&all, "all", "", false, "also list entries already resolved");
  }
  if (auto s = fs.StringVar(&ids, "id", "", "",
                            what == "retry" ? "entry ids, comma-separated (omit for every "
                                              "unresolved entry)"
                                            : "entry ids, comma-separated");
      !s) {
    return s;
  }
  if (what == "resolve") {
    return fs.BoolVar(&all, "all", "", false, "resolve every unresolved entry of the run");
  }
  return base::OkStatus();
}

base::Status deadLettersOptions::Complete(const flags::Settings& v) { return run.Complete(v); }

base::Status deadLettersOptions::Validate() const {
  if (auto s = run.Validate(); !s) return s;
  if (what == "list") return validateOutput(output, kListOutputs);
  if (what == "resolve") {
    // Tests the parsed ids, not the raw text, so "--id ," counts as giving none. Exactly one of
    // --id and --all must be given.
    if (IDs().empty() && !all) return base::Error("give --id with entry ids, or --all");
    if (!IDs().empty() && all) return base::Error("give either --id or --all, not both");
  }
  return base::OkStatus();
}

// Order and duplicates are kept. " a, ,b" yields "a" and "b": the middle piece trims to nothing
// and is dropped.
std::vector<std::string> deadLettersOptions::IDs() const {
  std::vector<std::string> out;
  std::string_view rest = ids;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // Without a further comma, the npos count takes the whole remainder as the last piece.
    std::string id = Trim(rest.substr(0, comma));
    if (!id.empty()) out.push_back(std::move(id));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

base::Status deadLettersAction::RunE(Command& cmd) {
  if (auto s = resolve(cmd, *opts_, rt_->v); !s) return s;
  if (opts_->what == "list") return list(cmd);
  if (opts_->what == "retry") return retry(cmd);
  // Whatever is neither list nor retry ends here, so a new subcommand needs its own branch above.
  return resolveEntries(cmd);
}

base::Status deadLettersAction::list(Command& cmd) {
  auto entries = view_->ListDeadLetters(cmd.Context(), opts_->run.runID, opts_->all);
  if (!entries) return entries.error();
  if (opts_->output == "json") {
    // Each entry exactly as its line in the dead-letter file.
    ordered_json out = ordered_json::array();
    for (const deadletter::Entry& e : *entries) {
      // Declared inside the loop because AppendJSONLine adds to the text; each parse must see a
      // single entry.
      std::string line;
      deadletter::AppendJSONLine(line, e);
      out.push_back(ordered_json::parse(line));
    }
    cmd.Out() << DumpJSON(out, -1) << "\n";
    return base::OkStatus();
  }
  tabWriter tw;
  tw.Write("ID\tPHASE\tCOLLECTION\tKEY\tATTEMPTS\tFAILED_AT\tRESOLVED\tERROR\n");
  for (const deadletter::Entry& e : *entries) {
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", e.ID, checkpoint::String(e.Phase),
                         Cell(e.Collection), Cell(e.Key), e.Attempts,
                         base::FormatTimestampZ(e.FailedAt), e.Resolved, Cell(e.Error)));
  }
  cmd.Out() << tw.Flush();
  return base::OkStatus();
}

// Only the result "failed" counts as a failure; every other result counts as resolved. Five
// outcomes with two failures print "5 retried, 3 resolved, 2 still failing" and then return an
// error.
base::Status deadLettersAction::retry(Command& cmd) {
  auto outcomes = view_->RetryDeadLetters(cmd.Context(), opts_->run.runID, opts_->IDs());
  if (!outcomes) return outcomes.error();
  int64_t failed = 0;
  tabWriter tw;
  tw.Write("ID\tCOLLECTION\tKEY\tRESULT\tERROR\n");
  for (const migrate::DeadLetterOutcome& o : *outcomes) {
    if (o.Result == "failed") ++failed;
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", o.ID, Cell(o.Collection), Cell(o.Key), o.Result,
                         Cell(o.Error)));
  }
  cmd.Out() << tw.Flush();
  cmd.Out() << fmt::format("{} retried, {} resolved, {} still failing\n", outcomes->size(),
                           static_cast<int64_t>(outcomes->size()) - failed, failed);
  if (failed > 0) {
    return base::Errorf("deadletters retry: {} of {} still failing", failed, outcomes->size());
  }
  return base::OkStatus();
}

// all is not passed on. Validate has ensured that an empty id list occurs here only together with
// --all.
base::Status deadLettersAction::resolveEntries(Command& cmd) {
  auto n = view_->ResolveDeadLetters(cmd.Context(), opts_->run.runID, opts_->IDs());
  if (!n) return n.error();
  cmd.Out() << fmt::format("{} resolved\n", *n);
  return base::OkStatus();
}

base::Result<std::unique_ptr<Command>> newDeadLettersCmd(
    std::shared_ptr<runtimeContext> rt, std::shared_ptr<migrate::DeadLetterKeeper> keeper) {
  auto parent = std::make_unique<Command>(
      "deadletters", "List, re-apply or resolve a run's dead letters (safe beside a running run)");
  struct sub {
    const char* name;
    const char* help;
    std::vector<flags::Group> groups;
  };
  // retry reads the source and writes documents, so it needs the connection options; the other two
  // work with the dead-letter options alone.
  const std::vector<sub> subs = {
      {"list", "List a run's dead letters (unresolved ones unless --all)", {deadLetterFlags}},
      {"retry",
       "Re-apply dead letters from the source's current documents; those that succeed are "
       "resolved",
       commonGroups()},
      {"resolve", "Mark dead letters resolved without writing anything", {deadLetterFlags}},
  };
  for (const sub& s : subs) {
    // Each subcommand gets its own options, while rt and keeper are copied, not moved, because
    // every round of the loop needs them.
    auto opts = std::make_shared<deadLettersOptions>(s.name);
    auto action = std::make_shared<deadLettersAction>(rt, opts, keeper);
    auto cmd = newActionCmd(s.name, s.help, std::move(action), *opts, s.groups);
    if (!cmd) return cmd.error();
    parent->AddCommand(std::move(*cmd));
  }
  return parent;
}

}  // namespace ferrolt::cli
