/*
 * Each accessor builds its Phase on the first call and returns that same constant object
 * afterwards.
 */
#include "migrate/phase.h"

namespace ferrolt::migrate {

const Phase& PhaseFull() {
  static const Phase p("full");
  return p;
}

const Phase& PhaseSnapshot() {
  static const Phase p("snapshot");
  return p;
}

const Phase& PhaseStream() {
  static const Phase p("stream");
  return p;
}

}  // namespace ferrolt::migrate
