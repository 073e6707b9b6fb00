// Runs command lines in-process through the real command tree over a fake
// service and a fake environment, the way the process entry does.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/config_flags.h"
#include "cli/entry.h"
#include "cli/root.h"
#include "cli/runtime_context.h"
#include "log/logger.h"
#include "support/cli/fake_env.h"
#include "support/cli/fake_operations.h"

namespace ferrolt::testing {

struct CLIResult {
  int code = -1;
  std::string out;
  std::string err;
};

class CLIRunner {
 public:
  FakeEnv env;
  std::shared_ptr<FakeOperations> svc = std::make_shared<FakeOperations>();
  // The runtime context of the last Run.
  std::shared_ptr<cli::runtimeContext> rt;

  CLIResult Run(const std::vector<std::string>& args, const std::string& input = "",
                const base::Context& ctx = base::Background()) {
    rt = std::make_shared<cli::runtimeContext>(cli::newSettings(env.Lookup()), env.Lookup());
    // As the process entry does: the operations are built with the runtime
    // context as their configuration source before any command has run.
    svc->config_source = rt.get();
    auto root = cli::newRootCmd(rt, svc);
    CLIResult r;
    if (!root) {
      r.err = root.error().Text();
      return r;
    }
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    // The pre-run installs a process-wide logger writing to err, which
    // dies with this call.
    const log::Logger saved = log::Default();
    r.code = cli::Run(**root, args, {&in, &out, &err}, ctx);
    log::SetDefault(saved);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
};

}  // namespace ferrolt::testing
