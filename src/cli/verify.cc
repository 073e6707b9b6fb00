#include "cli/verify.h"

#include <ostream>
#include <utility>

#include "cli/config_flags.h"
#include "cli/groups.h"
#include "cli/json_text.h"

namespace ferrolt::cli {
namespace {

using nlohmann::ordered_json;

ordered_json ReportJSON(const migrate::VerifyReport& r) {
  ordered_json j;
  j["SampleSize"] = r.SampleSize;
  j["Matched"] = r.Matched;
  j["MissingInDest"] = r.MissingInDest;
  j["Mismatched"] = r.Mismatched;
  j["Errors"] = r.Errors;
  if (r.Mismatches.empty()) {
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
  j["StartedAt"] = base::FormatRFC3339Nano(r.StartedAt);
  j["FinishedAt"] = base::FormatRFC3339Nano(r.FinishedAt);
  return j;
}

}  // namespace

base::Status verifyOptions::Bind(flags::FlagSet& fs) {
  if (auto s = fs.StringVar(&collection, "collection", "", "", "single collection (omit for all)");
      !s) {
    return s;
  }
  return fs.IntVar(&sampleSize, "sample-size", "", 1000,
                   "approximate total sample size across collections");
}

base::Status verifyOptions::Complete(const flags::Settings&) { return base::OkStatus(); }

base::Status verifyOptions::Validate() const {
  if (sampleSize < 1) return base::Errorf("--sample-size must be at least 1, got {}", sampleSize);
  return base::OkStatus();
}

base::Status verifyAction::RunE(Command& cmd) {
  if (auto s = resolve(cmd, *opts_, rt_->v); !s) return s;
  auto report = view_->Verify(cmd.Context(), opts_->collection, opts_->sampleSize);
  if (!report) return report.error();
  cmd.Out() << DumpJSON(ReportJSON(*report), 2) << "\n";
  if (report->Mismatched > 0 || report->MissingInDest > 0) {
    return base::Errorf("verify: {} mismatched, {} missing", report->Mismatched,
                        report->MissingInDest);
  }
  return base::OkStatus();
}

base::Result<std::unique_ptr<Command>> newVerifyCmd(std::shared_ptr<runtimeContext> rt,
                                                    std::shared_ptr<migrate::Verifier> verifier) {
  auto opts = std::make_shared<verifyOptions>();
  auto action = std::make_shared<verifyAction>(std::move(rt), opts, std::move(verifier));
  return newActionCmd("verify", "Sample-based consistency check between source and destination",
                      std::move(action), *opts, commonGroups());
}

}  // namespace ferrolt::cli
