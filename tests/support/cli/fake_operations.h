// The migration operations as a fake that records what the commands ask of
// it and answers with whatever the test set up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "migrate/config_source.h"
#include "migrate/operations.h"

namespace ferrolt::testing {

// Each override notes the call before it looks at any failure, so a call that fails is still on
// record. The answers are public fields that a test fills beforehand and may change between calls.
// Nothing here locks, so a test must not read the records while another thread is still calling.
class FakeOperations final : public migrate::Operations {
 public:
  struct PhaseCall {
    std::string phase;
    std::string run_id;
    // Sampled when the phase ran; a context cancelled later still shows false here.
    bool ctx_done;
    // What the configuration source held when the action ran.
    std::optional<config::Config> config;
  };
  struct VerifyCall {
    std::string collection;
    int64_t sample_size;  // 0 for a full verify
    std::string run_id{};
  };

  // The only operation that answers with run_result instead of consulting fail_with, so a test can
  // make phases fail while the other operations succeed, or the reverse.
  base::Status RunPhase(const base::Context& ctx, const migrate::Phase& phase,
                        const std::string& run_id) override {
    std::optional<config::Config> seen;
    // Without a source, or when the source yields no value, config stays empty and the phase is
    // recorded all the same.
    if (config_source != nullptr) {
      if (auto c = config_source->Config()) seen = std::move(*c);
    }
    phase_calls.push_back({phase.String(), run_id, ctx.Done(), std::move(seen)});
    return run_result;
  }
  base::Result<std::vector<checkpoint::State>> ListRuns(const base::Context&) override {
    ++list_calls;
    if (fail_with) return *fail_with;
    return runs;
  }
  base::Result<migrate::RunStatus> Status(const base::Context&,
                                          const std::string& run_id) override {
    status_calls.push_back(run_id);
    if (fail_with) return *fail_with;
    return status;
  }
  base::Result<migrate::VerifyReport> Verify(const base::Context&, const std::string& collection,
                                             int64_t sample_size) override {
    verify_calls.push_back({collection, sample_size});
    if (fail_with) return *fail_with;
    return report;
  }
  base::Result<migrate::FullVerifyReport> VerifyFull(const base::Context&,
                                                     const std::string& collection,
                                                     const std::string& run_id) override {
    // Shares one list with Verify, so the order between sampled and full verifies is kept. The
    // size of 0 marks the full kind, and only this kind fills in run_id.
    verify_calls.push_back({collection, 0, run_id});
    if (fail_with) return *fail_with;
    return full_report;
  }
  base::Status ResetRun(const base::Context&, const std::string& run_id) override {
    reset_calls.push_back(run_id);
    if (fail_with) return *fail_with;
    return base::OkStatus();
  }

  // The run and the all flag are recorded but filter nothing: whatever dead_letters holds is
  // returned as it stands.
  base::Result<std::vector<deadletter::Entry>> ListDeadLetters(const base::Context&,
                                                               const std::string& run_id,
                                                               bool all) override {
    dead_letter_calls.push_back({"list", run_id, {}, all});
    if (fail_with) return *fail_with;
    return dead_letters;
  }
  base::Result<std::vector<migrate::DeadLetterOutcome>> RetryDeadLetters(
      const base::Context&, const std::string& run_id,
      const std::vector<std::string>& ids) override {
    dead_letter_calls.push_back({"retry", run_id, ids, false});
    if (fail_with) return *fail_with;
    return outcomes;
  }
  // The count is the number of ids passed in, not a match against dead_letters: three ids give 3,
  // a repeated id counts twice and an empty list gives 0.
  base::Result<int64_t> ResolveDeadLetters(const base::Context&, const std::string& run_id,
                                           const std::vector<std::string>& ids) override {
    dead_letter_calls.push_back({"resolve", run_id, ids, false});
    if (fail_with) return *fail_with;
    return static_cast<int64_t>(ids.size());
  }

  base::Result<migrate::CutoverReport> Cutover(const base::Context&,
                                               const std::string& run_id) override {
    cutover_calls.push_back(run_id);
    if (fail_with) return *fail_with;
    return cutover;
  }

  // Read when a phase runs, as the engine reads its configuration.
  const migrate::ConfigSource* config_source = nullptr;

  // Answers.
  base::Status run_result = base::OkStatus();
  std::optional<base::Error> fail_with;  // for every operation but RunPhase
  std::vector<checkpoint::State> runs;
  migrate::RunStatus status;
  migrate::VerifyReport report;
  migrate::FullVerifyReport full_report;

  // Calls seen.
  std::vector<PhaseCall> phase_calls;
  int list_calls = 0;
  std::vector<std::string> status_calls;
  std::vector<VerifyCall> verify_calls;
  std::vector<std::string> reset_calls;
  // One record shape for the three dead-letter operations, told apart by op: "list", "retry" or
  // "resolve". A list leaves ids empty, and the other two set all to false.
  struct DeadLetterCall {
    std::string op;
    std::string run_id;
    std::vector<std::string> ids;
    bool all;
  };
  std::vector<DeadLetterCall> dead_letter_calls;
  std::vector<deadletter::Entry> dead_letters;
  std::vector<migrate::DeadLetterOutcome> outcomes;
  migrate::CutoverReport cutover;
  std::vector<std::string> cutover_calls;
};

}  // namespace ferrolt::testing
