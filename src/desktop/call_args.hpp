#pragma once

// Reading the arguments of the framework's commands, with the errors a page
// gets for bad ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/call.hpp"

namespace desktop {

Result<json::Value> bad_args(const Call& call, const std::string& what);
Result<std::string> string_arg(const Call& call, std::string_view key);
std::optional<std::int64_t> integer(const json::Value* v);
Result<std::int64_t> integer_arg(const Call& call, std::string_view key);

}  // namespace desktop
