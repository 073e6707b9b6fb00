// What the fault and bad-input tests add to the end-to-end fixture: commands
// on the source through a client, URI options for every connection of a
// pipeline, and readings of the dead-letter file and of copied data that
// leave out documents known to be refused.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace ferrolt::faults {

using e2e::Args;
using e2e::Json;

class FaultE2E : public e2e::SnapshotE2E {
 protected:
  // A command (Extended JSON) on the source database through a client; its
  // reply. A refused command fails the test.
  Json SourceCommand(std::string_view command) const;

  // args with option ("name=value") added to the source and destination
  // URIs they carry.
  static Args WithURIOption(Args args, std::string_view option);

  // Every entry of a run's dead-letter file, in order.
  std::vector<Json> DeadLetters(const std::string& run_id) const;
  // How many entries each key has.
  std::map<std::string, int> DeadLetterKeys(const std::string& run_id) const;

  // Whether the destination holds every source document of collection byte
  // for byte, and nothing else, leaving out the documents whose _id (relaxed
  // Extended JSON) is in skipped. Quiet, for polling.
  bool Matches(std::string_view collection, const std::set<Json>& skipped = {}) const;
  // The same as test expectations, with the differences shown. A skipped
  // document must differ between the two sides: it was never written.
  void ExpectConverged(std::string_view collection, const std::set<Json>& skipped = {}) const;

  // Turns off every fail point of both servers.
  void ClearFaults() const;
};

}  // namespace ferrolt::faults
