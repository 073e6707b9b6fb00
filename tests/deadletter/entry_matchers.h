// Field-by-field comparison of entries, which have no equality of their own
// because change events have none.
#pragma once

#include <gtest/gtest.h>

#include "deadletter/entry.h"

namespace ferrolt::deadletter {

// Mostly EXPECT checks, so one call reports several differing fields. Callers add a SCOPED_TRACE
// when comparing in a loop, since failures are reported at these lines.
inline void ExpectSameEntry(const Entry& got, const Entry& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.RunID, want.RunID);
  EXPECT_EQ(got.Phase, want.Phase);
  EXPECT_EQ(got.Collection, want.Collection);
  EXPECT_EQ(got.Key, want.Key);
  EXPECT_EQ(got.BSON, want.BSON);
  // Must be fatal: the block below dereferences both events. It leaves only this function, so the
  // remaining fields go unchecked while the calling test carries on.
  ASSERT_EQ(got.Event.has_value(), want.Event.has_value());
  if (want.Event) {
    EXPECT_EQ(got.Event->Type, want.Event->Type);
    EXPECT_EQ(got.Event->Collection, want.Event->Collection);
    EXPECT_EQ(got.Event->DocumentKey, want.Event->DocumentKey);
    EXPECT_EQ(got.Event->FullDoc, want.Event->FullDoc);
    EXPECT_EQ(got.Event->ResumeToken, want.Event->ResumeToken);
    EXPECT_EQ(got.Event->WallTime, want.Event->WallTime);
  }
  EXPECT_EQ(got.Error, want.Error);
  EXPECT_EQ(got.Attempts, want.Attempts);
  EXPECT_EQ(got.FailedAt, want.FailedAt);
  EXPECT_EQ(got.Resolved, want.Resolved);
}

}  // namespace ferrolt::deadletter
