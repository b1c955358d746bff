#pragma once

// Update seeds (the signed copy of the release an installation came from),
// the historical baselines their catalogs vouch for, and the comparisons of
// committed states that installer recovery decides with.

#include <filesystem>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"
#include "update/recovery/intent.hpp"
#include "update/records.hpp"

namespace update::recovery {

struct SeedInputs {
  Committed target;
  std::vector<Baseline> baselines;
};

// Reads one seed folder, proves every byte of it against the signed catalog
// its envelope carries, and returns the committed state it stands for with
// the legacy baselines its catalog publishes. Nothing is written.
Result<SeedInputs> seed_inputs(const std::filesystem::path& seed,
                               const std::filesystem::path& data_root, const Trust& trust);

// One proof per baseline out of three lists (the first seen wins), ordered by
// the SHA-256 of the baseline descriptor.
Result<std::vector<LegacyProvenance>> merge_provenance(const std::vector<LegacyProvenance>& first,
                                                       const std::vector<LegacyProvenance>& second,
                                                       const std::vector<LegacyProvenance>& third,
                                                       const Trust& trust);

// The file entries a skill store holding exactly the document's skills has.
Result<std::vector<json::Value>> store_files(const json::Value& skills);

// A manifest entry for one file of the given bytes; an empty file is given
// an object size of 1, which the file-list rules require.
json::Value raw_entry(std::string_view path, std::string_view bytes);

bool same_state(const Committed& a, const Committed& b);
// The same, with the historical baseline proofs left out.
bool same_seed_state(const Committed& a, const Committed& b);
// Two seed states of the installer, whatever else their receipts hold.
bool same_recovery_seed(const Committed& a, const Committed& b);

}  // namespace update::recovery
