/*
 * Checks that the no-op emitter returns non-null instruments that take any of these calls, even
 * input a real backend may refuse: a negative counter step, an le label, a dash in a label name.
 */
#include "metrics/noop.h"

#include <gtest/gtest.h>

namespace ferrolt::metrics {
namespace {

TEST(NoopTest, InstrumentsAcceptEveryCall) {
  std::shared_ptr<Emitter> emitter = NewNoop();
  auto counter = emitter->Counter("ferrolt_dlq_total", {{"phase", "streaming"}});
  auto gauge = emitter->Gauge("ferrolt_stream_lag_seconds");
  auto histogram = emitter->Histogram("any.name", {{"le", "bad"}, {"a-b", "worse"}});
  ASSERT_NE(counter, nullptr);
  ASSERT_NE(gauge, nullptr);
  ASSERT_NE(histogram, nullptr);
  counter->Inc();
  counter->Add(-1);
  gauge->Set(1e300);
  gauge->Add(-2);
  histogram->Observe(0.3);
}

}  // namespace
}  // namespace ferrolt::metrics
