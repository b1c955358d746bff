// What the engine does with an installer's leftovers before anything else:
// finish the installer's work when its target is already the committed
// state, cancel an intent whose installer never began copying, and refuse
// everything else with a message that asks for the installer again. It never
// rolls an installer's work back and never writes an intent of its own:
// only the installer knows how to undo what it did.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "support/os_error.hpp"
#include "update/context.hpp"
#include "update/files.hpp"
#include "update/pin_parents.hpp"
#include "update/recovery/bound.hpp"
#include "update/recovery/intent.hpp"
#include "update/recovery/seed.hpp"
#include "update/recovery/walk.hpp"
#include "update/seam.hpp"
#include "update/strict_json.hpp"
#include "update/tree.hpp"
#include "update/validate.hpp"

namespace update {

namespace fs = std::filesystem;
using recovery::BoundDirectory;
using recovery::RecoveryIntent;

namespace {

// The installer's journal lives at one path under ".updates" in the install root for both schemas;
// installer_recover reads its "schema" member to pick which reader handles it.
fs::path intent_path(const fs::path& install_root) {
  return install_root / ".updates" / "installer.json";
}
fs::path committed_path(const fs::path& install_root) {
  return install_root / ".updates" / "committed.json";
}

// A missing committed record is not an error: it yields an empty optional, which authority_of
// reads as "nothing committed yet". Only a record that is present but unreadable fails.
Result<std::optional<Committed>> committed_state(const fs::path& install_root) {
  const fs::path path = committed_path(install_root);
  if (!present(path)) return std::optional<Committed>{};
  auto committed = read_json<Committed>(path);
  if (!committed) return fail(std::move(committed.error()));
  return std::optional<Committed>(std::move(*committed));
}

// What update::Context::project writes for the same committed record, as
// bytes, so that an existing projection can be compared with it.
std::string projection_bytes(const Committed& target) {
  // Rollforward compares these bytes byte for byte with an existing skill-store/active.json and
  // also writes them there, so a stored projection that differs in any member, or in the txId
  // taken from the receipt, is refused rather than overwritten.
  return json::write(json::Value(json::Object{{"appReleaseId", json::Value(target.app_release_id)},
                                              {"schema", json::Value(1)},
                                              {"skillSetId", json::Value(target.skill_set_id)},
                                              {"txId", member(target.receipt, "txId")}}));
}

// Stops at the first binding whose check fails and returns that status, so the bindings after it
// are not checked. Every pointer must be non-null.
Status check_all(std::initializer_list<const BoundDirectory*> bindings) {
  for (const BoundDirectory* b : bindings) {
    if (auto st = b->check(); !st) return st;
  }
  return {};
}

// The intent file is removed last. If the release binding, bootstrap digest, resources tree,
// skills check, distribution write or projection fails, the intent stays, and the next run repeats
// the same steps from the start.
Status finish_first_schema(const Context& context, const Committed& committed) {
  auto release = context.binding(committed);
  if (!release) return fail(std::move(release.error()));
  if (auto st = context.installer_bootstrap(); !st) return st;
  if (auto st = verify_tree(context.install_root / "resources", member(release->app, "files")); !st)
    return st;
  if (auto st = context.check_skills(context.data_root, release->skills); !st) return st;
  if (auto st = write_distribution(context.install_root, release->app); !st) return st;
  if (auto st = context.project(context.data_root, committed); !st) return st;
  return remove_file(intent_path(context.install_root));
}

enum class Authority { target, old, neither };

// Worked cases: a committed record equal to the target gives target. If previous holds a
// Committed, a committed record equal to it gives old, and anything else gives neither, including
// no record at all. For any other previous, no committed record gives old and any non-target
// record gives neither.
Authority authority_of(const RecoveryIntent& intent, const std::optional<Committed>& committed) {
  if (committed && recovery::same_state(*committed, intent.target)) return Authority::target;
  const Committed* previous = std::get_if<Committed>(&intent.previous.content);
  if (previous != nullptr) {
    return committed && recovery::same_state(*previous, *committed) ? Authority::old
                                                                    : Authority::neither;
  }
  return committed ? Authority::neither : Authority::old;
}

// All three directories are bound before the committed state is read, so a changed identity
// refuses even when the target is already committed. Only target authority goes on; old and
// neither are refused with their own messages, and nothing is rolled back.
Status recover_second_schema(const Context& context) {
  auto intent = context.recovery_load();
  if (!intent) return fail(std::move(intent.error()));
  auto install = BoundDirectory::bind(context.install_root, intent->install_identity);
  if (!install) return fail(std::move(install.error()));
  // The work directory's path is derived from the recorded work id, so an id that yields no path
  // fails before any binding of it.
  auto work_path = Context::recovery_work(context.install_root, intent->work_id);
  if (!work_path) return fail(std::move(work_path.error()));
  auto work = BoundDirectory::bind(*work_path, intent->work_identity);
  if (!work) return fail(std::move(work.error()));
  auto data = BoundDirectory::bind(context.data_root, intent->data_identity);
  if (!data) return fail(std::move(data.error()));
  auto committed = committed_state(context.install_root);
  if (!committed) return fail(std::move(committed.error()));
  switch (authority_of(*intent, *committed)) {
    case Authority::neither: return fail("Committed authority is neither old nor installer target");
    case Authority::old: return fail("Target is not committed");
    case Authority::target: break;
  }
  return context.installer_recovery_rollforward(*intent, *install, *work, *data);
}

// The steps of an atomic state write inside an opened parent directory,
// over the record's own member order (a JSON value would be written in key
// order instead).
Status save_in(int dir, const std::string& name, const std::string& bytes) {
  // Creates a uniquely named temporary next to `name`, writes and syncs it, then renames it over
  // `name` and syncs the directory. Readers therefore see either the old file or the complete new
  // one. O_EXCL never reuses an existing temporary, and O_NOFOLLOW refuses a link there.
  if (bytes.size() > state_limit) return fail("State size limit");
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return fail(support::last_os_error());
  if (now.tv_sec < 0) return fail("second time provided was later than self");
  // The 128-bit product keeps seconds times 10^9 from overflowing; for example, tv_sec 2 with
  // tv_nsec 5 gives 2000000005 nanoseconds for the temporary's name.
  uint128 nanos =
      static_cast<uint128>(now.tv_sec) * 1000000000u + static_cast<uint128>(now.tv_nsec);
  const std::string tmp =
      temporary_name(fs::path(name), static_cast<std::uint32_t>(::getpid()), nanos, "tmp").native();
  Handle file(seam::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  if (!file) return fail(support::last_os_error());
  std::string_view rest = bytes;
  // write may accept only part of the buffer or be interrupted. The loop drops the written prefix
  // and retries after EINTR until every byte is written.
  while (!rest.empty()) {
    ssize_t n = seam::write(file.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(support::last_os_error());
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The file's data is synced before the rename, so the name never points at bytes that are not
  // yet durable. The directory sync after the rename makes the rename itself durable.
  if (seam::fsync(file.get()) != 0) return fail(support::last_os_error());
  if (::close(file.release()) != 0) return fail(support::last_os_error());
  if (seam::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
    return fail(support::last_os_error());
  if (seam::fsync(dir) != 0) return fail(support::last_os_error());
  return {};
}

// Path-based variant: it pins the parent chain, refuses links along the path, creates missing
// parent directories, and then walks down to the parent to get a directory handle and a final name
// for save_in.
Status save_bytes(const fs::path& path, const std::string& bytes) {
  if (!parent_of(path)) return fail("No metadata parent");
  auto pinned = recovery::pin_parents(path);
  if (!pinned) return fail(std::move(pinned.error()));
  if (auto st = no_links(path); !st) return st;
  if (auto st = update::create_directories(*parent_of(path)); !st) return st;
  auto place = recovery::walk::to_parent(path);
  if (!place) return fail(std::move(place.error()));
  // An empty or ".." final component names a directory, not a file, so it is refused with EISDIR
  // before any temporary is created.
  if (place->name.empty() || place->name == "..") return fail(support::os_error(EISDIR));
  return save_in(place->dir.get(), place->name, bytes);
}

}  // namespace

// An absent intent means there is nothing to recover. The schema is read from a generic JSON value
// first, so an unknown schema is refused before either typed reader runs. Schema 1 finishes when
// the committed record matches the target, cancels when the phase is still "prepared", and
// otherwise refuses.
Status Context::installer_recover() const {
  const fs::path intent_file = intent_path(install_root);
  if (!present(intent_file)) return {};
  std::uint64_t schema = 1;
  if (present(intent_file)) {
    auto value = read_json<json::Value>(intent_file);
    if (!value) return fail(std::move(value.error()));
    const std::uint64_t* n = member(*value, "schema").as_unsigned();
    if (n == nullptr || (*n != 1 && *n != 2))
      return fail("Unknown installer intent; repair required");
    schema = *n;
  }
  if (schema == 2) return recover_second_schema(*this);

  auto intent = installer_intent();
  if (!intent) return fail(std::move(intent.error()));
  auto committed = committed_state(install_root);
  if (!committed) return fail(std::move(committed.error()));
  // Both sides are compared as JSON values, so the match is member by member and not on object
  // identity or file bytes.
  if (*committed && to_value(**committed) == to_value(intent->target))
    return finish_first_schema(*this, **committed);
  if (intent->phase == "prepared") return installer_cancel();
  return fail("Installer repair required: run the same signed installer again");
}

// The intent is returned only after every check passes. The bytes are capped at state_limit and
// parsed as strict JSON; the schema must be 1 and the phase "prepared" or "copying"; the install
// and data roots must still have their recorded identities; and the target must resolve to a
// release.
Result<installer::Intent> Context::installer_intent() const {
  auto bytes = read(intent_path(install_root), state_limit);
  if (!bytes) return fail(std::move(bytes.error()));
  auto value = strict_json(*bytes, state_limit);
  if (!value) return fail(std::move(value.error()));
  auto intent = from_value<installer::Intent>(*value);
  if (!intent) return fail(std::move(intent.error()));
  if (intent->schema != 1 || (intent->phase != "prepared" && intent->phase != "copying")) {
    return fail("Unknown installer intent; repair required");
  }
  for (const auto& [path, recorded] : {std::pair{&install_root, &intent->install_identity},
                                       std::pair{&data_root, &intent->data_identity}}) {
    auto identity = directory_identity(*path);
    if (!identity) return fail(std::move(identity.error()));
    if (*identity != *recorded)
      return fail("Installer directory identity changed; repair required");
  }
  if (auto release = binding(intent->target); !release) return fail(std::move(release.error()));
  return std::move(*intent);
}

// An absent intent counts as success, so a repeated cancel is harmless. Once the phase has moved
// past "prepared", files may already have been copied, so the intent is kept and repair is
// requested.
Status Context::installer_cancel() const {
  if (!present(intent_path(install_root))) return {};
  auto intent = installer_intent();
  if (!intent) return fail(std::move(intent.error()));
  if (intent->phase != "prepared")
    return fail("Installer copying has started; repair with the same installer");
  return remove_file(intent_path(install_root));
}

// Reads at most bootstrap_limit bytes and compares their digest with bootstrap_hash. A larger or
// different file fails.
Status Context::installer_bootstrap() const {
  auto bytes = read(install_root / "qor-agent.exe", bootstrap_limit);
  if (!bytes) return fail(std::move(bytes.error()));
  if (digest(*bytes) != bootstrap_hash)
    return fail("Installed bootstrap bytes mismatch; repair required");
  return {};
}

// Proves that the install root already holds the target: the bootstrap digest, the resources tree
// against the release's file list, distribution.json against the release's base64-decoded
// distribution, and the update-seed against the intent's target. The release is returned so its
// skills can be checked next.
Result<Release> Context::recovery_target_bytes(const RecoveryIntent& intent) const {
  auto release = binding(intent.target);
  if (!release) return fail(std::move(release.error()));
  auto bootstrap = read(install_root / "qor-agent.exe", bootstrap_limit);
  if (!bootstrap) return fail(std::move(bootstrap.error()));
  if (digest(*bootstrap) != bootstrap_hash) return fail("Installed target bootstrap mismatch");
  if (auto st = verify_tree(install_root / "resources", member(release->app, "files")); !st) {
    return fail(std::move(st.error()));
  }
  auto encoded = text(member(release->app, "distribution"), "bytesBase64");
  if (!encoded) return fail(std::move(encoded.error()));
  auto distribution = decode(*encoded);
  if (!distribution) return fail(std::move(distribution.error()));
  if (auto st = verify_file(install_root / "distribution.json",
                            recovery::raw_entry("distribution.json", *distribution));
      !st) {
    return fail(std::move(st.error()));
  }
  auto seed = recovery::seed_inputs(install_root / "update-seed", data_root, trust);
  if (!seed) return fail(std::move(seed.error()));
  if (!recovery::same_recovery_seed(seed->target, intent.target))
    return fail("Installed target update-seed mismatch");
  return release;
}

Status Context::installer_recovery_rollforward(RecoveryIntent& intent,
                                               const BoundDirectory& install,
                                               const BoundDirectory& work,
                                               const BoundDirectory& data) const {
  auto release = recovery_target_bytes(intent);
  if (!release) return fail(std::move(release.error()));
  if (auto st = check_skills(data_root, release->skills); !st) return st;
  auto identity = directory_identity(data_root);
  if (!identity) return fail(std::move(identity.error()));
  // This compares the data root's identity by path, alongside the bound handle's own checks during
  // the publication loop below.
  if (*identity != intent.data_identity) return fail("Committed data directory identity changed");
  const std::string projection = projection_bytes(intent.target);

  // Each publication is checked only after the bound data directory checks again, so a data root
  // swapped partway through is refused before its next publication is compared.
  for (const auto& publication : intent.publications) {
    if (auto st = data.check(); !st) return st;
    auto relative = safe_path(publication.path);
    if (!relative) return fail(std::move(relative.error()));
    const fs::path full = data_root / *relative;
    if (publication.path != "skill-store") {
      if (auto st = recovery::check_publication(full, publication); !st) return st;
      continue;
    }
    // The projection is the one file of the store root that recovery itself
    // writes, so a present one must already be the target's.
    recovery::Publication owned = publication;
    auto active = data.read_optional("skill-store/active.json", state_limit);
    if (!active) return fail(std::move(active.error()));
    if (*active) {
      if (**active != projection)
        return fail("Committed projection conflicts with owned store publication");
      json::Array* files = owned.files.as_array();
      if (files == nullptr) return fail("Invalid owned store manifest");
      // The recorded store manifest lacks the projection. When active.json already exists and
      // matches, its entry is appended, so check_publication expects N+1 files where N were
      // recorded.
      files->push_back(recovery::raw_entry("active.json", projection));
    }
    if (auto st = recovery::check_publication(full, owned); !st) return st;
  }

  // An existing receipt must equal the recorded one. A missing receipt is written in create-new
  // mode, so a file that appears in the meantime is never replaced.
  if (intent.profile.receipt) {
    const fs::path receipt_file = data_root / "legacy-skill-migration.json";
    if (present(receipt_file)) {
      auto existing = read_json<json::Value>(receipt_file);
      if (!existing) return fail(std::move(existing.error()));
      if (*existing != *intent.profile.receipt) return fail("Committed migration receipt conflict");
    } else if (auto st = data.write("legacy-skill-migration.json",
                                    json::write(*intent.profile.receipt), false);
               !st) {
      return st;
    }
  }

  // The parent identity of the fourth metadata snapshot is preferred. When it has none, the
  // identity recorded for the "skill-store" publication is used.
  std::optional<std::string> store_identity = intent.metadata[3].parent_identity;
  if (!store_identity) {
    for (const auto& publication : intent.publications) {
      if (publication.path == "skill-store") {
        store_identity = publication.identity;
        break;
      }
    }
  }
  if (!store_identity) return fail("Committed skill-store identity is missing");
  if (auto st = data.check(); !st) return st;
  auto store = BoundDirectory::bind(data_root / "skill-store", *store_identity);
  if (!store) return fail(std::move(store.error()));
  // The projection is written as an atomic replacement through the freshly bound store handle,
  // which checks the store again once the bytes are in place.
  if (auto st = store->write("active.json", projection, true); !st) return st;
  // All four bindings are checked before the phase turns to "committed" and again after the
  // journal is saved, so the journal never records completion when a directory was swapped in
  // between. The second check guards the removal that follows.
  if (auto st = check_all({&data, &*store, &install, &work}); !st) return st;
  // The intent is taken by reference, so the caller's copy also ends in the "committed" phase.
  intent.phase = "committed";
  if (auto st = recovery_save(install, intent); !st) return st;
  if (auto st = check_all({&data, &*store, &install, &work}); !st) return st;
  // Through the held install root: a journal at the path of a directory
  // swapped in since the check is not the one this recovery finished.
  return install.remove(".updates/installer.json");
}

Status Context::recovery_save(const fs::path& install_root, const RecoveryIntent& intent) {
  return save_bytes(intent_path(install_root), recovery::encode_record(intent));
}

// The same steps in ".updates" reached down from the bound install root, so
// that an install root swapped after the bindings were last checked is never
// written: the journal lands in the bound directory, wherever it now is, and
// the checks that follow refuse.
Status Context::recovery_save(const BoundDirectory& install, const RecoveryIntent& intent) {
  // The parent is reached from the bound install handle. A missing ".updates" is refused rather
  // than created, a link at installer.json is refused, and a missing file is fine because the
  // rename in save_in creates it.
  auto parent = install.optional_parent(".updates/installer.json");
  if (!parent) return fail(std::move(parent.error()));
  if (!*parent) return fail("Bound parent is absent");
  const int dir = (*parent)->get();
  struct stat existing;
  if (seam::fstatat(dir, "installer.json", &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode)) return fail(recovery::walk::linked);
  } else if (errno != ENOENT) {
    return fail(support::last_os_error());
  }
  return save_in(dir, "installer.json", recovery::encode_record(intent));
}

}  // namespace update
