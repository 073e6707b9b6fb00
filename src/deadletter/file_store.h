// FileStore: one append-only JSON Lines file per run in one directory. The
// file name is the run id with every character outside ASCII letters,
// digits, ".", "_" and "-" replaced by "_", plus ".jsonl", so no run id can
// name a path outside the directory.
//
// Every Record is on stable storage when it returns, its file's directory
// entry included; MarkResolved rewrites a file through a temporary file that
// replaces it only once complete. A last line left without its line feed by
// a process killed mid-append is mended by the next Record: kept when it
// holds a whole entry, else cut off (and logged), so the file reads again.
//
// The directory is made by Init (which every recording process calls), not
// by NewFile, so reading a store that was never written creates nothing.
// Writers of the directory (Record, MarkResolved, Amend) also hold an
// exclusive flock on its ".lock" file: a rewrite by an operator's command
// then never loses an entry that a running process appends meanwhile.
//
// Thread-safety: one lock serialises every operation of the store; contexts
// are accepted but file operations are not cancelled.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "config/config.h"
#include "deadletter/store.h"

namespace ferrolt::deadletter {

class FileStore final : public Store {
 public:
  FileStore(std::string dir, base::Clock& clock);

  base::Status Close(const base::Context& ctx) override;
  base::Result<int64_t> Count(const base::Context& ctx, std::string_view run_id) override;
  base::Status Init(const base::Context& ctx) override;
  base::Status List(const base::Context& ctx, std::string_view run_id, int limit,
                    std::vector<Entry>& entries) override;
  base::Status MarkResolved(const base::Context& ctx, std::string_view id) override;
  base::Status Amend(const base::Context& ctx, std::string_view id,
                     const std::function<bool(Entry&)>& amend) override;
  base::Status Record(const base::Context& ctx, Entry& entry) override;
  Location Where(std::string_view run_id) const override;

  const std::string& Dir() const { return dir_; }

 private:
  std::string pathFor(std::string_view run_id) const;
  base::Status amendIn(const std::string& path, std::string_view id,
                       const std::function<bool(Entry&)>& amend);

  const std::string dir_;
  base::Clock& clock_;
  std::mutex mu_;
  int64_t nextID_;  // guarded by mu_; the last id handed out
};

// A store over cfg.Path ("dlq" in the working directory when empty); Init
// creates the directory and its parents ("mkdir dlq: <cause>" when it
// cannot). The driver was chosen by the caller and is not looked at.
[[nodiscard]] base::Result<std::unique_ptr<FileStore>> NewFile(
    const config::DeadLetterConfig& cfg, base::Clock& clock = base::RealClock());

}  // namespace ferrolt::deadletter
