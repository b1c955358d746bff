/*
 * Builds the committed state that an installer seed folder stands for, and checks every file of
 * that folder against the signed catalog its envelope carries. seed_inputs reads the envelope, app
 * and skills documents and fills a Committed with origin "app-seed" and an installer receipt.
 * verify_release then checks that state, and its verified catalog names the legacy baselines and
 * repair files. Each of those descriptors, with the files it lists, joins one manifest that
 * verify_tree checks against the folder, and each baseline also adds a provenance proof and a
 * Baseline to the result. The rest of the file merges provenance lists, lists skill-store entries
 * and compares committed states with parts left out.
 */
#include "update/recovery/seed.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <string>
#include <tuple>

#include "support/base64.hpp"
#include "support/unicode.hpp"
#include "update/files.hpp"
#include "update/provenance.hpp"
#include "update/release.hpp"
#include "update/skills.hpp"
#include "update/strict_json.hpp"
#include "update/tree.hpp"
#include "update/validate.hpp"

namespace update::recovery {

namespace fs = std::filesystem;

namespace {

// Upper bound passed to validate_files for the file lists of baseline and repair-file descriptors;
// the bootstrap list is checked with a bound of 1 instead.
constexpr std::size_t max_files = 20000;

// A manifest entry moved to another place in the tree.
json::Value placed(const json::Value& entry, std::string path) {
  // Every other member of the entry is kept, so hashes and sizes stay as listed; only "path" is
  // set to the new location.
  json::Value copy = entry;
  (*copy.as_object())["path"] = json::Value(std::move(path));
  return copy;
}

// One baseline to load from the seed: the installer digest its descriptor must declare, its
// descriptor file, the folder its skills sit under, its catalog reference, and the text that names
// that reference in a provenance proof.
struct Listed {
  std::string digest;
  std::string file;
  std::string skills_folder;
  json::Value reference;
  std::string reference_text;
};

// The baselines a verified catalog publishes, in the order the seed holds
// them: the primary one first, then the additional ones by key.
Result<std::vector<Listed>> listed_baselines(const json::Value& catalog) {
  std::vector<Listed> list;
  // The primary baseline always uses the primary installer digest and fixed file and folder names,
  // and its proof names it "legacyBaseline".
  if (const json::Value* primary = catalog.find("legacyBaseline")) {
    list.push_back({std::string(primary_legacy_installer_digest()), "legacy-baseline.json",
                    "legacy-skills", *primary, "legacyBaseline"});
  }
  if (const json::Value* additional = catalog.find("legacyBaselines")) {
    const json::Object* named = additional->as_object();
    // A present but non-object value fails the seed rather than being skipped.
    if (named == nullptr) return fail("Invalid additional legacy baselines");
    for (const auto& [key, reference] : *named) {
      // Only the one key that additional_legacy_installer_digest returns is accepted, and any
      // other key fails the whole seed. With that key K, the descriptor is read from
      // legacy-baselines/K.json, its skills go under legacy-skill-sets/K, and its proof names it
      // legacyBaselines/K.
      if (key != additional_legacy_installer_digest())
        return fail("Unsupported additional published legacy installer");
      list.push_back({key, fmt::format("legacy-baselines/{}.json", key),
                      fmt::format("legacy-skill-sets/{}", key), reference,
                      "legacyBaselines/" + key});
    }
  }
  return list;
}

// One descriptor of the seed, checked against its catalog reference; its
// file and every file of its skills join the seed manifest.
Status add_baseline(const fs::path& seed, const Listed& item, const json::Value& envelope,
                    json::Array& manifest, SeedInputs& out) {
  // The file name goes through safe_path before it is joined to the seed folder, and a rejection
  // ends the load. The manifest entry below still records item.file as given.
  auto name = safe_path(item.file);
  if (!name) return fail(std::move(name.error()));
  auto bytes = update::read(seed / *name, document_limit);
  if (!bytes) return fail(std::move(bytes.error()));
  // descriptor takes the read bytes and the catalog reference and yields the parsed document that
  // every check below reads.
  auto described = descriptor(*bytes, item.reference);
  if (!described) return fail(std::move(described.error()));
  const json::Value& d = *described;

  const json::Value& schema = member(d, "schema");
  const json::String* installer = member(d, "installerSha256").as_string();
  // The descriptor must be schema 1 and must name the installer digest it was listed under, so a
  // descriptor cannot stand under another installer's key.
  if (schema.as_unsigned() == nullptr || *schema.as_unsigned() != 1 || installer == nullptr ||
      *installer != item.digest) {
    return fail("Unsupported published legacy installer");
  }
  if (auto files = validate_files(member(d, "files"), max_files); !files)
    return fail(std::move(files.error()));
  if (auto set = validate_skills(member(d, "skills")); !set) return fail(std::move(set.error()));
  // The single bootstrap entry is wrapped in a one-element array so that the file-list rules apply
  // to it with a limit of 1. Its path must then equal the fixed executable name.
  json::Array bootstrap{member(d, "bootstrap")};
  if (auto one = validate_files(json::Value(std::move(bootstrap)), 1); !one)
    return fail(std::move(one.error()));
  if (member(member(d, "bootstrap"), "path") != json::Value("qor-agent.exe")) {
    return fail("Invalid legacy bootstrap path");
  }
  // The descriptor file itself joins the manifest under its seed-relative name, hashed over its
  // raw bytes.
  manifest.push_back(raw_entry(item.file, *bytes));

  // Each skill file is expected at <skills_folder>/<id>/<path>. For example, file "x/y.md" of
  // skill "a" in the primary baseline becomes legacy-skills/a/x/y.md.
  const json::Array* skills = member(member(d, "skills"), "skills").as_array();
  if (skills == nullptr) return fail("Missing legacy skills");
  for (const json::Value& skill : *skills) {
    const json::Array* files = member(skill, "files").as_array();
    if (files == nullptr) return fail("Missing legacy skill files");
    for (const json::Value& entry : *files) {
      // The id is read inside the file loop, so a skill with no files is never asked for an id.
      auto id = text(skill, "id");
      if (!id) return fail(std::move(id.error()));
      auto path = text(entry, "path");
      if (!path) return fail(std::move(path.error()));
      manifest.push_back(placed(entry, fmt::format("{}/{}/{}", item.skills_folder, *id, *path)));
    }
  }

  // The same base64 text goes into the provenance proof, beside the seed's envelope and the
  // reference name, and into the Baseline returned to the caller.
  std::string raw = support::base64_encode(*bytes);
  out.target.legacy_provenance.push_back(LegacyProvenance{envelope, item.reference_text, raw});
  out.baselines.push_back(Baseline{d, item.reference, item.skills_folder, std::move(raw)});
  return {};
}

// Adds repair-files.json and every file it lists, placed under repair-files/, to the manifest,
// once the document has been matched to its catalog reference and is schema 1.
Status add_repair_files(const fs::path& seed, const json::Value& reference, json::Array& manifest) {
  auto bytes = update::read(seed / "repair-files.json", document_limit);
  if (!bytes) return fail(std::move(bytes.error()));
  auto document = descriptor(*bytes, reference);
  if (!document) return fail(std::move(document.error()));
  const json::Value& schema = member(*document, "schema");
  if (schema.as_unsigned() == nullptr || *schema.as_unsigned() != 1)
    return fail("Unsupported repair files schema");
  // The descriptor is added before its file list is validated; a later failure still aborts,
  // because the caller drops the whole manifest.
  manifest.push_back(raw_entry("repair-files.json", *bytes));
  auto files = validate_files(member(*document, "files"), max_files);
  if (!files) return fail(std::move(files.error()));
  for (const json::Value* entry : *files) {
    auto path = text(*entry, "path");
    if (!path) return fail(std::move(path.error()));
    manifest.push_back(placed(*entry, fmt::format("repair-files/{}", *path)));
  }
  return {};
}

}  // namespace

// Both hashes are the digest of the bytes unchanged, and "size" keeps the true length; only
// objectSize is raised, so a 0-byte file gets size 0 and objectSize 1.
json::Value raw_entry(std::string_view path, std::string_view bytes) {
  std::string sha = digest(bytes);
  json::Object entry;
  entry.emplace("objectSha256", json::Value(sha));
  entry.emplace("objectSize", json::Value(std::max<std::size_t>(bytes.size(), 1)));
  entry.emplace("path", json::Value(std::string(path)));
  entry.emplace("sha256", json::Value(std::move(sha)));
  entry.emplace("size", json::Value(bytes.size()));
  return json::Value(std::move(entry));
}

Result<SeedInputs> seed_inputs(const fs::path& seed, const fs::path& data_root,
                               const Trust& trust) {
  // The envelope is parsed here for its value, and read again below as raw bytes for the
  // canonical-bytes check.
  auto envelope = read_json<json::Value>(seed / "envelope.json");
  if (!envelope) return fail(std::move(envelope.error()));
  auto app = update::read(seed / "app.json", document_limit);
  if (!app) return fail(std::move(app.error()));
  auto skills = update::read(seed / "skills.json", document_limit);
  if (!skills) return fail(std::move(skills.error()));
  // Checked before anything is built, because data_root.native() is stored unchanged in the
  // committed state.
  if (!support::valid_utf8(data_root.native())) return fail("Non-Unicode data root");
  auto skills_document = strict_json(*skills, document_limit);
  if (!skills_document) return fail(std::move(skills_document.error()));
  // The id that validate_skills yields becomes skill_set_id, which verify_release requires to
  // equal the id of the skills document it checks.
  auto skill_set = validate_skills(*skills_document);
  if (!skill_set) return fail(std::move(skill_set.error()));

  SeedInputs out;
  Committed& c = out.target;
  // Origin "app-seed" makes verify_release check the skills against the app's seedSkillSet.
  // seed_skills_base64 is set equal to skills_base64, so both skill checks see the same bytes.
  c.schema = 1;
  c.data_root = data_root.native();
  // The digest of the raw app bytes, which verify_release compares with the catalog's appRelease
  // sha256.
  c.app_release_id = digest(*app);
  c.skill_set_id = std::move(*skill_set);
  c.envelope = *envelope;
  c.app_base64 = support::base64_encode(*app);
  c.skills_base64 = support::base64_encode(*skills);
  c.seed_skills_base64 = c.skills_base64;
  c.origin = "app-seed";
  c.receipt = json::Object{{"type", json::Value("installer")}};

  // legacy_provenance is still empty at this call. The proofs are gathered by add_baseline below
  // and validated at the end.
  auto release = verify_release(c, trust);
  if (!release) return fail(std::move(release.error()));

  // The seed is proven file by file below; its envelope must be exactly the
  // bytes that the proof covers, not merely an equal value.
  std::string canonical = json::write(*envelope);
  // This read uses seed_envelope_limit and is compared byte for byte with json::write of the
  // parsed value, so any other serialization of the same value fails.
  auto envelope_bytes = update::read(seed / "envelope.json", seed_envelope_limit);
  if (!envelope_bytes) return fail(std::move(envelope_bytes.error()));
  if (*envelope_bytes != canonical) return fail("Installer envelope must use canonical bytes");

  // Manifest paths are relative to the seed folder. The app and skills entries come from decoding
  // the base64 just stored, which gives back the bytes read above.
  json::Array manifest;
  manifest.push_back(raw_entry("envelope.json", *envelope_bytes));
  auto app_bytes = decode(c.app_base64);
  if (!app_bytes) return fail(std::move(app_bytes.error()));
  manifest.push_back(raw_entry("app.json", *app_bytes));
  auto skills_bytes = decode(c.skills_base64);
  if (!skills_bytes) return fail(std::move(skills_bytes.error()));
  manifest.push_back(raw_entry("skills.json", *skills_bytes));

  // Baselines are added in the order listed_baselines returns (primary first), so the proofs and
  // baselines in the result follow that order.
  auto listed = listed_baselines(release->catalog);
  if (!listed) return fail(std::move(listed.error()));
  for (const Listed& item : *listed) {
    if (auto st = add_baseline(seed, item, *envelope, manifest, out); !st)
      return fail(std::move(st.error()));
  }
  // Repair files are optional: without a catalog "repairFiles" reference, the seed needs none.
  if (const json::Value* repair = release->catalog.find("repairFiles")) {
    if (auto st = add_repair_files(seed, *repair, manifest); !st)
      return fail(std::move(st.error()));
  }

  // The full manifest (envelope, app, skills, each baseline with its skill files, and any repair
  // files) is checked against the seed folder in one call.
  if (auto st = verify_tree(seed, json::Value(std::move(manifest))); !st)
    return fail(std::move(st.error()));
  // The proofs that add_baseline collected are validated only now, after the tree check has
  // passed.
  if (auto proofs = validate_provenance(c.legacy_provenance, trust); !proofs)
    return fail(std::move(proofs.error()));
  return out;
}

Result<std::vector<LegacyProvenance>> merge_provenance(const std::vector<LegacyProvenance>& first,
                                                       const std::vector<LegacyProvenance>& second,
                                                       const std::vector<LegacyProvenance>& third,
                                                       const Trust& trust) {
  // Keyed by the digest of each proof's decoded baseline bytes. emplace keeps the first proof for
  // a key, so the order first, second, third decides which duplicate survives.
  std::map<std::string, LegacyProvenance, std::less<>> retained;
  for (const auto* list : {&first, &second, &third}) {
    // Each input list is validated on its own before any of its proofs is kept.
    if (auto proofs = validate_provenance(*list, trust); !proofs)
      return fail(std::move(proofs.error()));
    for (const LegacyProvenance& proof : *list) {
      auto bytes = decode(proof.baseline_base64);
      if (!bytes) return fail(std::move(bytes.error()));
      retained.emplace(digest(*bytes), proof);
    }
  }
  // gather_proofs builds the result from the map, and the merged list is validated once more as a
  // whole.
  std::vector<LegacyProvenance> merged = gather_proofs(retained);
  if (auto proofs = validate_provenance(merged, trust); !proofs)
    return fail(std::move(proofs.error()));
  return merged;
}

Result<std::vector<json::Value>> store_files(const json::Value& skills) {
  auto set = validate_skills(skills);
  if (!set) return fail(std::move(set.error()));
  std::vector<json::Value> entries;
  // Both arrays are dereferenced without a null check; this rests on validate_skills above having
  // accepted the document.
  for (const json::Value& skill : *member(skills, "skills").as_array()) {
    for (const json::Value& entry : *member(skill, "files").as_array()) {
      auto id = text(skill, "id");
      if (!id) return fail(std::move(id.error()));
      auto revision = text(skill, "revision");
      if (!revision) return fail(std::move(revision.error()));
      auto path = text(entry, "path");
      if (!path) return fail(std::move(path.error()));
      entries.push_back(
          placed(entry, fmt::format("skill-store/packages/{}/{}/{}", *id, *revision, *path)));
    }
  }
  // The set file is named by the id validate_skills returned and holds json::write of the
  // document, so its hash covers that serialization, not whatever bytes the document was parsed
  // from.
  entries.push_back(raw_entry(fmt::format("skill-store/sets/{}.json", *set), json::write(skills)));
  return entries;
}

// Compares the value forms that to_value produces, so two states are equal exactly when those
// values are.
bool same_state(const Committed& a, const Committed& b) { return to_value(a) == to_value(b); }

bool same_seed_state(const Committed& a, const Committed& b) {
  // Works on copies, so the callers' states keep their proofs.
  Committed x = a, y = b;
  x.legacy_provenance.clear();
  y.legacy_provenance.clear();
  return same_state(x, y);
}

bool same_recovery_seed(const Committed& a, const Committed& b) {
  const json::Value installer("installer");
  // Both states must be installer seeds, with origin "app-seed" and receipt type "installer";
  // otherwise the answer is false without comparing further.
  for (const Committed* c : {&a, &b}) {
    if (c->origin != "app-seed" || member(c->receipt, "type") != installer) return false;
  }
  Committed x = a, y = b;
  // Each receipt is cut down to its type alone, so any other receipt members are ignored.
  // same_seed_state then also leaves out the provenance.
  x.receipt = json::Object{{"type", installer}};
  y.receipt = json::Object{{"type", installer}};
  return same_seed_state(x, y);
}

}  // namespace update::recovery
