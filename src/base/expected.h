// A value or an error, in the manner of C++23 std::expected.
//
// Fallible operations of every folder return one of these; nothing throws C++ exceptions on our
// own paths. Each folder names its error type (binding::BindingError, arrow::ArrowError, ...).
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvex {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Expected(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class G>
  Expected(Unexpected<G> u) : state_(std::in_place_index<1>, std::move(u).error()) {}  // NOLINT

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
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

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

// Success without a value.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  Expected(E error) : error_(std::move(error)), ok_(false) {}  // NOLINT
  template <class G>
  Expected(Unexpected<G> u) : error_(std::move(u).error()), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }

  E& error() & {
    assert(!ok_);
    return error_;
  }
  const E& error() const& {
    assert(!ok_);
    return error_;
  }
  E&& error() && {
    assert(!ok_);
    return std::move(error_);
  }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace morvex

#define MORVEX_CONCAT_INNER(a, b) a##b
#define MORVEX_CONCAT(a, b) MORVEX_CONCAT_INNER(a, b)

// Evaluates `expr` (an Expected); on error returns the error from the enclosing function,
// otherwise moves the value into `decl`:  MORVEX_TRY(auto text, text_from_js(env, v));
#define MORVEX_TRY(decl, expr) MORVEX_TRY_IMPL(MORVEX_CONCAT(morvex_try_, __LINE__), decl, expr)
#define MORVEX_TRY_IMPL(tmp, decl, expr)        \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()

// Evaluates `expr` (an Expected of any type) and returns its error, if any.
#define MORVEX_RETURN_IF_ERROR(expr)                                    \
  do {                                                                  \
    auto morvex_status_ = (expr);                                       \
    if (!morvex_status_.ok()) return std::move(morvex_status_).error(); \
  } while (0)
