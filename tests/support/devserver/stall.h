// A server that stops answering, for the tests of calls bounded by their
// deadline: while a Stall lives, every command of one name that the dev
// server gets (a client's own retry included), or only the next `times` of
// them, is held (failCommand blockConnection) before it runs, as a stalled
// server or proxy would hold it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/time.h"
#include "devserver/server.h"

namespace ferrolt::support {

class Stall {
 public:
  Stall(devserver::Server& server, std::string_view command, base::Duration hold, int times = 0)
      : server_(server) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(hold).count();
    const std::string mode =
        times > 0 ? R"({"times": )" + std::to_string(times) + "}" : R"("alwaysOn")";
    auto st = server_.ConfigureFailPoint(
        R"({"configureFailPoint": "failCommand", "mode": )" + mode +
        R"(, "data": {"failCommands": [")" + std::string(command) +
        R"("], "blockConnection": true, "blockTimeMS": )" + std::to_string(ms) + "}}");
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  }
  Stall(const Stall&) = delete;
  Stall& operator=(const Stall&) = delete;
  // Commands already held stay held; later ones run at once.
  ~Stall() {
    auto st = server_.ConfigureFailPoint(R"({"configureFailPoint": "failCommand", "mode": "off"})");
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  }

 private:
  devserver::Server& server_;
};

// A call held by a Stall returned after took: no sooner than its budget,
// no later than the budget plus about 2 s. Prints the figure, for the record.
inline void ExpectReturnedInBudget(std::string_view what, base::Duration budget,
                                   base::Duration took) {
  using std::chrono::milliseconds;
  EXPECT_GE(took, budget - milliseconds(100));
  EXPECT_LE(took, budget + std::chrono::seconds(2));
  std::printf("[ figures  ] %.*s: budget %lldms, returned after %lldms\n",
              static_cast<int>(what.size()), what.data(),
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(budget).count()),
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(took).count()));
}

}  // namespace ferrolt::support
