#pragma once
// The one result type of the project: an operation's value or its error.
// Errors are values; only the fatal failure (fatal.h) unwinds.
#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn {

template <class E>
struct Failure {
  E error;
};
template <class E>
Failure(E) -> Failure<E>;

// Wraps an error so that it converts into any Result<T, E>.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Failure<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(state_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

// Result of an operation that yields nothing but success or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Failure<F> failure) : error_(std::in_place, std::move(failure.error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & {
    assert(!ok());
    return *error_;
  }
  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

}  // namespace vorn

// Returns the error of `expr` from the enclosing function, which must return a
// Result with a compatible error type.
#define VORN_TRY(expr)                                                                    \
  do {                                                                                    \
    auto vorn_try_result_ = (expr);                                                       \
    if (!vorn_try_result_.ok()) return ::vorn::fail(std::move(vorn_try_result_).error()); \
  } while (0)

// Binds the value of `expr` to `decl`, or returns its error.
#define VORN_TRY_ASSIGN(decl, expr) VORN_TRY_ASSIGN_IMPL_(decl, expr, VORN_CONCAT_(vorn_try_, __LINE__))
#define VORN_CONCAT_INNER_(a, b) a##b
#define VORN_CONCAT_(a, b) VORN_CONCAT_INNER_(a, b)
#define VORN_TRY_ASSIGN_IMPL_(decl, expr, tmp)                \
  auto tmp = (expr);                                          \
  if (!tmp.ok()) return ::vorn::fail(std::move(tmp).error()); \
  decl = std::move(tmp).value()
