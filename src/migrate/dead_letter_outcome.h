// What re-applying one dead letter came to.
#pragma once

#include <string>

namespace ferrolt::migrate {

struct DeadLetterOutcome {
  std::string ID;
  std::string Collection;
  std::string Key;
  // "upserted": the destination now holds the source's current document;
  // "deleted": the source no longer has it, nor does the destination;
  // "failed": it is still a dead letter, with Error as its new error.
  std::string Result;
  std::string Error;
};

}  // namespace ferrolt::migrate
