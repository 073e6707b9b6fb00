/*
 * Pins what MongoID promises by itself: which values count as minimum, maximum or empty, and when
 * two ids are Equal. Equality is strict about kind, so the int32 7 and the int64 7 differ, whereas
 * CompareKeys treats numbers of different kinds as equal when their values are.
 */
#include "mongoid/mongo_id.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ferrolt::mongoid {
namespace {

// Just the last byte varies, so Oid(1) and Oid(2) share eleven bytes and a comparison that stopped
// short would call them equal.
ObjectID Oid(uint8_t last) {
  ObjectID o;
  o.bytes = {0x65, 0x1f, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, last};
  return o;
}

TEST(MongoIDTest, MinAndMax) {
  EXPECT_TRUE(MongoID::Min().IsMin());
  EXPECT_FALSE(MongoID::Min().IsMax());
  EXPECT_TRUE(MongoID::Max().IsMax());
  EXPECT_FALSE(MongoID::Max().IsMin());
  // A default-constructed id is a state of its own, distinct from both ends of the range.
  const MongoID empty;
  EXPECT_FALSE(empty.IsMin());
  EXPECT_FALSE(empty.IsMax());
  EXPECT_TRUE(empty.Empty());
  // Zero is an ordinary value and must not pass for the minimum.
  EXPECT_FALSE(MongoID{int32_t{0}}.IsMin());
}

TEST(MongoIDTest, Equal) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    MongoID a;
    MongoID b;
    bool want;
  };
  // The two zeros differ in their bits yet are equal, and a NaN differs from itself though its
  // bits match, so doubles must be compared as numbers and not as bytes. The string with an inner
  // NUL has length 3 against 1, which a comparison ending at the NUL would miss. Binary values
  // need both subtype and bytes to agree.
  const std::vector<Case> cases = {
      {"empty", MongoID{}, MongoID{}, true},
      {"min", MongoID::Min(), MongoID::Min(), true},
      {"max", MongoID::Max(), MongoID::Max(), true},
      {"min max", MongoID::Min(), MongoID::Max(), false},
      {"empty min", MongoID{}, MongoID::Min(), false},
      {"int32", MongoID{int32_t{7}}, MongoID{int32_t{7}}, true},
      {"int32 other", MongoID{int32_t{7}}, MongoID{int32_t{8}}, false},
      {"int32 int64", MongoID{int32_t{7}}, MongoID{int64_t{7}}, false},
      {"int64 double", MongoID{int64_t{1}}, MongoID{1.0}, false},
      {"int32 double", MongoID{int32_t{1}}, MongoID{1.0}, false},
      {"double", MongoID{1.5}, MongoID{1.5}, true},
      {"double zero signs", MongoID{0.0}, MongoID{-0.0}, true},
      {"nan", MongoID{nan}, MongoID{nan}, false},
      {"string", MongoID{std::string("a")}, MongoID{std::string("a")}, true},
      {"string other", MongoID{std::string("a")}, MongoID{std::string("b")}, false},
      {"string nul inside", MongoID{std::string("a\0b", 3)}, MongoID{std::string("a")}, false},
      {"oid", MongoID{Oid(1)}, MongoID{Oid(1)}, true},
      {"oid other", MongoID{Oid(1)}, MongoID{Oid(2)}, false},
      {"binary", MongoID{Binary{0, {1, 2}}}, MongoID{Binary{0, {1, 2}}}, true},
      {"binary subtype", MongoID{Binary{0, {1, 2}}}, MongoID{Binary{4, {1, 2}}}, false},
      {"binary bytes", MongoID{Binary{0, {1, 2}}}, MongoID{Binary{0, {1, 3}}}, false},
      {"binary string", MongoID{Binary{0, {'a'}}}, MongoID{std::string("a")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.Equal(c.b), c.want);
    // Swapping the sides checks that the answer does not depend on which id is asked.
    EXPECT_EQ(c.b.Equal(c.a), c.want);
  }
}

}  // namespace
}  // namespace ferrolt::mongoid
