// Command: one node of the command tree, with its flags, help texts, an
// optional persistent pre-run and an action. Execute reads a command line
// with CLI11, applies the flag values through our own flag sets (so values
// parse the Go way and remember whether they were given), and runs the
// command it names.
//
// Error reporting: Execute never prints errors itself. Until the executing
// command calls SilenceUsage (resolve does), a failure is preceded by that
// command's usage text on the error stream.
//
// Thread-safety: none; the tree is built and executed on one thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "flags/flag_set.h"

namespace ferrolt::cli {

struct IO {
  std::istream* in;
  std::ostream* out;
  std::ostream* err;
};

class Command {
 public:
  using Action = std::function<base::Status(Command& cmd)>;

  Command(std::string name, std::string short_help);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Short() const { return short_; }
  void SetLong(std::string long_help) { long_ = std::move(long_help); }
  // Shown by --version (-v), which only the root offers.
  void SetVersion(std::string version) { version_ = std::move(version); }

  // Runs before the action of this command and of every descendant that
  // has no persistent pre-run of its own.
  void SetPersistentPreRun(Action pre_run) { pre_run_ = std::move(pre_run); }
  // A command without an action prints its help.
  void SetAction(Action action) { action_ = std::move(action); }

  // Flags of this command only.
  flags::FlagSet& LocalFlags() { return local_; }
  // Flags of this command that every descendant accepts too.
  flags::FlagSet& PersistentFlags() { return persistent_; }
  // Everything this command accepts, inherited flags included. Complete
  // once Execute has prepared the tree.
  const flags::FlagSet& Flags() const { return all_; }

  Command& AddCommand(std::unique_ptr<Command> child);
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  // "ferrolt run".
  std::string CommandPath() const;

  // From now on, errors of this command are printed without its usage.
  void SilenceUsage() { silence_usage_ = true; }
  bool UsageSilenced() const { return silence_usage_; }

  const base::Context& Context() const { return ctx_; }
  std::istream& In() const { return *io_.in; }
  std::ostream& Out() const { return *io_.out; }
  std::ostream& Err() const { return *io_.err; }

  std::string UsageString() const;
  // The long help (else the short one), a blank line, then the usage.
  std::string HelpString() const;

 private:
  friend base::Status Execute(Command&, std::span<const std::string>, const base::Context&, IO);

  base::Status prepare(const base::Context& ctx, IO io);
  const Action* preRun() const;
  bool isInherited(const flags::CommandFlag& flag) const;

  std::string name_;
  std::string short_;
  std::string long_;
  std::string version_;
  Action pre_run_;
  Action action_;
  flags::FlagSet local_;
  flags::FlagSet persistent_;
  flags::FlagSet all_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  bool silence_usage_ = false;
  base::Context ctx_;
  IO io_{};
};

// Runs the command line args (without the program name) against the tree
// under root: --help/-h prints help and --version/-v the version line, both
// on standard output; otherwise the persistent pre-run and the action of the
// named command run with ctx. Returns the first error.
[[nodiscard]] base::Status Execute(Command& root, std::span<const std::string> args,
                                   const base::Context& ctx, IO io);

}  // namespace ferrolt::cli
