#pragma once
// Result<T>: a value or an Error. std::expected where the standard library has it; the fuzz build
// (clang with libstdc++ 12 lacks <expected>) gets a small stand-in with the same surface that we use:
// has_value, operator bool, value, operator*, operator->, error, value_or, and Unexpected(err).
#include <utility>
#include <version>

#include "base/error.h"

#if defined(__cpp_lib_expected)
#include <expected>
namespace tessolink::base {
template <typename T>
using Result = std::expected<T, Error>;
inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }
}  // namespace tessolink::base
#else
#include <optional>
#include <variant>
namespace tessolink::base {
struct UnexpectedError {
  Error err;
};
inline UnexpectedError Unexpected(Error e) { return UnexpectedError{std::move(e)}; }

template <typename T>
class Result {
 public:
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, UnexpectedError>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(UnexpectedError u) : v_(std::in_place_index<1>, std::move(u.err)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }
  template <typename U>
  T value_or(U&& d) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(d)); }

 private:
  std::variant<T, Error> v_;
};
}  // namespace tessolink::base
#endif
