// What every checkpoint Store must do, seen only through the interface: the
// lease rules and the run documents' behaviour. The real store runs these
// cases against the dev server and MemoryStore runs them in memory, so the
// fake cannot drift from the real thing.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "checkpoint/store.h"

namespace ferrolt::checkpoint {

// A fresh, initialised store on an empty collection; its time comes from clock.
struct StoreContractEnv {
  Store& store;
  base::FakeClock& clock;
  base::Context ctx;
};

struct StoreContractCase {
  std::string name;  // a test name: letters, digits and underscores
  std::function<void(StoreContractEnv&)> run;
};

const std::vector<StoreContractCase>& StoreContractCases();

// gtest names a failing case by this.
inline void PrintTo(const StoreContractCase& c, std::ostream* os) { *os << c.name; }

}  // namespace ferrolt::checkpoint
