// FakeRunWriter: an in-memory RunWriter for tests of the checkpoint writer.
// It keeps what successful calls stored, logs every call, and lets a test
// fail calls by rule, act from inside a call, or hold calls until released
// (call_gate.h).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bson/raw.h"
#include "checkpoint/phase.h"
#include "checkpoint/state.h"
#include "checkpoint/store.h"
#include "support/checkpoint/call_gate.h"

namespace ferrolt::checkpoint {

enum class RunWriterOp {
  MarkFailed,
  PlanSnapshot,
  SetPhase,
  SetT0Token,
  UpdateSnapshotRange,
  UpdateStreamToken,
  UpsertSnapshotProgress,
};

struct RunWriterCall {
  RunWriterOp op;
  std::string run{};
  std::string collection{};     // ranges, plans and progress
  RangeStatus range{};          // UpdateSnapshotRange
  SnapshotProgress progress{};  // PlanSnapshot, UpsertSnapshotProgress
  checkpoint::Phase phase{};    // SetPhase
  bson::Raw token{};            // SetT0Token, UpdateStreamToken
  std::string reason{};         // MarkFailed
  bool ok = false;              // how the call ended
};

class FakeRunWriter final : public RunWriter, public CallGate<RunWriterCall> {
 public:
  using Op = RunWriterOp;
  using Call = RunWriterCall;

  std::optional<RangeStatus> StoredRange(std::string_view collection, int64_t index) const;
  std::optional<SnapshotProgress> StoredProgress(std::string_view collection) const;
  checkpoint::Phase StoredPhase() const;
  bson::Raw StoredT0Token() const;
  bson::Raw StoredStreamToken() const;
  std::string StoredFailureReason() const;

  base::Status MarkFailed(const base::Context& ctx, std::string_view run,
                          std::string_view reason) override;
  base::Status PlanSnapshot(const base::Context& ctx, std::string_view run,
                            const SnapshotProgress& progress) override;
  base::Status SetPhase(const base::Context& ctx, std::string_view run,
                        checkpoint::Phase phase) override;
  base::Status SetT0Token(const base::Context& ctx, std::string_view run,
                          const bson::Raw& token) override;
  base::Status UpdateSnapshotRange(const base::Context& ctx, std::string_view run,
                                   std::string_view collection, const RangeStatus& range) override;
  base::Status UpdateStreamToken(const base::Context& ctx, std::string_view run,
                                 const bson::Raw& token) override;
  base::Status UpsertSnapshotProgress(const base::Context& ctx, std::string_view run,
                                      const SnapshotProgress& progress) override;

 private:
  base::Status Do(const base::Context& ctx, Call call);
  void ApplyLocked(const Call& call);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, int64_t>, RangeStatus> ranges_;  // guarded by mu_
  std::map<std::string, SnapshotProgress, std::less<>> progress_;  // guarded by mu_
  checkpoint::Phase phase_ = checkpoint::Phase::Idle;              // guarded by mu_
  bson::Raw t0_;                                                   // guarded by mu_
  bson::Raw stream_;                                               // guarded by mu_
  std::string reason_;                                             // guarded by mu_
};

std::string_view String(RunWriterOp op);

}  // namespace ferrolt::checkpoint
