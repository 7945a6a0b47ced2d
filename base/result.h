#pragma once
// Result<T> holds a value or an Error. It has std::expected's shape (has_value, value, error,
// operator*, operator->, operator bool, value_or) but is our own class: libFuzzer builds use
// clang 14, which cannot compile libstdc++ 12's <expected>. Return an Error directly from a
// function returning Result<T>; never use std::unexpected.

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace vostrel {

template <typename T = void>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(const Error& e) : v_(std::in_place_index<1>, e) {}  // NOLINT(google-explicit-constructor)
  Result(Error&& e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  template <typename U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error>) Result(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  template <typename... Args>
  explicit Result(std::in_place_t, Args&&... args)
      : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    Check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    Check();
    return std::get<0>(v_);
  }
  T&& value() && {
    Check();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const& {
    CheckErr();
    return std::get<1>(v_);
  }
  Error&& error() && {
    CheckErr();
    return std::get<1>(std::move(v_));
  }

 private:
  void Check() const {
    if (v_.index() != 0) std::abort();  // reading the value of a failed Result is a bug
  }
  void CheckErr() const {
    if (v_.index() != 1) std::abort();
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(const Error& e) : err_(e) {}        // NOLINT(google-explicit-constructor)
  Result(Error&& e) : err_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (err_) std::abort();
  }
  const Error& error() const& {
    if (!err_) std::abort();
    return *err_;
  }
  Error&& error() && {
    if (!err_) std::abort();
    return std::move(*err_);
  }

 private:
  std::optional<Error> err_;
};

// The success value of Result<>.
inline Result<> Ok() { return {}; }

}  // namespace vostrel

// Propagates a failed Result from the enclosing function: VOSTREL_TRY(r) returns r's error.
#define VOSTREL_RETURN_IF_ERROR(expr)                        \
  do {                                                       \
    if (auto vostrel_r_ = (expr); !vostrel_r_.has_value()) { \
      return std::move(vostrel_r_).error();                  \
    }                                                        \
  } while (0)
