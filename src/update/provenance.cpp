/*
 * Supplies the two legacy installer digests fixed by the build and checks historical baseline
 * proofs against them. Each proof needs a verified catalog whose referenced member describes the
 * decoded descriptor, the matching installer digest, valid files, exactly one bootstrap and a
 * skill set that the catalog lists as compatible. Proven descriptors are collected under the
 * SHA-256 of their bytes.
 */
#include "update/provenance.hpp"

#include <algorithm>

#include "update/envelope.hpp"
#include "update/skills.hpp"
#include "update/validate.hpp"

#ifndef QOR_PRIMARY_LEGACY_INSTALLER_SHA256
#error "QOR_PRIMARY_LEGACY_INSTALLER_SHA256 comes from the build configuration"
#endif
#ifndef QOR_ADDITIONAL_LEGACY_INSTALLER_SHA256
#error "QOR_ADDITIONAL_LEGACY_INSTALLER_SHA256 comes from the build configuration"
#endif

namespace update {

std::string_view primary_legacy_installer_digest() { return QOR_PRIMARY_LEGACY_INSTALLER_SHA256; }
std::string_view additional_legacy_installer_digest() {
  return QOR_ADDITIONAL_LEGACY_INSTALLER_SHA256;
}

}  // namespace update

namespace update::recovery {

namespace {

constexpr std::size_t max_proofs = 32;

}  // namespace

Result<BaselineProofs> validate_provenance(const std::vector<LegacyProvenance>& proofs,
                                           const Trust& trust) {
  // At most 32 proofs are taken, and an empty list yields an empty map. Any failing proof fails
  // the whole call, so a partial map is never returned.
  if (proofs.size() > max_proofs) return fail("Too many historical baseline proofs");
  BaselineProofs map;
  const std::string additional_reference =
      "legacyBaselines/" + std::string(additional_legacy_installer_digest());
  for (const LegacyProvenance& proof : proofs) {
    auto signed_catalog = verify_envelope(proof.envelope, trust);
    if (!signed_catalog) return fail(std::move(signed_catalog.error()));
    const json::Value& catalog = signed_catalog->catalog;

    const json::Value* reference;
    std::string_view accepted;
    // The reference picks both the catalog member that describes the descriptor and the installer
    // digest it must match. "legacyBaseline" pairs with the primary installer. "legacyBaselines/"
    // followed by the additional digest pairs with the additional installer, whose member is found
    // under that digest's key.
    if (proof.reference == "legacyBaseline") {
      reference = &member(catalog, "legacyBaseline");
      accepted = primary_legacy_installer_digest();
    } else if (proof.reference == additional_reference) {
      reference = &member(member(catalog, "legacyBaselines"), additional_legacy_installer_digest());
      accepted = additional_legacy_installer_digest();
    } else {
      return fail("Unknown historical baseline reference");
    }

    auto bytes = decode(proof.baseline_base64);
    if (!bytes) return fail(std::move(bytes.error()));
    auto described = descriptor(*bytes, *reference);
    if (!described) return fail(std::move(described.error()));
    const json::Value& baseline = *described;

    const json::Value& schema = member(baseline, "schema");
    const json::String* installer = member(baseline, "installerSha256").as_string();
    // The schema must be the unsigned number 1, and the installer must be a 64-character string
    // equal to the accepted digest byte for byte.
    if (schema.as_unsigned() == nullptr || *schema.as_unsigned() != 1 || installer == nullptr ||
        installer->size() != 64 || *installer != accepted) {
      return fail("Historical baseline installer mismatch");
    }
    if (auto files = validate_files(member(baseline, "files"), max_release_files); !files) {
      return fail(std::move(files.error()));
    }
    json::Array bootstrap;
    // Wrapping the bootstrap in a one-element array applies the same file validation to it, with a
    // limit of one.
    bootstrap.push_back(member(baseline, "bootstrap"));
    if (auto one = validate_files(json::Value(std::move(bootstrap)), 1); !one)
      return fail(std::move(one.error()));
    if (member(member(baseline, "bootstrap"), "path") != json::Value("qor-agent.exe")) {
      return fail("Historical baseline bootstrap path mismatch");
    }
    auto skill_set = validate_skills(member(baseline, "skills"));
    if (!skill_set) return fail(std::move(skill_set.error()));
    const json::Array& compatible = *member(catalog, "compatibleSkillSets").as_array();
    if (std::none_of(compatible.begin(), compatible.end(),
                     [&](const json::Value& v) { return v == json::Value(*skill_set); })) {
      return fail("Historical baseline was not accepted by its signed catalog");
    }
    // The key is the digest of the decoded bytes, so two proofs of the same descriptor are refused
    // even when they use different references.
    if (!map.emplace(digest(*bytes), std::move(*skill_set)).second) {
      return fail("Duplicate historical baseline proof");
    }
  }
  return map;
}

}  // namespace update::recovery
