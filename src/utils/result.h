// Error values and Result<T>.
//
// Result<T> has the interface of std::expected<T, Error> (has_value, value, error, operator*,
// operator->, value_or), so that it can become an alias once our compilers provide it.
// Fixed errors (a package's "JobQueueFull", the parser's error types) carry a pointer to a
// static ErrorKind and are compared by identity with Is().
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvane {

// The identity of a fixed error; define one static instance per kind.
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  explicit Error(std::string text, const ErrorKind* kind = nullptr)
      : text_(std::move(text)), kind_(kind) {}
  Error(const ErrorKind& kind, std::string text) : text_(std::move(text)), kind_(&kind) {}

  const std::string& text() const { return text_; }
  // The default text form, used by the log's %v and print styles.
  const std::string& String() const { return text_; }
  const ErrorKind* kind() const { return kind_; }
  bool Is(const ErrorKind& kind) const { return kind_ == &kind; }

 private:
  std::string text_;
  const ErrorKind* kind_;
};

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = Error;

  // The formatter mangles requires-clauses.
  // clang-format off
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>) &&
             (!std::is_same_v<std::decay_t<U>, Unexpected<Error>>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT: implicit
  // clang-format on
  Result(Unexpected<Error> e) : v_(std::in_place_index<1>, std::move(e).error()) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  const Error& error() const {
    assert(!has_value());
    return std::get<1>(v_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(other));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  using error_type = Error;

  Result() = default;
  Result(Unexpected<Error> e) : e_(std::move(e).error()) {}  // NOLINT: implicit

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  const Error& error() const {
    assert(!has_value());
    return *e_;
  }

 private:
  std::optional<Error> e_;
};

// Shorthands: `return Fail("text");` or `return Fail(kind, "text");` in a Result function.
inline Unexpected<Error> Fail(std::string text) { return Unexpected(Error(std::move(text))); }
inline Unexpected<Error> Fail(const ErrorKind& kind, std::string text) {
  return Unexpected(Error(kind, std::move(text)));
}
inline Unexpected<Error> Fail(Error e) { return Unexpected(std::move(e)); }

}  // namespace orvane
