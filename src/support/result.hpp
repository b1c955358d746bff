#pragma once

#include <expected>
#include <string>
#include <utility>

// Every fallible operation yields its value or one human-readable message.
// Callers compose messages (prefix context, append detail) or pass them on.
template <class T>
using Result = std::expected<T, std::string>;

// Status of an operation that has no value to give back.
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}
