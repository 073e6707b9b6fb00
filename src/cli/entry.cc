#include "cli/entry.h"

#include <exception>
#include <ostream>

#include "cli/root.h"

namespace ferrolt::cli {
namespace {

int Fail(std::ostream& err, const base::Error& e) {
  err << "ferrolt: " << e.Text() << "\n" << std::flush;
  return 1;
}

}  // namespace

int Run(Command& root, std::span<const std::string> args, IO io, const base::Context& ctx) {
  try {
    if (auto s = Execute(root, args, ctx, io); !s) return Fail(*io.err, s.error());
  } catch (const std::exception& e) {
    // Errors are values everywhere; an exception here is a defect, and it
    // still ends as one error line and status 1 rather than an abort.
    return Fail(*io.err, base::Errorf("internal error: {}", e.what()));
  }
  return 0;
}

int Main(std::span<const std::string> args, flags::EnvLookup env, IO io, const base::Context& ctx) {
  auto root = New(std::move(env));
  if (!root) return Fail(*io.err, root.error());
  return Run(**root, args, io, ctx);
}

}  // namespace ferrolt::cli
