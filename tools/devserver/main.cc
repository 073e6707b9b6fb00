// ferrolt-devserver: the in-memory MongoDB-wire server as a process. Prints
// one line "ready on HOST:PORT" once it accepts connections and stops
// cleanly on SIGINT or SIGTERM.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "devserver/server.h"
#include "log/logger.h"

namespace {

// The allocator settings the server runs under, unless GLIBC_TUNABLES is
// given already. What a server holds is mostly stored documents, and a bulk
// load of a GiB of them spent 70% of the server's CPU growing the heap: each
// connection thread's arena grows a page at a time (an mprotect and a fault
// for every few documents). One arena, grown 32 MiB at a time over
// transparent huge pages, with large blocks (replies) kept in it rather
// than mapped afresh, costs a fifth of that.
constexpr char kTunables[] =
    "glibc.malloc.arena_max=1:glibc.malloc.top_pad=33554432:"
    "glibc.malloc.mmap_threshold=33554432:glibc.malloc.hugetlb=1";

// glibc reads its tunables once, at start-up, so the server starts itself
// again with them; if that fails it runs as it is.
void TuneAllocator(char** argv) {
  if (std::getenv("GLIBC_TUNABLES") != nullptr) return;
  if (::setenv("GLIBC_TUNABLES", kTunables, 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  ::unsetenv("GLIBC_TUNABLES");
}

int Run(int argc, char** argv) {
  using ferrolt::devserver::Options;
  Options options;
  std::string mode = "replset";
  CLI::App app{"In-memory MongoDB wire-protocol server for tests and demos"};
  app.add_option("--host", options.host, "Address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "Port to listen on; 0 picks a free one")
      ->capture_default_str();
  app.add_option("--mode", mode, "replset, standalone or sharded")->capture_default_str();
  app.add_option("--set-name", options.set_name, "Replica set name")->capture_default_str();
  app.add_option("--user", options.user, "Require SASL PLAIN authentication as this user");
  app.add_option("--password", options.password,
                 "Password of --user (default: $FERROLT_DEVSERVER_PASSWORD)");
  app.add_option("--oplog-size", options.oplog_size, "Oplog entries kept for change streams")
      ->capture_default_str();
  app.add_option("--max-bson-object-size", options.max_bson_object_size,
                 "maxBsonObjectSize to announce and enforce, in bytes")
      ->check(CLI::Range(size_t{1024}, size_t{16 * 1024 * 1024}))
      ->capture_default_str();
  int noop_secs = 0;
  app.add_option("--noop-interval-secs", noop_secs,
                 "Write an oplog no-op after this many idle seconds, as a replica-set primary "
                 "does (MongoDB: 10); 0 writes none")
      ->check(CLI::Range(0, 10))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  auto parsed_mode = ferrolt::devserver::ParseMode(mode);
  if (!parsed_mode) {
    std::cerr << "ferrolt-devserver: " << parsed_mode.error().Text() << "\n";
    return 2;
  }
  options.mode = *parsed_mode;
  options.noop_interval = std::chrono::seconds(noop_secs);
  if (!options.user.empty() && options.password.empty()) {
    if (const char* env = std::getenv("FERROLT_DEVSERVER_PASSWORD")) options.password = env;
  }
  if (!options.user.empty() && options.password.empty()) {
    std::cerr << "ferrolt-devserver: --user needs --password or FERROLT_DEVSERVER_PASSWORD\n";
    return 2;
  }

  // Signals are taken synchronously by this thread; every server thread
  // inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = ferrolt::devserver::Server::Start(options);
  if (!server) {
    std::cerr << "ferrolt-devserver: " << server.error().Text() << "\n";
    return 1;
  }
  std::printf("ready on %s\n", (*server)->Address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  options.logger.Info("devserver stopping", {{"signal", sig}});
  (*server)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TuneAllocator(argv);
  return Run(argc, argv);
}
