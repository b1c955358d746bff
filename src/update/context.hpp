#pragma once

// The engine's handle on one installation, through which the launcher and
// installer recovery call every transaction and recovery operation.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "update/handle.hpp"
#include "update/records.hpp"
#include "update/release.hpp"

namespace update::recovery {
struct RecoveryIntent;
class BoundDirectory;
}  // namespace update::recovery

namespace update {

// File-system handles held open for the life of a context. Nothing reads
// them; dropping the guard closes each handle exactly once.
struct Guard {
  Handle handle;
  std::optional<std::string> text;
  std::vector<std::pair<std::string, Handle>> named;
  std::vector<Handle> handles;
};

// An installation under update. Built once and then only read, so it is
// shared between threads by reference counting (std::shared_ptr<const
// Context>); the last holder's release closes the guards' handles.
//
// Its operations belong to the engine's layers, so each group below is
// defined with the layer that owns it (named in the group's first comment):
// a layer compiles only the members it implements, and no library depends
// on one above it.
struct Context {
  std::filesystem::path install_root;
  std::filesystem::path data_root;
  Trust trust;
  std::string bootstrap_hash;  // SHA-256 of the installed qor-agent.exe
  std::array<Guard, 2> guards;

  // update/context.cpp.
  // A committed state tied to this installation: its data root, a verified
  // release, and a bootstrap the installed executable satisfies.
  Result<Release> binding(const Committed& committed) const;

  // update/skill_store.cpp: the skill store under <data root>/skill-store.
  // Makes every skill of `skills` an immutable package and records the
  // document as an immutable set file; the content comes from
  // staging/<tx_id>/<id>/ or, with `seed_dir`, is first copied there from it.
  Status publish_skills(const std::filesystem::path& data_root, const json::Value& skills,
                        std::string_view tx_id,
                        const std::optional<std::filesystem::path>& seed_dir) const;
  // Every skill of `skills` is present and intact.
  Status check_skills(const std::filesystem::path& data_root, const json::Value& skills) const;
  // Writes skill-store/active.json for `committed`.
  Status project(const std::filesystem::path& data_root, const Committed& committed) const;
  // Refuses a target release that would strand a saved dialog in progress.
  Status check_pins(const std::filesystem::path& data_root, const Release& target) const;

  // update/receipt.cpp.
  // The committed state an update will make, from the staged documents' bytes;
  // its receipt's `changes` is left empty for the caller.
  Result<Committed> target(std::string_view data_root, std::string_view app,
                           std::string_view skills, std::string_view seed_skills,
                           std::string_view skill_set_id, const json::Value& envelope,
                           std::string_view tx_id) const;

  // update/engine/transaction.cpp: the apply transaction.
  // Answers whether the shell is exiting.
  using CancelProbe = std::function<bool()>;
  // Runs the candidate installation's health script: install root, the
  // probe's work directory, the health expectation.
  using HealthProbe = std::function<Status(const std::filesystem::path&,
                                           const std::filesystem::path&, const json::Value&)>;

  // Applies the update staged under .updates/next as a journaled transaction.
  Status apply(std::string_view tx_id, std::string_view digest, const CancelProbe& preparing,
               const CancelProbe& committing, const HealthProbe& health) const;

  // update/engine/state.cpp: the state files that apply, initialization and
  // journal recovery all read or write.
  // .updates/committed.json, verified against this installation.
  Result<Committed> current() const;
  // The anti-replay rule: accepts the release's catalog against
  // .updates/highest.json and records it there.
  static Status floor(const std::filesystem::path& install_root, const Release& target);
  // Removes what a finished transaction leaves behind, the journal last.
  Status cleanup(std::string_view tx_id) const;
  // Records a failure in .updates/last-attempt.json.
  Status note_failure(std::string_view message) const;

  // update/recovery/driver.cpp and update/recovery/load.cpp: installer recovery.
  // Finishes, verifies or refuses what a separately shipped installer left;
  // the first step of initialize.
  Status installer_recover() const;
  // The separately shipped installer's intent file in its first schema,
  // proven to belong to this installation.
  Result<installer::Intent> installer_intent() const;
  // Removes a first-schema intent whose installer never began copying.
  Status installer_cancel() const;
  // The installed executable is the one this context expects.
  Status installer_bootstrap() const;
  // The installer's recovery journal, proven well formed, bound to this
  // installation and transaction, and signed; reads only.
  Result<recovery::RecoveryIntent> recovery_load() const;
  // Where an installer transaction keeps its work and stages the data root;
  // paths only, nothing is touched.
  static Result<std::filesystem::path> recovery_work(const std::filesystem::path& install_root,
                                                     std::string_view work_id);
  static Result<std::filesystem::path> recovery_data_stage(const std::filesystem::path& data_root,
                                                           std::string_view work_id);
  // Finishes an installer transaction whose target is already committed.
  Status installer_recovery_rollforward(recovery::RecoveryIntent& intent,
                                        const recovery::BoundDirectory& install,
                                        const recovery::BoundDirectory& work,
                                        const recovery::BoundDirectory& data) const;
  // The installed release is byte for byte the journal's target.
  Result<Release> recovery_target_bytes(const recovery::RecoveryIntent& intent) const;
  // Rewrites the journal atomically, in its own member order.
  static Status recovery_save(const std::filesystem::path& install_root,
                              const recovery::RecoveryIntent& intent);
  // The same, through the bound install root (what the roll-forward uses).
  static Status recovery_save(const recovery::BoundDirectory& install,
                              const recovery::RecoveryIntent& intent);

  // update/engine/journal_recovery.cpp.
  // Finishes or undoes an interrupted transaction from its journal.
  Status recover() const;

  // update/engine/initialize.cpp.
  // Brings the installation to a consistent committed state.
  Status initialize() const;
  // Moves a staged update that was never journaled out of the way.
  static Status abandon_unaccepted_stage(const std::filesystem::path& install_root);
  // The context as the JSON text the backend receives.
  Result<std::string> child_context() const;
};

}  // namespace update
