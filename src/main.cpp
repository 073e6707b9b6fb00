// The ferrolt process: signal handling around one command line.
#include <iostream>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "cli/signals.h"
#include "flags/settings.h"

int main(int argc, char** argv) {
  // First, before any other thread exists, so every thread inherits the
  // blocked signals and only the watcher receives them.
  ferrolt::cli::SignalWatcher signals;
  const std::vector<std::string> args(argv + 1, argv + argc);
  return ferrolt::cli::Main(args, ferrolt::flags::ProcessEnvironment(),
                            {&std::cin, &std::cout, &std::cerr}, signals.Context());
}
