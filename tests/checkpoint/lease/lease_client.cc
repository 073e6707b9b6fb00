// A separate process competing for a run lease, for the two-process lease
// test. It connects to the checkpoint store, prints "0:ready", then reads one
// command per line from standard input and answers each with one line
// "<n>:<outcome>", n counting the commands from 1:
//
//   acquire <owner> <ttl-ms>   -> acquired | held | error <text>
//   renew <ttl-ms>             -> renewed | held | error <text>   (the lease it holds)
//   release                    -> released | error <text>
//
// Usage: checkpoint_lease_client <uri> <database> <user> <run>; the password
// comes from FERROLT_TEST_PASSWORD so that it stays off the command line.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "checkpoint/tolmen_store.h"

namespace {

using ferrolt::base::Duration;

Duration Millis(const std::string& text) { return std::chrono::milliseconds(std::stoll(text)); }

template <class R>
std::string Outcome(const R& result, const char* ok) {
  if (result) return ok;
  if (result.error().SameAs(ferrolt::checkpoint::ErrLeaseHeld)) return "held";
  return "error " + result.error().Text();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: checkpoint_lease_client <uri> <database> <user> <run>\n";
    return 2;
  }
  const char* password = std::getenv("FERROLT_TEST_PASSWORD");
  ferrolt::config::CheckpointConfig cfg;
  cfg.URI = argv[1];
  cfg.Database = argv[2];
  cfg.Username = argv[3];
  cfg.Password = password != nullptr ? password : "";
  const std::string run = argv[4];

  const ferrolt::base::Context ctx;
  auto store = ferrolt::checkpoint::NewTolmen(ctx, cfg);
  if (!store) {
    std::cout << "0:error " << store.error().Text() << std::endl;
    return 1;
  }
  std::cout << "0:ready" << std::endl;

  ferrolt::checkpoint::Lease lease;
  std::string line;
  for (int n = 1; std::getline(std::cin, line); ++n) {
    std::istringstream in(line);
    std::string cmd, arg1, arg2;
    in >> cmd >> arg1 >> arg2;
    std::string outcome;
    if (cmd == "acquire") {
      auto got = (*store)->AcquireLease(ctx, run, arg1, Millis(arg2));
      if (got) lease = *got;
      outcome = Outcome(got, "acquired");
    } else if (cmd == "renew") {
      auto got = (*store)->RenewLease(ctx, lease, Millis(arg1));
      if (got) lease = *got;
      outcome = Outcome(got, "renewed");
    } else if (cmd == "release") {
      outcome = Outcome((*store)->ReleaseLease(ctx, lease), "released");
    } else {
      outcome = "error unknown command " + cmd;
    }
    std::cout << n << ":" << outcome << std::endl;
  }
  ferrolt::base::IgnoreError((*store)->Close(ctx), "the process ends here");
  return 0;
}
