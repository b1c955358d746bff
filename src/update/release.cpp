/*
 * Checks a committed state against the signed catalog its envelope carries and returns what it
 * verified. verify_release first validates the stored provenance proofs and the envelope. It then
 * checks the app document against the catalog's appRelease reference and its own fields (versions,
 * command catalog hashes, data formats and the embedded distribution), then the seed and current
 * skills documents. Finally, both skill-set ids must be listed as compatible. Each step returns
 * its error at the first failure. write_distribution writes out the distribution bytes an app
 * document embeds.
 */
#include "update/release.hpp"

#include <algorithm>

#include "update/files.hpp"
#include "update/skills.hpp"
#include "update/strict_json.hpp"
#include "update/validate.hpp"
#include "update/provenance.hpp"

namespace update {

namespace {

// Digits and dots with exactly two dots: three parts, which may be empty.
bool version_text(std::string_view v) {
  // For example "1.2.3" and ".." pass, while "1.2" and "1.2.3-b" fail; no part needs a digit.
  return std::count(v.begin(), v.end(), '.') == 2 &&
         std::all_of(v.begin(), v.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool lists(const json::Array& sets, const std::string& id) {
  // True when any element equals the id as a JSON string; non-string elements never match.
  return std::any_of(sets.begin(), sets.end(),
                     [&](const json::Value& v) { return v == json::Value(id); });
}

}  // namespace

const json::Value& supported_data_formats() {
  // Built once on first use. verify_release compares an app's dataFormats with it by value, so an
  // extra or missing member fails.
  static const json::Value formats = [] {
    json::Array read;
    read.emplace_back(1);
    read.emplace_back(2);
    json::Object conversations;
    conversations.emplace("read", json::Value(std::move(read)));
    conversations.emplace("write", json::Value(2));
    json::Object formats;
    formats.emplace("conversations", json::Value(std::move(conversations)));
    formats.emplace("skillStore", json::Value(1));
    return json::Value(std::move(formats));
  }();
  return formats;
}

Result<Release> verify_release(const Committed& committed, const Trust& trust) {
  if (committed.schema != 1) return fail("Committed schema");
  if (auto proofs = recovery::validate_provenance(committed.legacy_provenance, trust); !proofs) {
    return fail(std::move(proofs.error()));
  }
  auto signed_catalog = verify_envelope(committed.envelope, trust);
  if (!signed_catalog) return fail(std::move(signed_catalog.error()));
  const json::Value& catalog = signed_catalog->catalog;

  auto app_bytes = decode(committed.app_base64);
  if (!app_bytes) return fail(std::move(app_bytes.error()));
  auto app_doc = descriptor(*app_bytes, member(catalog, "appRelease"));
  if (!app_doc) return fail(std::move(app_doc.error()));
  const json::Value& app = *app_doc;

  const json::Value& app_ref_sha = member(member(catalog, "appRelease"), "sha256");
  // The catalog's sha256 for the app must equal app_release_id, and the app's platform, bootstrap
  // hash and agent protocol must agree with the supported platform and the catalog.
  if (app_ref_sha != json::Value(committed.app_release_id) ||
      !is_whole_one(member(app, "schema")) ||
      member(app, "platform") != json::Value(supported_platform) ||
      member(app, "requiredBootstrapHash") != member(catalog, "requiredBootstrapHash") ||
      member(app, "agentProtocol") != member(catalog, "agentProtocol")) {
    return fail("App identity mismatch");
  }
  if (auto files = validate_files(member(app, "files"), max_release_files); !files) {
    return fail(std::move(files.error()));
  }
  for (std::string_view key : {"appVersion", "tarvenikVersion"}) {
    auto version = text(app, key);
    if (!version) return fail(std::move(version.error()));
    if (!version_text(*version)) return fail("Invalid app/client version");
  }
  const json::Value& hashes = member(app, "commandCatalogHash");
  // Each of the three command catalog hashes must be text that hex accepts; the decoded value is
  // not compared with anything.
  for (std::string_view key : {"lazy", "build", "full"}) {
    auto h = text(hashes, key);
    if (!h) return fail(std::move(h.error()));
    if (auto x = hex(*h); !x) return fail(std::move(x.error()));
  }
  if (member(app, "dataFormats") != supported_data_formats())
    return fail("Unsupported data format");

  const json::Value& distribution = member(app, "distribution");
  auto dist_text = text(distribution, "bytesBase64");
  if (!dist_text) return fail(std::move(dist_text.error()));
  auto dist_bytes = decode(*dist_text);
  if (!dist_bytes) return fail(std::move(dist_bytes.error()));
  auto dist_size = number(distribution, "size", distribution_limit);
  if (!dist_size) return fail(std::move(dist_size.error()));
  // The embedded distribution is checked by length against "size" (capped at distribution_limit)
  // and by digest against "sha256" before it is parsed under the same limit.
  if (dist_bytes->size() != *dist_size) return fail("Distribution bytes mismatch");
  auto dist_sha = text(distribution, "sha256");
  if (!dist_sha) return fail(std::move(dist_sha.error()));
  if (digest(*dist_bytes) != *dist_sha) return fail("Distribution bytes mismatch");
  auto dist_doc = strict_json(*dist_bytes, distribution_limit);
  if (!dist_doc) return fail(std::move(dist_doc.error()));
  // The distribution's own version fields must equal the app's, so the embedded file cannot
  // describe another version.
  if (member(*dist_doc, "version") != member(app, "appVersion") ||
      member(*dist_doc, "tarvenikVersion") != member(app, "tarvenikVersion")) {
    return fail("Distribution version mismatch");
  }

  // An empty seed_skills_base64 falls back to the current skills, so such a state uses its skills
  // for both skill checks.
  auto seed_bytes = decode(committed.seed_skills_base64.empty() ? committed.skills_base64
                                                                : committed.seed_skills_base64);
  if (!seed_bytes) return fail(std::move(seed_bytes.error()));
  auto seed_doc = descriptor(*seed_bytes, member(app, "seedSkillSet"));
  if (!seed_doc) return fail(std::move(seed_doc.error()));
  auto seed_id = validate_skills(*seed_doc);
  if (!seed_id) return fail(std::move(seed_id.error()));

  auto skills_bytes = decode(committed.skills_base64);
  if (!skills_bytes) return fail(std::move(skills_bytes.error()));
  const json::Value& skills_ref =
      committed.origin == "app-seed" ? member(app, "seedSkillSet") : member(catalog, "skillSet");
  auto skills_doc = descriptor(*skills_bytes, skills_ref);
  if (!skills_doc) return fail(std::move(skills_doc.error()));
  auto skills_id = validate_skills(*skills_doc);
  if (!skills_id) return fail(std::move(skills_id.error()));

  const json::Array& compatible = *member(catalog, "compatibleSkillSets").as_array();
  // skill_set_id must equal the id just computed, and both the current and the seed skill-set ids
  // must appear in compatibleSkillSets.
  if (committed.skill_set_id != *skills_id || !lists(compatible, *skills_id) ||
      !lists(compatible, *seed_id)) {
    return fail("Incompatible app/skill pair");
  }

  return Release{std::move(signed_catalog->digest),
                 std::move(*skills_id),
                 std::move(signed_catalog->catalog),
                 std::move(*app_doc),
                 std::move(*skills_doc),
                 std::move(*seed_doc)};
}

Status write_distribution(const std::filesystem::path& install_root, const json::Value& app) {
  // Size and sha256 are not checked here; verify_release checks them on the same member.
  auto encoded = text(member(app, "distribution"), "bytesBase64");
  if (!encoded) return fail(std::move(encoded.error()));
  auto bytes = decode(*encoded);
  if (!bytes) return fail(std::move(bytes.error()));
  return write_bytes(install_root / "distribution.json", *bytes);
}

}  // namespace update
