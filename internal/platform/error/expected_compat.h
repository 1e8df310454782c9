// A stand-in for std::expected and std::unexpected where the standard
// library's <expected> is present but unusable: libstdc++ 12 enables it only
// for compilers with C++20's conditionally trivial special members, which
// clang 14 lacks. Only the clang build of the fuzz targets needs it (the
// GCC build uses the library's own). It offers what the code base uses: the
// converting constructors, copy and move, has_value and operator bool,
// value, operator* and ->, error and value_or. There are no exceptions here:
// value() on an error, or error() on a value, aborts.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace std {

// Marks a value as an error, so that expected's constructors can pick the error side by type
// alone, even where T and E are the same type.
template <class E>
class unexpected {
 public:
  // Without the first constraint, copying a non-const unexpected would match this template better
  // than the copy constructor and try to build E from the wrapper.
  template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> && is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : error_(std::forward<Err>(e)) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  // Lets std::move(u).error() move the error out; expected's rvalue constructors depend on it to
  // avoid copying the text.
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

// The constructor template gives no way to deduce E, so this guide does. Taking E by value drops
// references: unexpected(std::move(err)) with an Error becomes unexpected<Error>.
template <class E>
unexpected(E) -> unexpected<E>;

// Exactly one of value_ and error_ is alive between calls, and has_value_ says which. Constructors
// set the flag and then begin that member's lifetime with construct_at; Destroy ends it.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected()
    requires is_default_constructible_v<T>
      : has_value_(true) {
    std::construct_at(&value_, T());
  }
  // Implicit, so a function can return a plain T. The constraints leave copies and moves to their
  // own constructors, and send an unexpected<E> to the error side even when T could be built from
  // it.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> &&
             !is_same_v<remove_cvref_t<U>, unexpected<E>> && is_constructible_v<T, U>)
  constexpr expected(U&& value) : has_value_(true) {
    std::construct_at(&value_, std::forward<U>(value));
  }
  // Implicit as well, which lets a function returning Result<T> write `return Fail(...)`. G may
  // differ from E as long as E can be constructed from it.
  template <class G>
  constexpr expected(const unexpected<G>& u) : has_value_(false) {
    std::construct_at(&error_, u.error());
  }
  template <class G>
  constexpr expected(unexpected<G>&& u) : has_value_(false) {
    std::construct_at(&error_, std::move(u).error());
  }
  constexpr expected(const expected& other) : has_value_(other.has_value_) {
    if (has_value_) std::construct_at(&value_, other.value_);
    else std::construct_at(&error_, other.error_);
  }
  // The source keeps its flag and a moved-from member that is still alive, so its own destructor
  // has something valid to destroy.
  constexpr expected(expected&& other) noexcept : has_value_(other.has_value_) {
    if (has_value_) std::construct_at(&value_, std::move(other.value_));
    else std::construct_at(&error_, std::move(other.error_));
  }
  constexpr ~expected() { Destroy(); }

  constexpr expected& operator=(const expected& other) {
    // On self-assignment, Destroy would end the very member that is about to be read.
    if (this != &other) {
      // Must come before the flag changes: Destroy reads has_value_ to choose the member, and with
      // the new flag it could destroy one that was never constructed.
      Destroy();
      has_value_ = other.has_value_;
      if (has_value_) std::construct_at(&value_, other.value_);
      else std::construct_at(&error_, other.error_);
    }
    return *this;
  }
  constexpr expected& operator=(expected&& other) noexcept {
    if (this != &other) {
      Destroy();
      has_value_ = other.has_value_;
      if (has_value_) std::construct_at(&value_, std::move(other.value_));
      else std::construct_at(&error_, std::move(other.error_));
    }
    return *this;
  }
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> &&
             !is_same_v<remove_cvref_t<U>, unexpected<E>> && is_constructible_v<T, U>)
  constexpr expected& operator=(U&& value) {
    // Goes through a temporary and the move assignment, so a switch from error to value is handled
    // in one place.
    return *this = expected(std::forward<U>(value));
  }
  template <class G>
  constexpr expected& operator=(unexpected<G> u) {
    return *this = expected(std::move(u));
  }

  constexpr bool has_value() const noexcept { return has_value_; }
  constexpr explicit operator bool() const noexcept { return has_value_; }

  constexpr T& value() & { return Check(has_value_), value_; }
  constexpr const T& value() const& { return Check(has_value_), value_; }
  // Returns a reference into this object, not a new T; the caller must move from it before the
  // object goes.
  constexpr T&& value() && { return Check(has_value_), std::move(value_); }
  // Dereferencing goes through value(), so it aborts on an error, where the standard library
  // leaves that undefined.
  constexpr T& operator*() & noexcept { return value(); }
  constexpr const T& operator*() const& noexcept { return value(); }
  constexpr T&& operator*() && noexcept { return std::move(*this).value(); }
  constexpr T* operator->() noexcept { return &value(); }
  constexpr const T* operator->() const noexcept { return &value(); }

  constexpr E& error() & noexcept { return Check(!has_value_), error_; }
  constexpr const E& error() const& noexcept { return Check(!has_value_), error_; }
  constexpr E&& error() && noexcept { return Check(!has_value_), std::move(error_); }

  template <class U>
  constexpr T value_or(U&& fallback) const& {
    // Copies the held value, since only a const overload exists. The fallback is converted to T
    // only when there is an error.
    return has_value_ ? value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Called on the left of a comma operator, so the abort comes before a reference to the dead
  // union member is formed.
  static constexpr void Check(bool ok) {
    if (!ok) std::abort();
  }
  // Leaves the flag as it was. Outside the destructor, a new member must be constructed straight
  // afterwards, or the next Destroy would run on a dead object.
  constexpr void Destroy() {
    if (has_value_) std::destroy_at(&value_);
    else std::destroy_at(&error_);
  }

  // An anonymous union neither constructs nor destroys its members by itself, which is why every
  // constructor and the destructor do it by hand.
  union {
    T value_;
    E error_;
  };
  bool has_value_;
};

