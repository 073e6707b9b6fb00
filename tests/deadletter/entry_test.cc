/*
 * Pins the JSON line format of dead-letter entries in both directions. AppendJSONLine's output is
 * compared byte for byte with expected lines, and ParseJSONLine must turn such lines back into
 * equal entries. Further cases cover what reading tolerates, such as nulls and unknown keys, and
 * the error text for damaged lines.
 */
#include "deadletter/entry.h"

#include <gtest/gtest.h>

#include <string>

#include "deadletter/entry_matchers.h"

namespace ferrolt::deadletter {
namespace {

using checkpoint::Phase;

std::string Line(const Entry& e) {
  std::string out;
  AppendJSONLine(out, e);
  return out;
}

// The key and the error hold quotes and a line feed on purpose, so the expected lines also show
// the escaping that keeps an entry on one line.
Entry Base() {
  Entry e;
  e.ID = "17";
  e.RunID = "run-1";
  e.Phase = Phase::Snapshotting;
  e.Collection = "users";
  e.Key = R"({"_id": 1})";
  e.Error = "write failed: \"dup\"\n";
  e.Attempts = 3;
  // Half a second past 2023-11-14T22:13:20Z, written as "20.5Z": trailing zeros of the fraction
  // are dropped.
  e.FailedAt = base::Time::Unix(1'700'000'000, 500'000'000);
  return e;
}

TEST(EntryTest, ALineHasEveryKeyInOrder) {
  struct Case {
    std::string name;
    Entry entry;
    std::string want;
  };
  Entry with_doc = Base();
  // The length is given because the literal contains zero bytes; without it the string would end
  // after the first byte.
  with_doc.BSON = bson::Raw::FromString(std::string("\x05\x00\x00\x00\x00", 5));

  Entry with_event = Base();
  with_event.Phase = Phase::Streaming;
  with_event.Resolved = true;
  // Binary fields are written as base64, so "key" becomes "a2V5", while the empty FullDoc becomes
  // null. The wall time's 120'000 nanoseconds appear as ".00012".
  with_event.Event = mongodb::ChangeEvent{
      .Type = mongodb::EventDelete,
      .Collection = "users",
      .DocumentKey = bson::Raw::FromString("key"),
      .FullDoc = {},
      .ResumeToken = bson::Raw::FromString("tok!"),
      .WallTime = base::Time::Unix(1'700'000'001, 120'000),
  };

  const std::vector<Case> cases = {
      {"document, no event", with_doc,
       R"({"ID":"17","RunID":"run-1","Phase":1,"Collection":"users","Key":"{\"_id\": 1}",)"
       R"("BSON":"BQAAAAA=","Event":null,"Error":"write failed: \"dup\"\n","Attempts":3,)"
       R"("FailedAt":"2023-11-14T22:13:20.5Z","Resolved":false})"
       "\n"},
      {"event, no document", with_event,
       R"({"ID":"17","RunID":"run-1","Phase":2,"Collection":"users","Key":"{\"_id\": 1}",)"
       R"("BSON":null,"Event":{"Type":4,"Collection":"users","DocumentKey":"a2V5",)"
       R"("FullDoc":null,"ResumeToken":"dG9rIQ==","WallTime":"2023-11-14T22:13:21.00012Z"},)"
       R"("Error":"write failed: \"dup\"\n","Attempts":3,)"
       R"("FailedAt":"2023-11-14T22:13:20.5Z","Resolved":true})"
       "\n"},
      {"neither", Base(),
       R"({"ID":"17","RunID":"run-1","Phase":1,"Collection":"users","Key":"{\"_id\": 1}",)"
       R"("BSON":null,"Event":null,"Error":"write failed: \"dup\"\n","Attempts":3,)"
       R"("FailedAt":"2023-11-14T22:13:20.5Z","Resolved":false})"
       "\n"},
  };
  // The expected text is parsed too, rather than the text just produced, so a fault shared by
  // writer and reader can't cancel itself out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Line(c.entry), c.want);
    auto back = ParseJSONLine(c.want);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    ExpectSameEntry(*back, c.entry);
  }
}

// Default values aren't left out of the line, and an unset time is written as the start of year 1.
TEST(EntryTest, EmptyValuesAreStillWritten) {
  EXPECT_EQ(Line(Entry{}),
            R"({"ID":"","RunID":"","Phase":0,"Collection":"","Key":"","BSON":null,"Event":null,)"
            R"("Error":"","Attempts":0,"FailedAt":"0001-01-01T00:00:00Z","Resolved":false})"
            "\n");
}

TEST(EntryTest, TextsSurviveEscaping) {
  Entry e = Base();
  e.Key = "tab\there \"quoted\" back\\slash \x01 é 日本 \u2028";
  // Split in two because b is a hexadecimal digit: in one literal, the escape would run on into
  // "byte".
  e.Collection =
      "bad\xff"
      "byte";
  auto back = ParseJSONLine(Line(e));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Key, e.Key);
  // The byte 0xff can't be part of UTF-8, so this text doesn't round-trip: the byte comes back as
  // the replacement character.
  EXPECT_EQ(back->Collection, "bad\uFFFDbyte");  // JSON text is UTF-8
}

// A null leaves the field at its default, and a key the entry doesn't know is skipped. Times with
// an offset denote the same instant in UTC: 10:00 at +02:00 prints as 08:00Z.
TEST(EntryTest, ReadingToleratesNullsAndUnknownKeys) {
  auto e =
      ParseJSONLine(R"({"ID":"1","Extra":[1,2],"RunID":null,"Phase":2,"BSON":null,"Event":null,)"
                    R"("Attempts":null,"FailedAt":"2024-05-01T10:00:00+02:00","Resolved":null})");
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ(e->ID, "1");
  EXPECT_EQ(e->RunID, "");
  EXPECT_EQ(e->Phase, Phase::Streaming);
  EXPECT_EQ(e->Attempts, 0);
  EXPECT_EQ(base::FormatRFC3339Nano(e->FailedAt), "2024-05-01T08:00:00Z");
  EXPECT_FALSE(e->Event.has_value());
}

// Errors name the field, and those inside an event carry the prefix "Event: ". The Phase
// 4294967296 is 2 to the power of 32, one more than 32 bits can hold.
TEST(EntryTest, DamagedLinesAreErrors) {
  struct Case {
    std::string line;
    std::string want;  // part of the error text
  };
  const std::vector<Case> cases = {
      {R"({"ID":"1","RunID":)", "decode dlq entry: "},
      {"not json", "decode dlq entry: "},
      {"[1,2]", "not a JSON object"},
      {R"({"ID":7})", "field ID is not a string"},
      {R"({"Phase":"streaming"})", "field Phase is not an integer"},
      {R"({"Phase":4294967296})", "field Phase is not an integer in range"},
      {R"({"Attempts":1.5})", "field Attempts is not an integer"},
      {R"({"Resolved":"yes"})", "field Resolved is not a boolean"},
      {R"({"BSON":"not base64!"})", "field BSON: illegal base64 data"},
      {R"({"FailedAt":"yesterday"})", "field FailedAt: "},
      {R"({"Event":"x"})", "field Event is not an object"},
      {R"({"Event":{"Type":"insert"}})", "Event: field Type is not an integer"},
      {R"({"Event":{"FullDoc":"@@@@"}})", "Event: field FullDoc: illegal base64 data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = ParseJSONLine(c.line);
    ASSERT_FALSE(e.has_value());
    EXPECT_NE(e.error().Text().find(c.want), std::string::npos) << e.error().Text();
  }
}

}  // namespace
}  // namespace ferrolt::deadletter
