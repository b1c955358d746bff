#pragma once

// The backend's URL: the one it may announce, and the port written in it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace launcher {

// The normalised form of a backend URL, which must be
// http://127.0.0.1:<non-zero port>/ and nothing more.
Result<std::string> validate_backend_url(std::string_view text);

// The port written out in `url` (by the WHATWG rules, so the scheme's default
// port counts as none); nothing when it does not parse or has no port.
std::optional<std::uint16_t> explicit_url_port(std::string_view url);

}  // namespace launcher
