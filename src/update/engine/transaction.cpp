// The apply transaction: preparation verifies everything before the
// installation changes, the journal marks the point after which a failure is
// handed to recovery, and `committed.json` is the single write that decides
// whether the update happened.

#include <time.h>

#include <fmt/format.h>

#include "support/base64.hpp"
#include "support/unicode.hpp"
#include "update/context.hpp"
#include "update/engine/layout.hpp"
#include "update/files.hpp"
#include "update/receipt.hpp"
#include "update/skills.hpp"
#include "update/strict_json.hpp"
#include "update/tree.hpp"
#include "update/validate.hpp"

namespace update {

namespace fs = std::filesystem;

namespace {

// Returned from every cancel-probe check, the one in preparation and the three in commit, so a
// caller sees one message wherever the apply stopped.
constexpr const char* cancelled = "Update cancelled before commit";

// What preparation hands to the commit.
struct Prepared {
  // Written with phase "prepared" at the end of preparation and rewritten as "probing" during
  // commit; its target is the state that commit writes as committed.json.
  Journal journal;
  // The verified binding of the new state; commit takes the app, skills, skill set id and catalog
  // from it.
  Release target;
  // Set when the app release id changes or a staged resources tree exists; only then does commit
  // sync and rename trees.
  bool swaps_tree = false;
};

// Verifies the installed tree and the skills of a release, as the commit
// does once before and once after the health probe.
Status verify_installed(const Context& context, const Release& release) {
  if (auto st = verify_tree(context.install_root / "resources", member(release.app, "files")); !st)
    return st;
  return context.check_skills(context.data_root, release.skills);
}

// Checks run in order from cheapest to costliest. The only writes are the watermark in
// Context::floor and, last, the journal, so any earlier failure leaves the installation as it was.
Result<Prepared> prepare(const Context& context, std::string_view tx_id, std::string_view digest,
                         const Context::CancelProbe& preparing) {
  const fs::path& install = context.install_root;
  const fs::path next = layout::next(install);
  // A journal left behind means an earlier apply's outcome still belongs to recovery, and starting
  // another would overwrite it.
  if (present(layout::journal(install))) return fail("An update requires recovery");
  if (preparing && preparing()) return fail(cancelled);
  // What current() does, keeping the old state's verified release: a
  // release of thousands of files is verified once per apply, not twice.
  auto old = read_json<Committed>(layout::committed(install));
  if (!old) return fail(std::move(old.error()));
  auto old_release = context.binding(*old);
  if (!old_release) return fail(std::move(old_release.error()));
  // The namespace qualifier is needed because the tx_id parameter hides the validator of the same
  // name.
  if (!update::tx_id(tx_id)) return fail("Invalid transaction id");
  if (auto h = hex(digest); !h) return fail(std::move(h.error()));

  auto plan = read_json<json::Value>(next / "plan.json");
  if (!plan) return fail(std::move(plan.error()));
  const json::Value& schema = member(*plan, "schema");
  const json::String* plan_tx = member(*plan, "txId").as_string();
  const json::String* plan_digest = member(*plan, "digest").as_string();
  // The staged plan must have been made for exactly this call: schema must be the unsigned number
  // 1, and both txId and digest must be strings equal to the arguments.
  if (schema.as_unsigned() == nullptr || *schema.as_unsigned() != 1 || plan_tx == nullptr ||
      *plan_tx != tx_id || plan_digest == nullptr || *plan_digest != digest) {
    return fail("Transaction plan mismatch");
  }

  auto envelope = read_json<json::Value>(next / "envelope.json");
  if (!envelope) return fail(std::move(envelope.error()));
  auto app = read(next / "app.json", document_limit);
  if (!app) return fail(std::move(app.error()));
  auto skills = read(next / "skills.json", document_limit);
  if (!skills) return fail(std::move(skills.error()));
  // With no seed-skills.json staged, the seed skills are the skills document's own bytes.
  Result<std::string> seed_skills = *skills;
  if (present(next / "seed-skills.json"))
    seed_skills = read(next / "seed-skills.json", document_limit);
  if (!seed_skills) return fail(std::move(seed_skills.error()));

  const std::string data_root = context.data_root.string();
  if (!support::valid_utf8(data_root)) return fail("Non-Unicode data root");
  auto skills_value = strict_json(*skills, document_limit);
  if (!skills_value) return fail(std::move(skills_value.error()));
  auto set_id = validate_skills(*skills_value);
  if (!set_id) return fail(std::move(set_id.error()));

  auto target = context.target(data_root, *app, *skills, *seed_skills, *set_id, *envelope, tx_id);
  if (!target) return fail(std::move(target.error()));
  auto release = context.binding(*target);
  if (!release) return fail(std::move(release.error()));
  // Ties the caller's digest to the catalog that was actually bound, not only to the plan's copy
  // of it.
  if (release->catalog_digest != digest) return fail("Transaction catalog digest mismatch");

  const json::Value& files = member(release->app, "files");
  if (auto st = admit({install / "resources", next / "resources"}, files); !st)
    return fail(std::move(st.error()));
  if (auto st = context.check_pins(context.data_root, *release); !st)
    return fail(std::move(st.error()));

  // Legacy provenance passes from the old state to the new one unchanged.
  target->legacy_provenance = old->legacy_provenance;
  auto change_list = changes(*old_release, *release);
  if (!change_list) return fail(std::move(change_list.error()));
  // The change list is stored only when the receipt is an object; otherwise it is computed,
  // checked for errors and dropped.
  if (json::Object* receipt = target->receipt.as_object())
    (*receipt)["changes"] = std::move(*change_list);

  Prepared prepared;
  // For example, an unchanged app release id with no next/resources gives false and the installed
  // tree stays. A changed id gives true, and the staged tree must then verify against the new file
  // list.
  prepared.swaps_tree =
      old->app_release_id != target->app_release_id || present(next / "resources");
  if (prepared.swaps_tree) {
    if (auto st = verify_tree(next / "resources", files); !st) return fail(std::move(st.error()));
  }

  const json::Array* skill_list = member(release->skills, "skills").as_array();
  if (skill_list == nullptr) return fail("Missing skills");
  const fs::path store = layout::skill_store(context.data_root);
  for (const json::Value& skill : *skill_list) {
    auto id = text(skill, "id");
    if (!id) return fail(std::move(id.error()));
    auto revision = text(skill, "revision");
    if (!revision) return fail(std::move(revision.error()));
    const json::Value& skill_files = member(skill, "files");
    // A package already in the store at packages/id/revision is accepted as is. Otherwise the copy
    // staged for this transaction must verify, and its error is the one reported.
    if (verify_tree(store / "packages" / std::string(*id) / std::string(*revision), skill_files))
      continue;
    if (auto st =
            verify_tree(store / "staging" / std::string(tx_id) / std::string(*id), skill_files);
        !st) {
      return fail(std::move(st.error()));
    }
  }

  // Commit moves the current resources into tx/previous, so a leftover backup from another
  // transaction is refused rather than overwritten.
  if (present(layout::updates(install) / "tx" / "previous"))
    return fail("Unknown previous release backup");
  // A lower sequence is refused, and so is an equal sequence with a different digest. Otherwise
  // the target is recorded as the new watermark before the journal exists.
  if (auto st = Context::floor(install, *release); !st) return fail(std::move(st.error()));

  // The device:inode identities of both roots go into the journal alongside both states.
  auto install_identity = directory_identity(install);
  if (!install_identity) return fail(std::move(install_identity.error()));
  auto data_identity = directory_identity(context.data_root);
  if (!data_identity) return fail(std::move(data_identity.error()));
  prepared.journal = Journal{
      1,          std::string(tx_id),           std::move(*old),          std::move(*target),
      "prepared", std::move(*install_identity), std::move(*data_identity)};
  prepared.target = std::move(*release);
  // From this write on, a failure in commit is handed to recover() by apply.
  if (auto st = write_state(layout::journal(install), prepared.journal); !st)
    return fail(std::move(st.error()));
  return prepared;
}

Status commit(const Context& context, Prepared& prepared, const Context::CancelProbe& committing,
              const Context::HealthProbe& health) {
  const fs::path& install = context.install_root;
  const fs::path updates = layout::updates(install);
  const Release& release = prepared.target;
  const std::string& tx = prepared.journal.tx_id;
  // Checked before publishing skills, the first change commit makes.
  if (committing && committing()) return fail(cancelled);
  if (auto st = context.publish_skills(context.data_root, release.skills, tx, std::nullopt); !st)
    return st;

  if (prepared.swaps_tree) {
    const fs::path staged = layout::next(install) / "resources";
    // The staged tree's files must be on disk before a rename makes them the
    // installation: after a power loss the journal would otherwise name a
    // tree of empty files.
    if (auto st = sync_tree(staged); !st) return st;
    // The current tree moves to tx/previous before the staged tree takes its place. Between the
    // two renames no resources directory exists at the installation root.
    if (auto st = update::create_directories(updates / "tx" / "previous"); !st) return st;
    if (auto st = replace(install / "resources", updates / "tx" / "previous" / "resources"); !st)
      return st;
    if (auto st = replace(staged, install / "resources"); !st) return st;
  }

  // Phase "probing" is recorded only after any swap, and before the distribution write and the
  // probe.
  prepared.journal.phase = "probing";
  if (auto st = write_state(layout::journal(install), prepared.journal); !st) return st;
  if (auto st = write_distribution(install, release.app); !st) return st;
  if (auto st = verify_installed(context, release); !st) return st;

  const fs::path work = updates / "health" / tx;
  // A link at the per-transaction health directory is refused before the directory is made and
  // written into.
  if (auto st = no_links(work); !st) return st;
  if (auto st = update::create_directories(work); !st) return st;
  json::Object expected;
  expected.emplace("allowInsecure", context.trust.allow_insecure);
  expected.emplace("app", release.app);
  // The app release id given to the probe is the catalog's appRelease sha256.
  expected.emplace("appReleaseId", member(member(release.catalog, "appRelease"), "sha256"));
  expected.emplace("baseUrl", context.trust.base_url);
  expected.emplace("skillSetId", release.skill_set_id);
  expected.emplace("skillStore", layout::skill_store(context.data_root).string());
  json::Value expectation(std::move(expected));
  if (auto st = write_state(work / "expected.json", expectation); !st) return st;
  if (committing && committing()) return fail(cancelled);
  // With no probe supplied, commit goes straight to the second verification.
  if (health) {
    if (auto st = health(install, work, expectation); !st) return st;
  }
  // Verified again because the probe ran against the installed tree.
  if (auto st = verify_installed(context, release); !st) return st;
  if (committing && committing()) return fail(cancelled);

  // This write decides that the update happened. After it, a failed cleanup is reported but does
  // not change the outcome.
  if (auto st = write_state(layout::committed(install), prepared.journal.target); !st) return st;
  if (auto st = context.project(context.data_root, prepared.journal.target); !st) return st;
  json::Object outcome;
  // cleanup removes the journal only after every owned path is gone. When it fails, the journal
  // can remain, and the outcome records cleanupPending with the error while ok stays true.
  if (auto cleaned = context.cleanup(tx); cleaned) {
    outcome.emplace("ok", true);
  } else {
    outcome.emplace("cleanupPending", true);
    outcome.emplace("error", fmt::format("Очистка обновления отложена: {}", cleaned.error()));
    outcome.emplace("ok", true);
  }
  outcome.emplace("txId", tx);
  // A failure to write the outcome becomes commit's result.
  return write_state(layout::last_attempt(install), json::Value(std::move(outcome)));
}

}  // namespace

Status Context::apply(std::string_view tx_id, std::string_view digest, const CancelProbe& preparing,
                      const CancelProbe& committing, const HealthProbe& health) const {
  // A failure in preparation is returned without recovery or a failure note.
  auto prepared = prepare(*this, tx_id, digest, preparing);
  if (!prepared) return fail(std::move(prepared.error()));
  auto committed = commit(*this, *prepared, committing, health);
  if (committed) return {};
  // Recovery runs before the note is written. If recovery fails, its error is returned and no note
  // is written.
  if (auto st = recover(); !st) return st;
  if (auto st = note_failure(committed.error()); !st) return st;
  return committed;
}

}  // namespace update
