#pragma once

// The fixed description of the application that the framework runs: its
// identity, built-in pages, icon, package information and access rule.

#include <cstdint>
#include <span>
#include <string>

#include "desktop/access.hpp"
#include "desktop/assets.hpp"
#include "desktop/semver.hpp"

namespace desktop {

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-DNS bundle identifier
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;  // also the executable's file name
};

// Everything the framework is told about the application before it runs.
// The framework itself declares no window, applies no content-security
// policy, injects no programming interface object of its own beyond the
// command bridge, freezes no prototypes and serves no local files: pages
// reach the asset table and their own origin only.
struct Context {
  AppConfig config;
  AssetTable assets;
  std::span<const std::uint8_t> icon_rgba;  // icon_width * icon_height * 4 bytes
  int icon_width = 0;
  int icon_height = 0;
  PackageInfo package;
  AccessRule access;
};

}  // namespace desktop
