#pragma once

// Release verification: the committed app and skills against their signed catalog.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"
#include "update/envelope.hpp"
#include "update/provenance.hpp"
#include "update/records.hpp"

namespace update {

inline constexpr std::uint64_t distribution_limit = 262144;

// The outcome of verifying a committed state.
struct Release {
  std::string catalog_digest;
  std::string skill_set_id;
  json::Value catalog;
  json::Value app;
  json::Value skills;
  json::Value seed_skills;
};

// The data formats an app release must declare: conversations read 1 and 2,
// written as 2, skill store 1.
const json::Value& supported_data_formats();

Result<Release> verify_release(const Committed& committed, const Trust& trust);

// Writes the `distribution.json` that an app release document carries (its
// `distribution.bytesBase64`) into the install root, atomically.
Status write_distribution(const std::filesystem::path& install_root, const json::Value& app);

}  // namespace update
