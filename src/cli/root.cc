#include "cli/root.h"

#include <iostream>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "cli/config_flags.h"
#include "cli/cutover.h"
#include "cli/deadletters.h"
#include "cli/pipeline.h"
#include "cli/reset.h"
#include "cli/status.h"
#include "cli/verify.h"
#include "cli/version.h"
#include "log/logger.h"
#include "migrate/service.h"
#include "wiring/provider.h"

namespace ferrolt::cli {
namespace {

constexpr std::string_view kLongHelp =
    "ferrolt: MongoDB-to-Kelvane migration. It copies one MongoDB database into a Kelvane\n"
    "cluster and keeps the copy current.\n"
    "\n"
    "Every configurable knob is exposed both as a command-line flag and as a FERROLT_*\n"
    "environment variable, for example --source-uri and FERROLT_SOURCE_URI. Flags override\n"
    "environment variables, and environment variables override defaults. Running a command\n"
    "with --help shows only the flags that command actually uses.";

// Log records go to the command's error stream, one whole line per write.
class streamSink final : public log::Sink {
 public:
  explicit streamSink(std::ostream& out) : out_(out) {}
  void Write(std::string_view line) override {
    // Built first: an unbuffered stream (standard error) writes each
    // insertion on its own, and the newline would then be a write apart,
    // which another process's line can land between.
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf += '\n';
    std::lock_guard lock(mu_);
    out_.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

}  // namespace

base::Status persistentPreRun(runtimeContext& rt, Command& cmd) {
  const auto level_flag = cmd.Flags().Lookup("log-level");
  if (level_flag) rt.logLevel = std::get<std::string>(level_flag->value->Get());
  if (!level_flag || !level_flag->changed) {
    if (auto v = rt.env("FERROLT_LOG_LEVEL"); v && !v->empty()) rt.logLevel = *v;
  }
  // Standard error itself is written with one system call per record and
  // no stream in between.
  std::shared_ptr<log::Sink> sink =
      &cmd.Err() == &std::cerr ? log::StderrSink() : std::make_shared<streamSink>(cmd.Err());
  rt.logger = log::Logger(std::move(sink), log::parseLevel(rt.logLevel));
  log::SetDefault(*rt.logger);

  bindFlags(rt.v, cmd);
  if (auto s = validateConfigFlags(rt.v, cmd); !s) return s;
  rt.cfg = loadConfig(rt.v);
  return base::OkStatus();
}

base::Result<std::unique_ptr<Command>> newRootCmd(std::shared_ptr<runtimeContext> rt,
                                                  std::shared_ptr<migrate::Operations> svc) {
  auto root = std::make_unique<Command>("ferrolt", "MongoDB → Kelvane migration");
  root->SetLong(std::string(kLongHelp));
  root->SetVersion(currentBuild().String());
  root->SetPersistentPreRun([rt](Command& cmd) { return persistentPreRun(*rt, cmd); });
  if (auto s = root->PersistentFlags().Add("log-level", "", "log level: debug|info|warn|error",
                                           flags::NewStringValue("info"));
      !s) {
    return s.error();
  }

  std::vector<base::Result<std::unique_ptr<Command>>> children;
  children.push_back(newRunCmd(rt, svc));
  children.push_back(newSnapshotCmd(rt, svc));
  children.push_back(newStreamCmd(rt, svc));
  children.push_back(newStatusCmd(rt, svc));
  children.push_back(newVerifyCmd(rt, svc));
  children.push_back(newResetCmd(rt, svc));
  children.push_back(newDeadLettersCmd(rt, svc));
  children.push_back(newCutoverCmd(rt, svc));
  children.push_back(newVersionCmd());
  for (auto& child : children) {
    if (!child) return child.error();
    root->AddCommand(std::move(*child));
  }
  return root;
}

base::Result<std::unique_ptr<Command>> New(flags::EnvLookup env) {
  auto rt = std::make_shared<runtimeContext>(newSettings(env), env);
  // Both read the configuration only when an operation runs, after the
  // pre-run has loaded it.
  auto provider = wiring::New(rt);
  auto service = migrate::NewService(rt, std::move(provider));
  return newRootCmd(std::move(rt), std::move(service));
}

}  // namespace ferrolt::cli
