#include "mongodb/change_event.h"

#include <gtest/gtest.h>

#include "mongodb/document.h"
#include "mongodb/errors.h"

namespace ferrolt::mongodb {
namespace {

TEST(ChangeEventTypeTest, NumbersAndNames) {
  struct Case {
    int32_t number;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {0, "unknown"},    {1, "insert"}, {2, "update"}, {3, "replace"}, {4, "delete"},
      {5, "invalidate"}, {6, "drop"},   {7, "rename"}, {8, "unknown"}, {-1, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(String(static_cast<ChangeEventType>(c.number)), c.name);
  }
  EXPECT_EQ(static_cast<int32_t>(EventUnknown), 0);
  EXPECT_EQ(static_cast<int32_t>(EventInsert), 1);
  EXPECT_EQ(static_cast<int32_t>(EventUpdate), 2);
  EXPECT_EQ(static_cast<int32_t>(EventReplace), 3);
  EXPECT_EQ(static_cast<int32_t>(EventDelete), 4);
  EXPECT_EQ(static_cast<int32_t>(EventInvalidate), 5);
  EXPECT_EQ(static_cast<int32_t>(EventDrop), 6);
  EXPECT_EQ(static_cast<int32_t>(EventRename), 7);
}

TEST(ChangeEventTest, HasFullDocFollowsTheBytes) {
  ChangeEvent e;
  EXPECT_FALSE(e.HasFullDoc());
  EXPECT_TRUE(e.WallTime.IsZero());
  e.FullDoc = bson::Raw::FromString(std::string_view("\x05\x00\x00\x00\x00", 5));
  EXPECT_TRUE(e.HasFullDoc());
}

TEST(ItemsTest, ExactlyOneFieldSet) {
  const auto ev = StreamItem::Of(ChangeEvent{.Type = EventInsert, .Collection = "c"});
  ASSERT_TRUE(ev.Event.has_value());
  EXPECT_FALSE(ev.Err.has_value());
  EXPECT_EQ(ev.Event->Collection, "c");

  const auto se = StreamItem::Failure(ErrResumeTokenLost);
  EXPECT_FALSE(se.Event.has_value());
  ASSERT_TRUE(se.Err.has_value());
  EXPECT_TRUE(base::Is(*se.Err, ErrResumeTokenLost));

  const auto doc = SourceItem::Of(Document{"users", bson::Raw::FromString("x")});
  ASSERT_TRUE(doc.Doc.has_value());
  EXPECT_FALSE(doc.Err.has_value());
  const auto de = SourceItem::Failure(base::Error("boom"));
  EXPECT_FALSE(de.Doc.has_value());
  EXPECT_EQ(de.Err->Text(), "boom");
}

TEST(SentinelTest, Texts) {
  EXPECT_EQ(ErrTransformFailed.Text(), "document transformation failed");
  EXPECT_EQ(ErrUnsupportedType.Text(), "bson type unsupported by encoding contract");
  EXPECT_EQ(ErrResumeTokenLost.Text(), "change stream resume position no longer available");
  EXPECT_EQ(ErrSourceInvalidated.Text(),
            "change stream invalidated (source database/collection dropped or renamed)");
}

}  // namespace
}  // namespace ferrolt::mongodb
