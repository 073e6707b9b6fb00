#include "support/migrate/memory_dead_letter.h"

#include <algorithm>
#include <utility>

namespace ferrolt::migrate {

std::string_view String(DeadLetterOp op) {
  switch (op) {
    case DeadLetterOp::Close:
      return "Close";
    case DeadLetterOp::Count:
      return "Count";
    case DeadLetterOp::Init:
      return "Init";
    case DeadLetterOp::List:
      return "List";
    case DeadLetterOp::MarkResolved:
      return "MarkResolved";
    case DeadLetterOp::Amend:
      return "Amend";
    case DeadLetterOp::Record:
      return "Record";
  }
  return "unknown";
}

MemoryDeadLetter::MemoryDeadLetter(base::Clock& clock) : clock_(clock) {}

base::Status MemoryDeadLetter::Do(const base::Context& ctx, Call call,
                                  const std::function<base::Status()>& apply) {
  return Run(ctx, std::move(call), "", apply);
}

std::vector<deadletter::Entry> MemoryDeadLetter::Entries(std::string_view run) const {
  std::lock_guard lk(mu_);
  auto it = runs_.find(run);
  return it == runs_.end() ? std::vector<deadletter::Entry>{} : it->second;
}

base::Status MemoryDeadLetter::Close(const base::Context& ctx) {
  return Do(ctx, Call{.op = Op::Close}, [] { return base::OkStatus(); });
}

base::Status MemoryDeadLetter::Init(const base::Context& ctx) {
  return Do(ctx, Call{.op = Op::Init}, [] { return base::OkStatus(); });
}

base::Result<int64_t> MemoryDeadLetter::Count(const base::Context& ctx, std::string_view run_id) {
  int64_t n = 0;
  auto st = Do(ctx, Call{.op = Op::Count, .run = std::string(run_id)}, [&] {
    std::lock_guard lk(mu_);
    if (auto it = runs_.find(run_id); it != runs_.end()) {
      n = std::count_if(it->second.begin(), it->second.end(),
                        [](const deadletter::Entry& e) { return !e.Resolved; });
    }
    return base::OkStatus();
  });
  if (!st) return st.error();
  return n;
}

base::Status MemoryDeadLetter::List(const base::Context& ctx, std::string_view run_id, int limit,
                                    std::vector<deadletter::Entry>& entries) {
  entries.clear();
  return Do(ctx, Call{.op = Op::List, .run = std::string(run_id)}, [&] {
    std::lock_guard lk(mu_);
    if (auto it = runs_.find(run_id); it != runs_.end()) {
      const size_t n =
          limit > 0 ? std::min(it->second.size(), static_cast<size_t>(limit)) : it->second.size();
      entries.assign(it->second.begin(), it->second.begin() + static_cast<ptrdiff_t>(n));
    }
    return base::OkStatus();
  });
}

base::Status MemoryDeadLetter::Amend(const base::Context& ctx, std::string_view id,
                                     const std::function<bool(deadletter::Entry&)>& amend) {
  return Do(ctx, Call{.op = Op::Amend, .id = std::string(id)}, [&] {
    std::lock_guard lk(mu_);
    for (auto& [run, entries] : runs_) {
      for (deadletter::Entry& e : entries) {
        if (e.ID == id) amend(e);
      }
    }
    return base::OkStatus();
  });
}

deadletter::Location MemoryDeadLetter::Where(std::string_view run_id) const {
  std::lock_guard lk(mu_);
  return {"memory:" + std::string(run_id), runs_.contains(run_id)};
}

base::Status MemoryDeadLetter::MarkResolved(const base::Context& ctx, std::string_view id) {
  return Do(ctx, Call{.op = Op::MarkResolved, .id = std::string(id)}, [&] {
    std::lock_guard lk(mu_);
    for (auto& [run, entries] : runs_) {
      for (deadletter::Entry& e : entries) {
        if (e.ID == id) e.Resolved = true;
      }
    }
    return base::OkStatus();
  });
}

base::Status MemoryDeadLetter::Record(const base::Context& ctx, deadletter::Entry& entry) {
  {
    std::lock_guard lk(mu_);
    if (entry.ID.empty()) entry.ID = std::to_string(++next_id_);
  }
  if (entry.FailedAt.IsZero()) entry.FailedAt = clock_.Now();
  return Do(ctx, Call{.op = Op::Record, .run = entry.RunID, .entry = entry}, [&] {
    std::lock_guard lk(mu_);
    runs_[entry.RunID].push_back(entry);
    return base::OkStatus();
  });
}

}  // namespace ferrolt::migrate
