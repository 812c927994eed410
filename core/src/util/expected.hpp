/*
 * Carries a result or an error out of a function as a return value. A failing function returns
 * unexpected(...), whose wrapper converts implicitly to an Expected of whatever value type the
 * function declares, provided its error type can be built from the wrapped one. Callers test the
 * object first and then read the value or error(). The general template tells the two cases apart
 * by a variant's index, the void specialization by a flag.
 */
#pragma once
// A value or an error, as std::expected (C++23) is: Expected<T, E> holds a T or an E.
// Errors here are mostly display texts (std::string). Not thread-safe (a plain value type).
#include <cassert>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel::core::util {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}
// Chosen over the template for string literals, which would otherwise decay to const char* and
// leave a bare pointer as the error; this one copies the text.
inline Unexpected<std::string> unexpected(const char* e) { return Unexpected<std::string>(std::string(e)); }

class BadExpectedAccess : public std::logic_error {
 public:
  BadExpectedAccess() : std::logic_error("value() of an Expected holding an error") {}
};

template <class T, class E = std::string>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // Alternatives are picked by index, not by type, so T and E may be the same: in
  // Expected<std::string, std::string> a plain string lands at index 0 and unexpected("x") at
  // index 1. The constraints leave Expected and Unexpected arguments to the other constructors.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Expected> &&
             !std::is_same_v<std::decay_t<U>, Unexpected<E>>)
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
    requires std::is_constructible_v<E, G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    if (!has_value()) throw BadExpectedAccess();
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!has_value()) throw BadExpectedAccess();
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!has_value()) throw BadExpectedAccess();
    return std::get<0>(std::move(v_));
  }
  // Reading the wrong alternative through *, -> or error() throws std::bad_variant_access, not the
  // BadExpectedAccess of value().
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// Expected<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
    requires std::is_constructible_v<E, G>
  Expected(Unexpected<G> u) : error_(std::move(u).error()), ok_(false) {}

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  void value() const {
    if (!ok_) throw BadExpectedAccess();
  }
  // After success this returns the default-constructed error and does not throw, unlike error() in
  // the general template.
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace quorvel::core::util
