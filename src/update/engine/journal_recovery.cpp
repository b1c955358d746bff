// Finishing or undoing a transaction cut short after its journal was written:
// forward when committed.json already names its target, back to the old
// release when it still names the old one. A failed commit in apply comes
// here at once; a crash comes here on the next initialize.

#include <fmt/format.h>

#include "support/diagnostic.hpp"
#include "update/context.hpp"
#include "update/engine/layout.hpp"
#include "update/files.hpp"
#include "update/strict_json.hpp"
#include "update/tree.hpp"
#include "update/validate.hpp"

namespace update {

namespace fs = std::filesystem;

namespace {

// Restores the old release's resources. If tx/previous still exists, it is first verified against
// the old file list. The current resources are then moved under failed/<tx_id>, and previous is
// moved into place. Either way, the resulting tree, skills, distribution file and skill-store
// projection must all match the old release.
Status roll_back(const Context& context, const Journal& journal, const Release& old_release) {
  const fs::path& install = context.install_root;
  const fs::path previous = layout::updates(install) / "tx" / "previous" / "resources";
  const fs::path resources = install / "resources";
  const json::Value& files = member(old_release.app, "files");
  // When previous is absent, nothing is moved, and resources must already match the old file list
  // below.
  if (present(previous)) {
    if (auto st = verify_tree(previous, files); !st) return st;
    if (present(resources)) {
      if (auto st = no_links(resources); !st) return st;
      const fs::path failed = layout::updates(install) / "failed" / journal.tx_id / "resources";
      auto failed_parent = parent_of(failed);
      if (!failed_parent) return fail("No failure parent");
      if (auto st = update::create_directories(*failed_parent); !st) return st;
      // A failed folder left by an earlier attempt at the same transaction is never overwritten.
      if (present(failed)) return fail("Ambiguous rollback resources");
      if (auto st = replace(resources, failed); !st) return st;
    }
    if (auto st = replace(previous, resources); !st) return st;
  }
  if (auto st = verify_tree(resources, files); !st) return st;
  if (auto st = context.check_skills(context.data_root, old_release.skills); !st) return st;
  if (auto st = write_distribution(install, old_release.app); !st) return st;
  return context.project(context.data_root, journal.old);
}

}  // namespace

Status Context::recover() const {
  const fs::path journal_path = layout::journal(install_root);
  if (!present(journal_path)) return {};
  auto bytes = read(journal_path, state_limit);
  if (!bytes) return fail(std::move(bytes.error()));
  auto value = strict_json(*bytes, state_limit);
  if (!value) return fail(std::move(value.error()));
  auto journal = from_value<Journal>(*value);
  if (!journal) return fail(std::move(journal.error()));
  // Any other schema, malformed id or other phase is refused before anything on disk changes.
  if (journal->schema != 1 || !update::tx_id(journal->tx_id) ||
      (journal->phase != "prepared" && journal->phase != "probing")) {
    return fail("Unknown update journal");
  }
  auto install_identity = directory_identity(install_root);
  if (!install_identity) return fail(std::move(install_identity.error()));
  auto data_identity = directory_identity(data_root);
  if (!data_identity) return fail(std::move(data_identity.error()));
  // The directory identities recorded in the journal must still match, so a moved or replaced
  // profile is neither rolled forward nor rolled back.
  if (*install_identity != journal->install_identity || *data_identity != journal->data_identity) {
    return fail("Pending update directory identity changed; restore the original profile");
  }
  // Both journal states must still bind to this installation before either one is acted on.
  auto old_release = binding(journal->old);
  if (!old_release) return fail(std::move(old_release.error()));
  auto target_release = binding(journal->target);
  if (!target_release) return fail(std::move(target_release.error()));
  auto committed = current();
  if (!committed) return fail(std::move(committed.error()));

  const json::Value now = to_value(*committed);
  bool forward;
  // The direction comes from comparing whole JSON values. If committed.json equals the target, the
  // commit landed and only verification and re-projection remain. If it equals old, the commit
  // never landed.
  if (now == to_value(journal->target)) {
    forward = true;
    if (auto st = verify_tree(install_root / "resources", member(target_release->app, "files"));
        !st)
      return st;
    if (auto st = check_skills(data_root, target_release->skills); !st) return st;
    if (auto st = project(data_root, journal->target); !st) return st;
  } else if (now == to_value(journal->old)) {
    forward = false;
    if (auto st = roll_back(*this, *journal, *old_release); !st) return st;
  } else {
    return fail("Ambiguous commit/journal; repair required");
  }

  json::Object outcome;
  // A failed cleanup is not returned as an error. It is logged and recorded as cleanupPending in
  // last-attempt.json, with ok true only for a roll-forward.
  if (auto cleaned = cleanup(journal->tx_id); !cleaned) {
    std::string postponed = fmt::format("Очистка обновления отложена: {}", cleaned.error());
    support::diagnostic("#3054: " + postponed);
    outcome.emplace("cleanupPending", true);
    outcome.emplace("error", std::move(postponed));
    outcome.emplace("ok", forward);
  } else if (forward) {
    outcome.emplace("ok", true);
    outcome.emplace("recovered", true);
  } else {
    return {};
  }
  outcome.emplace("txId", journal->tx_id);
  return write_state(layout::last_attempt(install_root), json::Value(std::move(outcome)));
}

}  // namespace update
