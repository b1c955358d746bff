#pragma once

// The commands that the access rule grants to pages.

#include <span>
#include <string_view>

namespace context {

// The framework commands that the rule grants, family by family, and the
// application's own.
std::span<const std::string_view> granted_commands();

}  // namespace context
