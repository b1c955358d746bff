// The skill store under <data root>/skill-store: immutable packages keyed by
// id and content revision, immutable set files keyed by skill-set id, the
// projection active.json, and the check that an update does not strand a
// saved dialog whose work is still running.
//
// Every file-system step goes through the engine's file primitives, so the
// store is reached only through link-free walks and the engine's seam.

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/context.hpp"
#include "update/files.hpp"
#include "update/skills.hpp"
#include "update/tree.hpp"
#include "update/validate.hpp"

namespace update {

namespace fs = std::filesystem;

namespace {

fs::path store_of(const fs::path& data_root) { return data_root / "skill-store"; }

// Copies one seed skill from the installation's seed directory into its
// staging folder, both held (the seed's folder from its first file on). Each
// file is proven against the document while it is copied and again as it
// landed, so the staging folder's own verification needs only its inventory.
Status copy_seed_skill(const fs::path& source_dir, const fs::path& staging,
                       const json::Value& files) {
  if (update::present(staging)) return fail("Seed staging already exists");
  if (auto st = update::create_directories(staging); !st) return st;
  const json::Array* entries = files.as_array();
  if (entries == nullptr) return fail("Skill files missing");
  auto target = update::hold(staging);
  if (!target) return fail(std::move(target.error()));
  update::TreeCopy copy(source_dir, *target);
  for (const json::Value& entry : *entries) {
    auto listed = text(entry, "path");
    if (!listed) return fail(std::move(listed.error()));
    if (auto st = copy.copy(*listed, entry); !st) return st;
  }
  return update::verify_inventory(*target, files);
}

// A skill whose staged copy is complete and proven, waiting for the rename
// that publishes it (after the rename that quarantines its damaged package,
// when there is one).
struct Staged {
  fs::path package;
  fs::path staging;
  std::optional<fs::path> quarantine;
  const json::Value* files;
};

// Everything a skill needs before its package can be published, in the order
// a single skill's publication checks it: nothing when the package is
// already there intact (its files are the ones the document names, whatever
// their age), otherwise its staging folder, filled from the seed when there
// is one, and proven; the quarantine for a damaged package; the package's
// parent folder.
Status stage_skill(const fs::path& store, const json::Value& skill, std::string_view tx_id,
                   const std::optional<fs::path>& seed_dir, std::vector<Staged>& staged) {
  auto id = text(skill, "id");
  if (!id) return fail(std::move(id.error()));
  auto revision = text(skill, "revision");
  if (!revision) return fail(std::move(revision.error()));
  const json::Value& files = member(skill, "files");

  const fs::path package = store / "packages" / *id / *revision;
  // A package that is not there cannot verify; asking first spares checking
  // its manifest for a verification whose failure is discarded.
  const bool package_there = update::present(package);
  if (package_there && update::verify_tree(package, files)) return {};

  const fs::path staging = store / "staging" / tx_id / *id;
  if (auto st = update::no_links(package); !st) return st;
  if (auto st = update::no_links(staging); !st) return st;
  if (seed_dir) {
    if (auto st = copy_seed_skill(*seed_dir / *id, staging, files); !st) return st;
  } else if (auto st = update::verify_tree(staging, files); !st) {
    // Without a seed directory this is where a missing or incomplete
    // staging area left by the backend is refused.
    return st;
  }

  Staged next{package, staging, std::nullopt, &files};
  if (package_there) {
    // A damaged package is kept for inspection, never repaired in place:
    // the rename moves it (links and all) without reading through it.
    if (auto st = update::no_links(package); !st) return st;
    const fs::path quarantine = store / "quarantine" / tx_id / *id;
    auto quarantine_parent = update::parent_of(quarantine);
    if (!quarantine_parent) return fail("No quarantine parent");
    if (auto st = update::create_directories(*quarantine_parent); !st) return st;
    if (update::present(quarantine)) return fail("Skill quarantine exists");
    next.quarantine = quarantine;
  }
  auto package_parent = update::parent_of(package);
  if (!package_parent) return fail("No package parent");
  if (auto st = update::create_directories(*package_parent); !st) return st;
  staged.push_back(std::move(next));
  return {};
}

// The renames that make staged skills their packages. Each package is
// independent of the others (a package that is there intact is never
// touched again), so the renames follow each other and their directories are
// synced once; damaged packages are moved to quarantine first, in a batch of
// their own, as their names are what the publishing renames take.
Status publish_staged(const std::vector<Staged>& staged) {
  update::RenameBatch quarantines;
  for (const Staged& skill : staged) {
    if (!skill.quarantine) continue;
    if (auto st = quarantines.rename(skill.package, *skill.quarantine); !st) return st;
  }
  if (auto st = quarantines.sync(); !st) return st;
  update::RenameBatch packages;
  for (const Staged& skill : staged) {
    if (auto st = packages.rename(skill.staging, skill.package); !st) return st;
  }
  if (auto st = packages.sync(); !st) return st;
  for (const Staged& skill : staged) {
    if (auto st = update::verify_tree(skill.package, *skill.files); !st) return st;
  }
  return {};
}

// The set file is written once; afterwards it is only compared, by set id,
// so an existing file is never rewritten even when its bytes differ in form.
Status record_set(const fs::path& store, const json::Value& skills, std::string_view set_id) {
  const fs::path set_file = store / "sets" / fmt::format("{}.json", set_id);
  if (!update::present(set_file)) return update::write_state(set_file, skills);
  auto existing = read_json<json::Value>(set_file);
  if (!existing) return fail(std::move(existing.error()));
  auto existing_id = validate_skills(*existing);
  if (!existing_id) return fail(std::move(existing_id.error()));
  if (*existing_id != set_id) return fail("Corrupt immutable set");
  return {};
}

}  // namespace

Status Context::publish_skills(const fs::path& data_root, const json::Value& skills,
                               std::string_view tx_id,
                               const std::optional<fs::path>& seed_dir) const {
  auto set_id = validate_skills(skills);
  if (!set_id) return fail(std::move(set_id.error()));
  // The transaction id names folders under the store; anything but an id or
  // the seed's own name could climb out of it.
  if (tx_id != "seed" && !update::tx_id(tx_id)) return fail("Invalid transaction id");
  const json::Array* list = member(skills, "skills").as_array();
  if (list == nullptr) return fail("Skills missing");
  const fs::path store = store_of(data_root);
  std::vector<Staged> staged;
  // A skill that cannot be staged ends the publication, but the skills
  // before it in the document are still published: each package stands on
  // its own, and which state becomes current is the transaction's recovery
  // to decide, not this call's. Their failure comes first in the
  // document's order, so it is the one returned.
  Status staging_failure;
  for (const json::Value& skill : *list) {
    staging_failure = stage_skill(store, skill, tx_id, seed_dir, staged);
    if (!staging_failure) break;
  }
  if (!staged.empty()) {
    // The renames are what publish the packages; their files must already be
    // on stable storage, or a power loss could leave a package of empty files
    // under a name that claims the revision. Every staged package is complete
    // here, so one barrier covers them all.
    if (auto st = update::sync_tree(store / "staging" / tx_id); !st) return st;
    if (auto st = publish_staged(staged); !st) return st;
  }
  if (!staging_failure) return staging_failure;
  return record_set(store, skills, *set_id);
}

Status Context::check_skills(const fs::path& data_root, const json::Value& skills) const {
  auto set_id = validate_skills(skills);
  if (!set_id) return fail(std::move(set_id.error()));
  const json::Array* list = member(skills, "skills").as_array();
  if (list == nullptr) return fail("Missing skills");
  const fs::path store = store_of(data_root);
  for (const json::Value& skill : *list) {
    auto id = text(skill, "id");
    if (!id) return fail(std::move(id.error()));
    auto revision = text(skill, "revision");
    if (!revision) return fail(std::move(revision.error()));
    if (auto st = update::verify_tree(store / "packages" / *id / *revision, member(skill, "files"));
        !st) {
      return st;
    }
  }
  return {};
}

Status Context::project(const fs::path& data_root, const Committed& committed) const {
  json::Value tx_id;
  if (const json::Value* found = committed.receipt.find("txId"); found != nullptr) tx_id = *found;
  json::Object projection;
  projection["appReleaseId"] = json::Value(committed.app_release_id);
  projection["schema"] = json::Value(1);
  projection["skillSetId"] = json::Value(committed.skill_set_id);
  projection["txId"] = std::move(tx_id);
  return update::write_state(store_of(data_root) / "active.json",
                             json::Value(std::move(projection)));
}

Status Context::check_pins(const fs::path& data_root, const Release& target) const {
  const fs::path index_file = data_root / "conversations.json";
  if (!update::present(index_file)) return {};
  auto index = read_json<json::Value>(index_file);
  if (!index) return fail(std::move(index.error()));

  const json::Value& version = member(*index, "version");
  if (version != json::Value(1) && version != json::Value(2))
    return fail("Unsupported conversation format");
  const json::Array* dialogs = member(*index, "conversations").as_array();
  if (dialogs == nullptr) return fail("Invalid conversations index");

  for (const json::Value& dialog : *dialogs) {
    const json::Value* pin = dialog.find("skillSetId");
    const json::Value* origin = dialog.find("pinOrigin");
    bool pinned = pin != nullptr || (origin != nullptr && *origin != json::Value("none"));
    if (!pinned) continue;
    const json::Value* build = dialog.find("build");
    bool building =
        build != nullptr && build->is_object() && member(*build, "finished") != json::Value(true);
    const json::Value* handoff = dialog.find("stageHandoff");
    bool handing_off = handoff != nullptr && handoff->is_object();
    if (!building && !handing_off) continue;

    const json::String* pin_text = pin != nullptr ? pin->as_string() : nullptr;
    if (pin_text == nullptr) return fail("Missing saved skill pin");
    if (auto h = hex(*pin_text); !h) return fail(std::move(h.error()));
    const json::Array* compatible = member(target.catalog, "compatibleSkillSets").as_array();
    if (compatible == nullptr) return fail("Missing compatibility");
    bool listed = false;
    for (const json::Value& set : *compatible) {
      if (set == json::Value(*pin_text)) {
        listed = true;
        break;
      }
    }
    if (!listed) return fail(fmt::format("Saved dialog uses incompatible skill set {}", *pin_text));
  }
  return {};
}

}  // namespace update