// Success has no object to hold here, so error_ is alive only when has_value_ is false, and the
// union is otherwise empty.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept : has_value_(true) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : has_value_(false) {
    std::construct_at(&error_, u.error());
  }
  template <class G>
  constexpr expected(unexpected<G>&& u) : has_value_(false) {
    std::construct_at(&error_, std::move(u).error());
  }
  constexpr expected(const expected& other) : has_value_(other.has_value_) {
    if (!has_value_) std::construct_at(&error_, other.error_);
  }
  constexpr expected(expected&& other) noexcept : has_value_(other.has_value_) {
    if (!has_value_) std::construct_at(&error_, std::move(other.error_));
  }
  constexpr ~expected() { Destroy(); }

  constexpr expected& operator=(const expected& other) {
    if (this != &other) {
      // Covers all four transitions: error to success only destroys, success to error only
      // constructs, error to error does both and success to success neither.
      Destroy();
      has_value_ = other.has_value_;
      if (!has_value_) std::construct_at(&error_, other.error_);
    }
    return *this;
  }
  constexpr expected& operator=(expected&& other) noexcept {
    if (this != &other) {
      Destroy();
      has_value_ = other.has_value_;
      if (!has_value_) std::construct_at(&error_, std::move(other.error_));
    }
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G> u) {
    return *this = expected(std::move(u));
  }

  constexpr bool has_value() const noexcept { return has_value_; }
  constexpr explicit operator bool() const noexcept { return has_value_; }
  constexpr void value() const {
    if (!has_value_) std::abort();
  }
  // Makes no check, unlike value(), which aborts on an error.
  constexpr void operator*() const noexcept {}

  constexpr E& error() & noexcept { return Check(!has_value_), error_; }
  constexpr const E& error() const& noexcept { return Check(!has_value_), error_; }
  constexpr E&& error() && noexcept { return Check(!has_value_), std::move(error_); }

 private:
  static constexpr void Check(bool ok) {
    if (!ok) std::abort();
  }
  constexpr void Destroy() {
    if (!has_value_) std::destroy_at(&error_);
  }

  union {
    E error_;
  };
  bool has_value_;
};

}  // namespace std
