/*
 * Checks source against destination and renders what was found. Validate settles which flags go
 * together, then RunE takes one of two paths: the sampled check, which has a JSON form only, or
 * the full check, which has both a text and a JSON form. The rendering functions only read the
 * report they are given and return text or JSON; RunE does the printing. The report's Matches()
 * decides the full check's outcome in the text, the JSON and the returned status alike, so the
 * three agree.
 */
#include "cli/verify.h"

#include <fmt/format.h>

#include <array>
#include <ostream>
#include <utility>

#include "base/strings.h"
#include "cli/config_flags.h"
#include "cli/groups.h"
#include "cli/json_text.h"
#include "cli/output.h"
#include "cli/run_options.h"
#include "cli/tab_writer.h"

namespace ferrolt::cli {
namespace {

using nlohmann::ordered_json;

// The empty default is not in this list, so Validate has to accept it before it consults the list.
constexpr std::array<std::string_view, 2> kVerifyOutputs{"table", "json"};

// ordered_json keeps keys in the order they are first assigned, so moving a line here changes the
// printed report.
ordered_json ReportJSON(const migrate::VerifyReport& r) {
  ordered_json j;
  j["SampleSize"] = r.SampleSize;
  j["Matched"] = r.Matched;
  j["MissingInDest"] = r.MissingInDest;
  j["Mismatched"] = r.Mismatched;
  j["Errors"] = r.Errors;
  if (r.Mismatches.empty()) {
    // An empty list becomes null here, whereas the full report writes [] for its empty lists.
    // Readers of the two reports see different shapes.
    j["Mismatches"] = nullptr;
  } else {
    j["Mismatches"] = ordered_json::array();
    for (const migrate::Mismatch& m : r.Mismatches) {
      ordered_json mj;
      mj["Collection"] = m.Collection;
      mj["Key"] = m.Key;
      mj["Reason"] = m.Reason;
      mj["SrcSHA"] = m.SrcSHA;
      mj["DstSHA"] = m.DstSHA;
      j["Mismatches"].push_back(std::move(mj));
    }
  }
  // Only when a collection could not be sampled: the report of a complete
  // pass keeps the shape scripts already read.
  if (!r.Unchecked.empty()) {
    j["Unchecked"] = ordered_json::array();
    for (const migrate::UncheckedCollection& u : r.Unchecked) {
      // A braced list whose elements are all pairs starting with a string becomes a JSON object,
      // not an array of arrays.
      j["Unchecked"].push_back(ordered_json{{"Collection", u.Collection}, {"Reason", u.Reason}});
    }
  }
  j["StartedAt"] = base::FormatRFC3339Nano(r.StartedAt);
  j["FinishedAt"] = base::FormatRFC3339Nano(r.FinishedAt);
  return j;
}

// Starting from an explicit array makes an empty input come out as []; a default-constructed value
// would print as null.
ordered_json DifferencesJSON(const std::vector<migrate::DocumentDifference>& ds) {
  ordered_json a = ordered_json::array();
  for (const migrate::DocumentDifference& d : ds) {
    a.push_back(ordered_json{
        {"Collection", d.Collection}, {"Key", d.Key}, {"SrcSHA", d.SrcSHA}, {"DstSHA", d.DstSHA}});
  }
  return a;
}

// To the millisecond: what an operator compares between passes.
base::Duration elapsed(const migrate::FullVerifyReport& r) {
  // Rounds to the nearest millisecond, and a tie goes to the even one: 1500.5 ms becomes 1500 ms,
  // 1501.5 ms becomes 1502 ms.
  return std::chrono::round<std::chrono::milliseconds>(r.FinishedAt.Sub(r.StartedAt));
}

}  // namespace

// Serves both the real index differences and the deferred indexes of the full report, so a change
// of keys shows up in both lists.
ordered_json indexDifferencesJSON(const std::vector<migrate::IndexDifference>& ds) {
  ordered_json a = ordered_json::array();
  for (const migrate::IndexDifference& d : ds) {
    a.push_back(
        ordered_json{{"Collection", d.Collection}, {"Name", d.Name}, {"Difference", d.Difference}});
  }
  return a;
}

// Uses a writer of its own, so it can be called while another table is being put together. With no
// differences the result is the header alone; fullVerifyText skips the call in that case.
std::string indexDifferencesTable(const std::vector<migrate::IndexDifference>& ds) {
  tabWriter tw;
  tw.Write("COLLECTION\tINDEX\tDIFFERENCE\n");
  for (const migrate::IndexDifference& d : ds) {
    tw.Write(fmt::format("{}\t{}\t{}\n", d.Collection, d.Name, d.Difference));
  }
  return tw.Flush();
}

// Elapsed is derived, not stored: it is the rounded distance between the two timestamps, so it can
// differ from their exact difference by up to half a millisecond.
ordered_json fullVerifyJSON(const migrate::FullVerifyReport& r) {
  ordered_json j;
  j["Matches"] = r.Matches();
  j["Checked"] = r.Checked;
  j["Matched"] = r.Matched;
  j["Missing"] = r.Missing;
  j["Extra"] = r.Extra;
  j["Different"] = r.Different;
  j["Rechecked"] = r.Rechecked;
  j["RecheckedAway"] = r.RecheckedAway;
  j["Collections"] = ordered_json::array();
  for (const migrate::CollectionCheck& c : r.Collections) {
    // Unchecked is text here, not a count. It is written as it stands, so an empty one is "" in
    // JSON where the table shows "-".
    j["Collections"].push_back(ordered_json{{"Collection", c.Collection},
                                            {"Checked", c.Checked},
                                            {"Matched", c.Matched},
                                            {"Missing", c.Missing},
                                            {"Extra", c.Extra},
                                            {"Different", c.Different},
                                            {"Unchecked", c.Unchecked}});
  }
  j["MissingExamples"] = DifferencesJSON(r.MissingExamples);
  j["ExtraExamples"] = DifferencesJSON(r.ExtraExamples);
  j["DifferentExamples"] = DifferencesJSON(r.DifferentExamples);
  j["IndexDifferences"] = indexDifferencesJSON(r.IndexDifferences);
  j["DeferredIndexes"] = indexDifferencesJSON(r.DeferredIndexes);
  j["CollectionDifferences"] = ordered_json::array();
  for (const migrate::CollectionDifference& d : r.CollectionDifferences) {
    j["CollectionDifferences"].push_back(
        ordered_json{{"Collection", d.Collection}, {"Difference", d.Difference}});
  }
  j["StartedAt"] = base::FormatRFC3339Nano(r.StartedAt);
  j["FinishedAt"] = base::FormatRFC3339Nano(r.FinishedAt);
  j["Elapsed"] = base::FormatDuration(elapsed(r));
  return j;
}

// Gives counts only, for example "2 missing, 0 extra, 1 different, 0 unchecked collections, 0
// index and 3 option differences". Deferred indexes are left out of this line, though the text and
// JSON reports list them.
std::string fullVerifySummary(const migrate::FullVerifyReport& r) {
  return fmt::format(
      "{} missing, {} extra, {} different, {} unchecked collections, {} index and {} option "
      "differences",
      r.Missing, r.Extra, r.Different, r.UncheckedCollections(), r.IndexDifferences.size(),
      r.CollectionDifferences.size());
}

// Builds the text block by block: the counts, a row per collection, then the optional sections.
// One writer is reused for most tables, which relies on Flush handing over the collected text and
// leaving the writer empty for the next header.
std::string fullVerifyText(const migrate::FullVerifyReport& r) {
  std::string out;
  tabWriter tw;
  const int64_t unchecked = r.UncheckedCollections();
  // Unchecked collections are listed in the report but not counted as checked: 5 listed with 2
  // unchecked prints 3. The subtraction is unsigned, so the unchecked count must not exceed the
  // number listed.
  tw.Write(fmt::format("checked:\t{} documents in {} collections ({})\n", r.Checked,
                       r.Collections.size() - static_cast<size_t>(unchecked),
                       base::FormatDuration(elapsed(r))));
  tw.Write(fmt::format("matched:\t{}\n", r.Matched));
  tw.Write(fmt::format("missing:\t{} (on the source, not on the destination)\n", r.Missing));
  tw.Write(fmt::format("extra:\t{} (on the destination, not on the source)\n", r.Extra));
  tw.Write(fmt::format("different:\t{}\n", r.Different));
  tw.Write(fmt::format("rechecked:\t{} ({} gone on a later read: changes in flight)\n", r.Rechecked,
                       r.RecheckedAway));
  // This row appears only when there is something to tell, unlike the other counts, which are
  // printed even when zero.
  if (unchecked > 0) tw.Write(fmt::format("unchecked:\t{} collections\n", unchecked));
  tw.Write(fmt::format("indexes:\t{} differences, {} deferred until cut-over\n",
                       r.IndexDifferences.size(), r.DeferredIndexes.size()));
  tw.Write(fmt::format("options:\t{} differences\n", r.CollectionDifferences.size()));
  tw.Write(fmt::format("result:\t{}\n", r.Matches() ? "matched" : "NOT matched (see below)"));
  out += tw.Flush();

  out += "\n";
  // Each listed collection gets a row, including one that was not checked; its last column then
  // holds the text saying so.
  tw.Write("COLLECTION\tCHECKED\tMATCHED\tMISSING\tEXTRA\tDIFFERENT\tUNCHECKED\n");
  for (const migrate::CollectionCheck& c : r.Collections) {
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", c.Collection, c.Checked, c.Matched,
                         c.Missing, c.Extra, c.Different, c.Unchecked.empty() ? "-" : c.Unchecked));
  }
  out += tw.Flush();

  // Appends through the captured out and tw, so the order of the calls below is the order of the
  // sections. The number in the title is how many examples the report holds, not the total: 500
  // missing documents with 20 examples print "(the first 20)".
  const auto examples = [&](std::string_view title,
                            const std::vector<migrate::DocumentDifference>& ds) {
    if (ds.empty()) return;
    out += fmt::format("\n{} (the first {}):\n", title, ds.size());
    tw.Write("COLLECTION\tKEY\tSOURCE SHA\tDESTINATION SHA\n");
    for (const migrate::DocumentDifference& d : ds) {
      // An empty hash prints as "-", so the column is visibly blank and not mistaken for a lost
      // value.
      tw.Write(fmt::format("{}\t{}\t{}\t{}\n", d.Collection, d.Key,
                           d.SrcSHA.empty() ? "-" : d.SrcSHA, d.DstSHA.empty() ? "-" : d.DstSHA));
    }
    out += tw.Flush();
  };
  examples("missing on the destination", r.MissingExamples);
  examples("extra on the destination", r.ExtraExamples);
  examples("different", r.DifferentExamples);

  const auto indexes = [&](std::string_view title,
                           const std::vector<migrate::IndexDifference>& ds) {
    if (ds.empty()) return;
    // The table comes back already flushed from its own writer, so tw is not involved in this
    // section.
    out += fmt::format("\n{}:\n", title) + indexDifferencesTable(ds);
  };
  indexes("index differences", r.IndexDifferences);
  indexes("indexes deferred until cut-over", r.DeferredIndexes);
  if (!r.CollectionDifferences.empty()) {
    out += "\ncollection option differences:\n";
    tw.Write("COLLECTION\tDIFFERENCE\n");
    for (const migrate::CollectionDifference& d : r.CollectionDifferences) {
      tw.Write(fmt::format("{}\t{}\n", d.Collection, d.Difference));
    }
    out += tw.Flush();
  }
  return out;
}

