// Fault injection as MongoDB's test builds offer it (`failCommand`,
// `maxTimeAlwaysTimeOut`), plus `failDocumentWrite`, which fails single write
// operations whose `_id` matches a filter, so per-document errors can be
// produced on demand.
//
// Thread-safety: all methods may be called concurrently.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/bson_view.h"
#include "devserver/matcher.h"
#include "devserver/server_error.h"

namespace ferrolt::devserver {

// What a failCommand activation does to one command, in this order:
// block, then close the connection, else answer with the error, else run
// the command and add the write-concern error.
struct CommandFault {
  int64_t block_ms = 0;
  bool close = false;
  std::optional<ServerError> error;
  std::string write_concern_error;  // document; empty for none
  // errorLabels given explicitly (replacing the server's own labels).
  bool labels_given = false;
};

class FailPoints {
 public:
  // Applies a configureFailPoint command body; returns how often the fail
  // point had fired before (the reply's `count`).
  Outcome<int64_t> Configure(std::string_view command);

  // The failCommand fault for a command, if one fires now.
  std::optional<CommandFault> OnCommand(std::string_view name, std::string_view app_name,
                                        std::string_view ns);
  // The failDocumentWrite error for one write operation ("insert", "update",
  // "delete") on ns whose target has this `_id`, if it fires now.
  std::optional<ServerError> OnWrite(std::string_view op, std::string_view ns, const Value& id);
  // Whether maxTimeAlwaysTimeOut fires now for a command that carries a
  // time limit: it then fails as if the limit had run out.
  bool OnTimeLimit();
  // Whether majorityCommitLag fires now for a hello: the reply's
  // lastWrite.majorityOpTime then trails its opTime, as on a replica set
  // whose secondaries have not caught up.
  bool OnMajorityLag();

 private:
  struct ModeState {
    enum Kind { kOff, kAlwaysOn, kTimes, kSkip, kProbability } kind = kOff;
    int64_t n = 0;
    double probability = 0;
    int64_t fired = 0;
  };
  bool FireLocked(ModeState& m);
  // Sets state to mode, keeping how often it had fired; returns that count.
  static int64_t ReplaceModeLocked(ModeState& state, const ModeState& mode);
  static Outcome<ModeState> ParseMode(const Value& mode);

  std::mutex mu_;
  std::mt19937_64 rng_{std::random_device{}()};
  ModeState fail_command_;
  std::string fail_command_data_;  // guarded by mu_
  ModeState fail_write_;
  std::string fail_write_data_;
  std::optional<Matcher> fail_write_filter_;
  ModeState max_time_always_;  // guarded by mu_
  ModeState majority_lag_;     // guarded by mu_
};

bool IsWriteCommand(std::string_view name);

}  // namespace ferrolt::devserver
