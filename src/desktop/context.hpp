#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "desktop/access.hpp"
#include "desktop/assets.hpp"
#include "support/result.hpp"

namespace desktop {

// A version read by Semantic Versioning 2.0.0.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the hyphen
  std::string build;        // without the plus sign

  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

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

// Window labels and event names: letters, digits and "-", "/", ":", "_".
inline bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace desktop
