#pragma once

// Signed catalog envelopes: the signature over a catalog and the catalog's own rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"
#include "update/records.hpp"

namespace update {

inline constexpr std::uint64_t catalog_limit = 262144;
inline constexpr std::uint64_t max_sequence = 9007199254740991;  // 2^53 - 1
inline constexpr std::uint64_t notes_limit = 65536;
inline constexpr std::size_t max_compatible_sets = 256;
inline constexpr std::string_view supported_platform = "windows-x64";

// A catalog whose signature and rules were checked, and the SHA-256 of its
// payload bytes exactly as signed.
struct SignedCatalog {
  json::Value catalog;
  std::string digest;
};

Result<SignedCatalog> verify_envelope(const json::Value& envelope, const Trust& trust);

}  // namespace update