// Registers the flags one by one and returns the first failure, leaving the later flags
// unregistered. The flag set is given pointers to this object's fields, so the object must stay
// alive and in place while flags are parsed.
base::Status verifyOptions::Bind(flags::FlagSet& fs) {
  if (auto s = fs.StringVar(&collection, "collection", "", "", "single collection (omit for all)");
      !s) {
    return s;
  }
  // The default is 1000 although the field itself starts at 0, a value that Validate would refuse.
  if (auto s = fs.IntVar(&sampleSize, "sample-size", "", 1000,
                         "approximate total sample size across collections");
      !s) {
    return s;
  }
  if (auto s = fs.BoolVar(&full, "full", "", false,
                          "compare every document of both sides, indexes and collection options");
      !s) {
    return s;
  }
  if (auto s = fs.StringVar(&runID, "run-id", "", "",
                            "with --full: the run whose deferred indexes and copied collections "
                            "count (FERROLT_RUN_ID does not apply here)");
      !s) {
    return s;
  }
  // The default stays empty because the right format depends on --full, which is not known while
  // flags are being registered.
  return fs.StringVar(&output, "output", "o", "",
                      "output format: table|json (default: json, or table with --full)");
}

// Nothing has to be derived from the settings; the empty output format is resolved in RunE.
base::Status verifyOptions::Complete(const flags::Settings&) { return base::OkStatus(); }

