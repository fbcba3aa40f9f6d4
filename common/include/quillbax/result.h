// Result<T, E>: the value of a fallible operation, or its error.
//
// Errors are values in this codebase. Operations that can fail return a
// Result; the error is a message text unless the caller needs more (the
// inference library's InferError, for instance). Propagate with QB_TRY.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillbax {

// Wraps an error for construction: `return Err("missing tensor x");`.
template <class E>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};
Err(const char*) -> Err<std::string>;
Err(std::string) -> Err<std::string>;

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class E2>
    requires std::is_constructible_v<E, E2&&>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class E2>
    requires std::is_constructible_v<E, E2&&>
  Result(Err<E2> e) : err_(E(std::move(e.error))), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const {}

  E& error() & { return err_; }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }

 private:
  E err_{};
  bool failed_ = false;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace quillbax

// Evaluates a Result expression; on error returns its error from the
// enclosing function (whose return type must accept Err<E>).
#define QB_TRY_CONCAT_INNER(a, b) a##b
#define QB_TRY_CONCAT(a, b) QB_TRY_CONCAT_INNER(a, b)
#define QB_TRY(expr)                                                  \
  do {                                                                \
    auto&& qb_try_result_ = (expr);                                   \
    if (!qb_try_result_.ok())                                         \
      return ::quillbax::Err(std::move(qb_try_result_).error());      \
  } while (0)
// QB_ASSIGN_OR_RETURN(auto x, expr): binds the value or returns the error.
#define QB_ASSIGN_OR_RETURN(lhs, expr) \
  QB_ASSIGN_OR_RETURN_IMPL(QB_TRY_CONCAT(qb_tmp_, __LINE__), lhs, expr)
#define QB_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)              \
  auto tmp = (expr);                                          \
  if (!tmp.ok()) return ::quillbax::Err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
