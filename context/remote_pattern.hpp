#pragma once

// The access rule's URL pattern for the pages that may call commands.

#include <functional>
#include <string_view>

#include "support/result.hpp"

namespace context {

// Compiles the rule's URL pattern into a matcher that takes the calling
// frame's URL or origin as text. A text that does not parse as a URL never
// matches.
Result<std::function<bool(std::string_view)>> compile_remote_pattern(std::string_view pattern);

}  // namespace context