base::Status verifyOptions::Validate() const {
  // Checked with --full as well, although the full path does not use the number: --full
  // --sample-size 0 is refused.
  if (sampleSize < 1) return base::Errorf("--sample-size must be at least 1, got {}", sampleSize);
  if (!runID.empty()) {
    // Comes before the pattern check, so a badly formed run-id without --full is reported as
    // misplaced first.
    if (!full) return base::Error("--run-id applies to --full only");
    if (!matchesRunIDPattern(runID)) {
      return base::Errorf("run-id may contain only letters, digits, '.', '_' and '-', got {}",
                          base::Quote(runID));
    }
  }
  // An empty format means the default of whichever check runs, so it must pass before
  // validateOutput compares it with the list.
  if (output.empty()) return base::OkStatus();
  if (auto s = validateOutput(output, kVerifyOutputs); !s) return s;
  // Only "table" is tied to --full; an explicit "json" is accepted by both checks.
  if (output == "table" && !full) {
    return base::Error("--output table applies to --full only: the sampled verify prints JSON");
  }
  return base::OkStatus();
}

base::Status verifyAction::RunE(Command& cmd) {
  // The options are read only after this has succeeded, so keep it ahead of every use of opts_
  // below.
  if (auto s = resolve(cmd, *opts_, rt_->v); !s) return s;
  if (opts_->full) {
    auto full = view_->VerifyFull(cmd.Context(), opts_->collection, opts_->runID);
    // The check itself could not be completed, so there is no report to print and the error is
    // passed on as it is.
    if (!full) return full.error();
    // Only an explicit "json" selects JSON here; both "table" and the empty default fall through
    // to the text.
    if (opts_->output == "json") {
      cmd.Out() << DumpJSON(fullVerifyJSON(*full), 2) << "\n";
    } else {
      cmd.Out() << fullVerifyText(*full);
    }
    // Tested after printing, so the operator has the details on the output and the counts in the
    // error.
    if (!full->Matches()) return base::Error("verify: " + fullVerifySummary(*full));
    return base::OkStatus();
  }
  auto report = view_->Verify(cmd.Context(), opts_->collection, opts_->sampleSize);
  if (!report) return report.error();
  cmd.Out() << DumpJSON(ReportJSON(*report), 2) << "\n";
  // Differences come before unchecked collections: with 3 mismatched and 1 unchecked, the error
  // says "3 mismatched, 0 missing" and the unchecked one appears only in the JSON.
  if (report->Mismatched > 0 || report->MissingInDest > 0) {
    return base::Errorf("verify: {} mismatched, {} missing", report->Mismatched,
                        report->MissingInDest);
  }
  // Reached only when the sample showed no difference. A collection that was not looked at must
  // not count as a match, so the command still fails.
  if (!report->Unchecked.empty()) {
    return base::Errorf("verify: {} collections could not be checked", report->Unchecked.size());
  }
  return base::OkStatus();
}

base::Result<std::unique_ptr<Command>> newVerifyCmd(std::shared_ptr<runtimeContext> rt,
                                                    std::shared_ptr<migrate::Verifier> verifier) {
  // The flags write into the same options object that RunE later reads, hence the shared pointer.
  // It is copied into the action, not moved, because it is dereferenced again below.
  auto opts = std::make_shared<verifyOptions>();
  auto action = std::make_shared<verifyAction>(std::move(rt), opts, std::move(verifier));
  return newActionCmd("verify",
                      "Consistency check between source and destination: a sample, or every "
                      "document with --full",
                      std::move(action), *opts, commonGroups());
}

}  // namespace ferrolt::cli
