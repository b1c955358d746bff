#pragma once

// The asset table compiled into the program: the built-in pages and the logo.

#include <cstddef>
#include <cstdint>
#include <span>

#include "desktop/assets.hpp"

namespace assets {

inline constexpr std::size_t icon_side = 512;

// The stored entries: "/startup-error.html", "/splash.html",
// "/logo-transparent.png".
std::span<const desktop::StoredAsset> stored();

// The asset table that main hands to the application context.
desktop::AssetTable table();

// The logo decoded: 512 x 512 pixels, RGBA, 8 bits each, alpha not
// premultiplied, rows top to bottom.
std::span<const std::uint8_t> icon_rgba();

}  // namespace assets
