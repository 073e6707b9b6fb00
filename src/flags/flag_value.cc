/*
 * Implements the values that the factories at the end hand out: scalars filled by a parser
 * function, plain text, and comma-separated lists. They share one storage base that reaches the
 * value through a pointer, either to the caller's variable or to a member of its own. Get copies
 * what the pointer refers to at that moment, so it also sees changes the caller makes directly to
 * the variable.
 */
#include "flags/flag_value.h"

#include <type_traits>
#include <utility>

#include "base/parse.h"

namespace ferrolt::flags {
namespace {

// Holds the value in *target when given, else in its own storage.
template <class T>
class StoredValue : public FlagValue {
 public:
  // With a target, own_ stays value-initialized and unused; def goes through p_ and replaces what
  // the caller's variable held.
  StoredValue(T def, T* target) : p_(target != nullptr ? target : &own_) { *p_ = std::move(def); }
  // p_ may point at this object's own_, so a copied pointer would refer to the source's storage
  // and dangle once the source is gone.
  StoredValue(const StoredValue&) = delete;
  StoredValue& operator=(const StoredValue&) = delete;
  Setting Get() const override { return *p_; }

 protected:
  T& value() { return *p_; }

 private:
  T own_{};
  T* p_;
};

// A value whose text is parsed by a Go-style parser of its type.
template <class T>
class ParsedValue final : public StoredValue<T> {
 public:
  using Parser = base::Result<T> (*)(std::string_view);
  // Only a view of type is kept, so its characters must outlive the value; the factories below
  // pass string literals.
  ParsedValue(T def, T* target, Parser parse, std::string_view type)
      : StoredValue<T>(def, target), parse_(parse), type_(type) {}
  base::Status Set(std::string_view text) override {
    auto v = parse_(text);
    // Returning before the assignment keeps the previous value when the text is malformed.
    if (!v) return v.error();
    this->value() = *v;
    return base::OkStatus();
  }
  std::string_view Type() const override { return type_; }
  // Only booleans may stand alone on the command line.
  bool IsBoolFlag() const override { return std::is_same_v<T, bool>; }

 private:
  Parser parse_;
  std::string_view type_;
};

class StringValue final : public StoredValue<std::string> {
 public:
  using StoredValue::StoredValue;
  // Any text is accepted as it stands, the empty one included.
  base::Status Set(std::string_view text) override {
    value() = std::string(text);
    return base::OkStatus();
  }
  std::string_view Type() const override { return "string"; }
};

class StringSliceValue final : public StoredValue<std::vector<std::string>> {
 public:
  using StoredValue::StoredValue;
  base::Status Set(std::string_view text) override {
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
      const size_t comma = text.find(',', start);
      // For "a,b" the pieces are substr(0, 1) and substr(2, npos - 2), the latter clipped to the
      // end of the text. Empty pieces are kept: "a,,b" gives three items and an empty text gives
      // one.
      items.emplace_back(text.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // With default {x}, the uses "a,b" and then "c" give {a, b} and then {a, b, c}. The mark is
    // needed because the list's content alone cannot tell a default from earlier uses.
    if (!used_) {
      value() = std::move(items);
      used_ = true;
    } else {
      value().insert(value().end(), items.begin(), items.end());
    }
    return base::OkStatus();
  }
  std::string_view Type() const override { return "strings"; }

 private:
  bool used_ = false;
};

}  // namespace

std::unique_ptr<FlagValue> NewBoolValue(bool def, bool* target) {
  return std::make_unique<ParsedValue<bool>>(def, target, &base::ParseBool, "");
}
std::unique_ptr<FlagValue> NewIntValue(int64_t def, int64_t* target) {
  return std::make_unique<ParsedValue<int64_t>>(def, target, &base::ParseInt, "int");
}
std::unique_ptr<FlagValue> NewDurationValue(base::Duration def, base::Duration* target) {
  return std::make_unique<ParsedValue<base::Duration>>(def, target, &base::ParseDuration,
                                                       "duration");
}
std::unique_ptr<FlagValue> NewStringValue(std::string def, std::string* target) {
  return std::make_unique<StringValue>(std::move(def), target);
}
std::unique_ptr<FlagValue> NewStringSliceValue(std::vector<std::string> def,
                                               std::vector<std::string>* target) {
  return std::make_unique<StringSliceValue>(std::move(def), target);
}

}  // namespace ferrolt::flags
