#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace launcher {

// The port written out in `url` (by the WHATWG rules, so the scheme's default
// port counts as none); nothing when it does not parse or has no port.
std::optional<std::uint16_t> explicit_url_port(std::string_view url);

}  // namespace launcher
