// Phase: what a pipeline command asks the engine for. Exactly three words
// are recognised: "full" (run), "snapshot" and "stream". Distinct from the
// persisted phase of a run (checkpoint::Phase).
#pragma once

#include <string>
#include <string_view>

namespace ferrolt::migrate {

class Phase {
 public:
  explicit Phase(std::string_view text) : text_(text) {}

  // The text unchanged.
  const std::string& String() const { return text_; }

  friend bool operator==(const Phase&, const Phase&) = default;

 private:
  std::string text_;
};

const Phase& PhaseFull();
const Phase& PhaseSnapshot();
const Phase& PhaseStream();

}  // namespace ferrolt::migrate
