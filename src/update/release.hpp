#pragma once

// Signed envelope, catalog and release verification.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"
#include "update/records.hpp"

namespace update {

inline constexpr std::uint64_t catalog_limit = 262144;
inline constexpr std::uint64_t max_sequence = 9007199254740991;  // 2^53 - 1
inline constexpr std::uint64_t distribution_limit = 262144;
inline constexpr std::uint64_t notes_limit = 65536;
inline constexpr std::size_t max_compatible_sets = 256;
inline constexpr std::size_t max_release_files = 20000;
inline constexpr std::string_view supported_platform = "windows-x64";

// A catalog whose signature and rules were checked, and the SHA-256 of its
// payload bytes exactly as signed.
struct SignedCatalog {
  json::Value catalog;
  std::string digest;
};

// The outcome of verifying a committed state.
struct Release {
  std::string catalog_digest;
  std::string skill_set_id;
  json::Value catalog;
  json::Value app;
  json::Value skills;
  json::Value seed_skills;
};

// SHA-256 of the two published legacy installers whose installations are
// accepted as baselines; fixed by the build configuration.
std::string_view primary_legacy_installer_digest();
std::string_view additional_legacy_installer_digest();

// The data formats an app release must declare: conversations read 1 and 2,
// written as 2, skill store 1.
const json::Value& supported_data_formats();

Result<SignedCatalog> verify_envelope(const json::Value& envelope, const Trust& trust);

Result<Release> verify_release(const Committed& committed, const Trust& trust);

// Writes the `distribution.json` that an app release document carries (its
// `distribution.bytesBase64`) into the install root, atomically.
Status write_distribution(const std::filesystem::path& install_root, const json::Value& app);

}  // namespace update
