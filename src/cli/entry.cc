#include "cli/entry.h"

#include <ostream>

#include "cli/root.h"

namespace ferrolt::cli {

int Main(std::span<const std::string> args, flags::EnvLookup env, IO io, const base::Context& ctx) {
  auto root = New(std::move(env));
  base::Status result = root ? Execute(**root, args, ctx, io) : base::Status(root.error());
  if (!result) {
    *io.err << "ferrolt: " << result.error().Text() << "\n" << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace ferrolt::cli
