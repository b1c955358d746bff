#pragma once

// Historical baseline proofs of legacy installations.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "update/records.hpp"

namespace update {

// SHA-256 of the two published legacy installers whose installations are
// accepted as baselines; fixed by the build configuration.
std::string_view primary_legacy_installer_digest();
std::string_view additional_legacy_installer_digest();

}  // namespace update

namespace update::recovery {

// SHA-256 of a proven legacy installer descriptor's bytes -> the skill-set
// id of the skills that descriptor carries.
using BaselineProofs = std::map<std::string, std::string, std::less<>>;

// Checks historical baseline proofs: each one's signed catalog names the
// exact descriptor bytes of one of the two accepted legacy installers and
// lists the descriptor's skill set as compatible.
Result<BaselineProofs> validate_provenance(const std::vector<LegacyProvenance>& proofs,
                                           const Trust& trust);

}  // namespace update::recovery
