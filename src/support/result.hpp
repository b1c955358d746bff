#pragma once

// The result of every fallible operation: its value or one human-readable message.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

// Callers compose messages (prefix context, append detail) or pass them on.
// A result that nobody looks at is a failure that nobody hears of, so the
// compiler refuses to let one drop silently; a caller that means to ignore
// one says so with a (void) cast and a comment saying why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& base) : Base(base) {}
  Result(Base&& base) : Base(std::move(base)) {}
};

// Results compare as the expected values they are. Without these the
// comparison of an expected with a plain value would take a result, or a
// message, for a plain value.
template <class>
inline constexpr bool is_result_v = false;
template <class T>
inline constexpr bool is_result_v<Result<T>> = true;
template <class>
inline constexpr bool is_unexpected_v = false;
template <class E>
inline constexpr bool is_unexpected_v<std::unexpected<E>> = true;

template <class T, class U>
bool operator==(const Result<T>& a, const Result<U>& b) {
  return static_cast<const std::expected<T, std::string>&>(a) ==
         static_cast<const std::expected<U, std::string>&>(b);
}
template <class T, class E>
bool operator==(const Result<T>& a, const std::unexpected<E>& b) {
  return static_cast<const std::expected<T, std::string>&>(a) == b;
}
template <class T, class U>
requires(!std::is_void_v<T> && !is_result_v<U> && !is_unexpected_v<U>) bool operator==(
    const Result<T>& a, const U& value) {
  return a.has_value() && *a == value;
}

// Status of an operation that has no value to give back.
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}
