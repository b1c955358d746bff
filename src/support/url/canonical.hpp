#pragma once

// Canonical forms of single URL components, computed by running the URL
// parser from the component's own state on a throw-away URL. URL patterns
// canonicalize their literal text and their inputs through these.

#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace url::canonical {

Result<std::string> protocol(std::string_view value);
Result<std::string> username(std::string_view value);
Result<std::string> password(std::string_view value);
Result<std::string> hostname(std::string_view value,
                             std::optional<std::string_view> protocol = std::nullopt);
Result<std::string> ipv6_hostname(std::string_view value);
Result<std::string> port(std::string_view value,
                         std::optional<std::string_view> protocol = std::nullopt);
Result<std::string> pathname(std::string_view value);
Result<std::string> opaque_pathname(std::string_view value);
Result<std::string> search(std::string_view value);
Result<std::string> hash(std::string_view value);

}  // namespace url::canonical
