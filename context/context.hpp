#pragma once

// The application context: identity record, package information and access
// rule, fixed at build time.

#include <string_view>

#include "desktop/app_context.hpp"
#include "support/result.hpp"

namespace context {

inline constexpr std::string_view product_name = "Vestrel AI";
inline constexpr std::string_view version = "0.5.19";
inline constexpr std::string_view identifier = "ai.vestrel.agent.desktop";
inline constexpr std::string_view package_name = "qor-agent";
inline constexpr std::string_view remote_pattern = "http://127.0.0.1:*";

// The application context: identity, the asset table `main` built, the
// default window icon, package information and the access rule. Fails only
// when a value fixed at build time does not parse.
Result<desktop::Context> build(desktop::AssetTable assets);

}  // namespace context
