// Errors as values: an immutable, cheaply copied Error, Result<T> and Status.
//
// An Error has a text, the errors it wraps (none, one, or several for a join)
// and an identity. Sentinels are ordinary errors compared by identity, so
// Is(err, ErrX) walks the wrapped and joined errors looking for that very
// value. Adapters may attach a typed detail (a server code, a retry verdict)
// that callers read with As<T>() instead of parsing text.
//
// Thread-safety: Error is immutable; copies may be shared freely.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ferrolt::base {

// Base of the typed payloads adapters attach to errors (see As<T>).
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text);
  Error(std::string text, std::vector<Error> causes);
  Error(std::string text, std::vector<Error> causes, std::shared_ptr<const ErrorDetail> detail);

  const std::string& Text() const { return rep_->text; }
  std::span<const Error> Causes() const { return rep_->causes; }
  const ErrorDetail* Detail() const { return rep_->detail.get(); }

  // Identity: two Errors are the same error only when one is a copy of the other.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const ErrorDetail> detail;
  };
  std::shared_ptr<const Rep> rep_;
};

// Declares a sentinel: `inline const Error ErrNotFound = NewSentinel("not found");`
inline Error NewSentinel(std::string text) { return Error(std::move(text)); }

// True when err, or any error it wraps or joins, is target.
bool Is(const Error& err, const Error& target);

// The first detail of type T found walking err and what it wraps, or null.
template <class T>
const T* As(const Error& err) {
  static_assert(std::is_base_of_v<ErrorDetail, T>);
  if (auto* d = dynamic_cast<const T*>(err.Detail())) return d;
  for (const Error& c : err.Causes()) {
    if (auto* d = As<T>(c)) return d;
  }
  return nullptr;
}

// Several independent failures as one error: the texts on separate lines,
// and Is() matches each of them. Join of a single error returns it unchanged.
Error Join(std::vector<Error> errs);

// Attaches a detail to an error, keeping its text and identity visible through Is().
Error WithDetail(Error err, std::shared_ptr<const ErrorDetail> detail);

namespace detail {
inline void CollectCauses(std::vector<Error>&) {}
template <class A, class... Rest>
void CollectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::remove_cvref_t<A>, Error>) out.push_back(a);
  CollectCauses(out, rest...);
}
}  // namespace detail

}  // namespace ferrolt::base

template <>
struct fmt::formatter<ferrolt::base::Error> : fmt::formatter<std::string_view> {
  auto format(const ferrolt::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

namespace ferrolt::base {

// Formats a new error; every Error argument is printed by its text and wrapped,
// so Errorf("create run: {}", err) both reads "create run: <cause>" and Is(cause).
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  std::vector<Error> causes;
  detail::CollectCauses(causes, args...);
  std::string text = fmt::format(f, std::forward<A>(args)...);
  return Error(std::move(text), std::move(causes));
}

// Result of an operation that yields a T or fails. An Error converts implicitly,
// so `return err;` works in functions returning Result<T> or Status.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Error& e) : Base(std::unexpect, e) {}        // NOLINT(google-explicit-constructor)
  Result(Error&& e) : Base(std::unexpect, std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Result(Base b) : Base(std::move(b)) {}                    // NOLINT(google-explicit-constructor)
};

using Status = Result<void>;

inline Status OkStatus() { return Status{}; }

// Drops an error on purpose; the reason documents why and makes it greppable.
inline void IgnoreError(const Status& /*status*/, std::string_view /*reason*/) {}

}  // namespace ferrolt::base
