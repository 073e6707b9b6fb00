// MongoID: one _id value, as a snapshot range bound or a sampled _id.
//
// Only the kinds that can bound a range are held; MinKey and MaxKey stand
// for the open ends of the _id space. A default MongoID holds no value.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ferrolt::mongoid {

struct ObjectID {
  std::array<uint8_t, 12> bytes{};
  friend bool operator==(const ObjectID&, const ObjectID&) = default;
};

struct Binary {
  uint8_t subtype = 0;
  std::vector<uint8_t> data{};
  friend bool operator==(const Binary&, const Binary&) = default;
};

struct MinKey {
  friend bool operator==(MinKey, MinKey) { return true; }
};
struct MaxKey {
  friend bool operator==(MaxKey, MaxKey) { return true; }
};

// The held value; std::monostate means none.
using IDValue = std::variant<std::monostate, ObjectID, std::string, int32_t, int64_t, double,
                             Binary, MinKey, MaxKey>;

struct MongoID {
  IDValue Value{};

  MongoID() = default;
  // From any of the kinds: MongoID{int32_t{7}}, MongoID{std::string("k")}.
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, MongoID> && std::constructible_from<IDValue, T>)
      MongoID(T&& value)
      : Value(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

  // Out of line on purpose: inlined into callers, GCC 12's optimiser reports
  // the variant's copy and move as reading "maybe uninitialized" storage.
  MongoID(const MongoID& other);
  MongoID(MongoID&& other) noexcept;
  MongoID& operator=(const MongoID& other);
  MongoID& operator=(MongoID&& other) noexcept;
  ~MongoID();

  static MongoID Min() { return {MinKey{}}; }
  static MongoID Max() { return {MaxKey{}}; }

  bool IsMin() const { return std::holds_alternative<MinKey>(Value); }
  bool IsMax() const { return std::holds_alternative<MaxKey>(Value); }
  bool Empty() const { return std::holds_alternative<std::monostate>(Value); }

  // Same kind and same value: 32-bit 1, 64-bit 1 and double 1.0 differ;
  // doubles compare numerically (NaN equals nothing); binaries need the same
  // subtype and bytes.
  bool Equal(const MongoID& other) const;
};

}  // namespace ferrolt::mongoid
