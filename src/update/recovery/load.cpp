// Proving an installer's recovery journal before anything acts on it. Every
// claim the journal makes that recovery would later rely on is checked
// against the disk and the signatures here, so that the driver can act on
// the record without second-guessing it; one failed proof refuses the whole
// journal and nothing is written.

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "support/unicode.hpp"
#include "update/context.hpp"
#include "update/files.hpp"
#include "update/provenance.hpp"
#include "update/recovery/bound.hpp"
#include "update/recovery/intent.hpp"
#include "update/recovery/seed.hpp"
#include "update/release.hpp"
#include "update/skills.hpp"
#include "update/strict_json.hpp"
#include "update/validate.hpp"

namespace update {

namespace fs = std::filesystem;
using recovery::Baseline;
using recovery::RecoveryIntent;

namespace {

// Upper bound on entries passed to validate_files for every file list checked here: the previous
// release's list, the legacy descriptor's list and each publication's list.
constexpr std::size_t max_files = 20000;

// True only when path lies strictly inside root as a path, not just sharing a text prefix. With
// root "skill-store/a", "skill-store/a/x" qualifies, but "skill-store/ab" and "skill-store/a"
// itself do not. The size test keeps the index root.size() in range.
bool starts_below(std::string_view path, std::string_view root) {
  return path.size() > root.size() && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

// The previous installation's release documents hang together: its file
// list and skills are valid, and its distribution bytes are the ones it
// names.
Status common_previous(const json::Value& files, const json::Value& skills,
                       const json::Value& distribution) {
  // Checks the file list, then the skill set, then the distribution binding, and returns the first
  // refusal with its own text.
  if (auto listed = validate_files(files, max_files); !listed)
    return fail(std::move(listed.error()));
  if (auto set = validate_skills(skills); !set) return fail(std::move(set.error()));
  auto encoded = text(distribution, "bytesBase64");
  if (!encoded) return fail(std::move(encoded.error()));
  auto bytes = decode(*encoded);
  if (!bytes) return fail(std::move(bytes.error()));
  auto size = number(distribution, "size", distribution_limit);
  if (!size) return fail(std::move(size.error()));
  auto sha = text(distribution, "sha256");
  if (!sha) return fail(std::move(sha.error()));
  // The decoded bytes must match both the recorded size and the recorded sha256. For example, 1024
  // decoded bytes against size 1000 is refused even if the digest agrees.
  if (bytes->size() != *size || digest(*bytes) != *sha)
    return fail("Old distribution binding mismatch");
  return {};
}

Status check_committed_previous(const Committed& previous, const fs::path& data_root,
                                const Trust& trust) {
  // The committed state must name this data root as exact text, so a path that is not valid UTF-8
  // is refused before the comparison.
  const std::string data = data_root.string();
  if (!support::valid_utf8(data)) return fail("Non-Unicode profile");
  if (previous.data_root != data) return fail("Old committed belongs to another data root");
  // The verified release supplies the app document and skills whose contents are then checked
  // against each other.
  auto release = verify_release(previous, trust);
  if (!release) return fail(std::move(release.error()));
  // Only that requiredBootstrapHash reads as text is checked here; its value is not compared with
  // anything.
  if (auto hash = text(release->app, "requiredBootstrapHash"); !hash)
    return fail(std::move(hash.error()));
  return common_previous(member(release->app, "files"), release->skills,
                         member(release->app, "distribution"));
}

// The descriptor's installerSha256 selects where the target catalog keeps the expected reference
// and which skills path the baseline must carry. A digest matching neither published installer is
// refused.
Status check_legacy_previous(const Baseline& baseline, const Release& target) {
  auto installer = text(baseline.descriptor, "installerSha256");
  if (!installer) return fail(std::move(installer.error()));
  json::Value expected;
  std::string skills_path;
  // The primary installer uses the single legacyBaseline entry and the fixed path "legacy-skills".
  // The additional one is looked up by its digest under legacyBaselines, with the path
  // "legacy-skill-sets/<digest>".
  if (*installer == primary_legacy_installer_digest()) {
    expected = member(target.catalog, "legacyBaseline");
    skills_path = "legacy-skills";
  } else if (*installer == additional_legacy_installer_digest()) {
    expected = member(member(target.catalog, "legacyBaselines"), *installer);
    skills_path = fmt::format("legacy-skill-sets/{}", *installer);
  } else {
    return fail("Unsupported published legacy installer");
  }
  // Both the reference and the skills path must equal, verbatim, what the signed catalog dictates.
  if (baseline.reference != expected || baseline.skills_path != skills_path) {
    return fail("Legacy baseline reference changed");
  }
  auto bytes = decode(baseline.raw_base64);
  if (!bytes) return fail(std::move(bytes.error()));
  // The raw bytes are parsed again against the expected reference. The result must equal the
  // stored descriptor exactly and carry schema 1, so the journal cannot present a descriptor other
  // than the one its bytes yield.
  auto descriptor_value = descriptor(*bytes, expected);
  if (!descriptor_value) return fail(std::move(descriptor_value.error()));
  if (*descriptor_value != baseline.descriptor ||
      member(*descriptor_value, "schema") != json::Value(1)) {
    return fail("Legacy descriptor bytes mismatch");
  }
  auto set = validate_skills(member(*descriptor_value, "skills"));
  if (!set) return fail(std::move(set.error()));
  // Only string entries of compatibleSkillSets can match the validated skill set. A missing or
  // non-array list leaves compatible false, which refuses the baseline.
  bool compatible = false;
  if (const json::Array* sets = member(target.catalog, "compatibleSkillSets").as_array();
      sets != nullptr) {
    for (const json::Value& s : *sets)
      compatible = compatible || (s.as_string() != nullptr && *s.as_string() == *set);
  }
  if (!compatible) return fail("Legacy baseline is incompatible with installer target");
  const json::Value& bootstrap = member(*descriptor_value, "bootstrap");
  auto sha = text(bootstrap, "sha256");
  if (!sha) return fail(std::move(sha.error()));
  // The bootstrap sha256 only has to pass hex; it is not compared with any bytes here.
  if (auto valid = hex(*sha); !valid) return fail(std::move(valid.error()));
  return common_previous(member(*descriptor_value, "files"), member(*descriptor_value, "skills"),
                         member(*descriptor_value, "distribution"));
}

// Reads highest.json under .updates. The target passes when the accepted sequence is at or above
// its own, and an equal sequence also needs the same digest. Accepted 7 against target 5 passes;
// accepted 5 against target 7 fails; accepted 7 with a different digest against target 7 fails.
Status check_watermark(const fs::path& install_root, const Release& target) {
  auto watermark = read_json<json::Value>(install_root / ".updates" / "highest.json");
  if (!watermark) return fail(std::move(watermark.error()));
  auto accepted = number(*watermark, "sequence", max_sequence);
  if (!accepted) return fail(std::move(accepted.error()));
  auto accepted_digest = text(*watermark, "digest");
  if (!accepted_digest) return fail(std::move(accepted_digest.error()));
  if (auto valid = hex(*accepted_digest); !valid) return fail(std::move(valid.error()));
  auto sequence = number(target.catalog, "sequence", max_sequence);
  if (!sequence) return fail(std::move(sequence.error()));
  if (*accepted < *sequence ||
      (*accepted == *sequence && *accepted_digest != target.catalog_digest)) {
    return fail("Recovery accepted watermark mismatch");
  }
  return {};
}

// The old seed the installer set aside, wherever the interruption left it:
// already moved into the work directory, or still in place.
Result<std::vector<LegacyProvenance>> old_seed_proofs(const RecoveryIntent& intent,
                                                      const fs::path& install_root,
                                                      const fs::path& work,
                                                      const fs::path& data_root,
                                                      const Trust& trust) {
  // Without an old seed there are no historical proofs to add, and an empty list is returned.
  if (!intent.old_seed) return std::vector<LegacyProvenance>{};
  // Index 3 relies on recovery_load having already required exactly four roots, with "update-seed"
  // last.
  const std::optional<std::string>& backup = intent.roots[3].backup;
  if (!backup) return fail("Missing old seed identity");
  std::optional<fs::path> found;
  // The work-directory copy is tried first. An absent candidate or one whose identity differs from
  // the recorded backup is skipped, but an error while computing an identity refuses at once.
  for (const fs::path& candidate : {work / "old" / "update-seed", install_root / "update-seed"}) {
    if (!present(candidate)) continue;
    auto identity = recovery::recovery_identity(candidate);
    if (!identity) return fail(std::move(identity.error()));
    if (*identity == *backup) {
      found = candidate;
      break;
    }
  }
  if (!found) return fail("Historical seed identity changed");
  auto seed = recovery::seed_inputs(*found, data_root, trust);
  if (!seed) return fail(std::move(seed.error()));
  // Only the legacy provenance of the found seed is handed back to the caller.
  return std::move(seed->target.legacy_provenance);
}

Status check_metadata(const RecoveryIntent& intent) {
  static const std::pair<const char*, const char*> write_set[] = {
      {"install", "committed.json"},
      {"install", "last-health-timings.json"},
      {"data", "legacy-skill-migration.json"},
      {"data", "skill-store/active.json"},
  };
  // The metadata must list exactly the four write-set entries, in this order and with these
  // scopes.
  if (intent.metadata.size() != std::size(write_set)) return fail("Invalid metadata write set");
  for (std::size_t i = 0; i < std::size(write_set); ++i) {
    if (intent.metadata[i].scope != write_set[i].first ||
        intent.metadata[i].path != write_set[i].second) {
      return fail("Invalid metadata write set");
    }
  }
  // Snapshots without bytes are skipped. Every other snapshot must decode and parse as strict JSON
  // within state_limit.
  for (const auto& snapshot : intent.metadata) {
    if (!snapshot.bytes) continue;
    auto bytes = decode(*snapshot.bytes);
    if (!bytes) return fail(std::move(bytes.error()));
    if (auto value = strict_json(*bytes, state_limit); !value)
      return fail(std::move(value.error()));
  }
  // Index 0 is the install committed.json, as guaranteed by the write-set check above.
  const auto& committed_snapshot = intent.metadata[0];
  std::optional<Committed> before;
  if (committed_snapshot.bytes) {
    auto bytes = decode(*committed_snapshot.bytes);
    if (!bytes) return fail(std::move(bytes.error()));
    auto value = strict_json(*bytes, state_limit);
    if (!value) return fail(std::move(value.error()));
    auto record = from_value<Committed>(*value);
    if (!record) return fail(std::move(record.error()));
    before = std::move(*record);
  }
  // The journal's previous committed state and the committed.json snapshot must both be present
  // and pass same_state, or both be absent. A baseline or empty previous therefore requires the
  // snapshot to have no bytes.
  const Committed* previous = std::get_if<Committed>(&intent.previous.content);
  if (previous != nullptr && before) {
    if (!recovery::same_state(*previous, *before)) return fail("Old committed snapshot mismatch");
  } else if (previous != nullptr || before) {
    return fail("Old committed snapshot mismatch");
  }
  return {};
}

Status check_publications(const RecoveryIntent& intent, const Release& target,
                          const std::vector<Baseline>& baselines) {
  // Built from the target's skills and each baseline descriptor's skills. emplace keeps the first
  // entry for a repeated path, so a target entry wins over a baseline entry with the same path.
  std::map<std::string, json::Value, std::less<>> inventory;
  std::vector<const json::Value*> documents{&target.skills};
  for (const Baseline& b : baselines) documents.push_back(&member(b.descriptor, "skills"));
  for (const json::Value* document : documents) {
    auto files = recovery::store_files(*document);
    if (!files) return fail(std::move(files.error()));
    for (const json::Value& entry : *files) {
      auto path = text(entry, "path");
      if (!path) return fail(std::move(path.error()));
      inventory.emplace(std::string(*path), entry);
    }
  }

  std::vector<std::string> seen;
  for (const auto& publication : intent.publications) {
    if (auto safe = safe_path(publication.path); !safe) return fail(std::move(safe.error()));
    const std::string& root = publication.path;
    // Each root must be the skill store or lie under it. It may not be active.json, which is
    // handled as metadata, and it may not repeat an earlier root.
    bool in_store = root == "skill-store" || root.starts_with("skill-store/");
    if (!in_store || root == "skill-store/active.json" ||
        std::find(seen.begin(), seen.end(), root) != seen.end()) {
      return fail("Invalid publication frontier");
    }
    auto entries = validate_files(publication.files, max_files);
    if (!entries) return fail(std::move(entries.error()));
    // Counts signed paths equal to the root or strictly below it, and the publication must list
    // exactly that many. Root "skill-store/a" with signed "skill-store/a/x" and "skill-store/a/y"
    // needs exactly two entries; an empty list is always refused.
    std::size_t signed_below = 0;
    for (const auto& [path, entry] : inventory)
      signed_below += (path == root || starts_below(path, root)) ? 1 : 0;
    if (entries->empty() || entries->size() != signed_below) {
      return fail("Publication frontier is not a complete signed subset");
    }
    for (const json::Value* entry : *entries) {
      auto path = text(*entry, "path");
      if (!path) return fail(std::move(path.error()));
      std::string full;
      // Directory entries are relative to the root. A file publication's entry must equal the
      // root's last component: root "skill-store/a/x.md" needs entry path "x.md", and the full
      // path is the root itself.
      if (publication.directory) {
        full = root + "/" + std::string(*path);
      } else {
        std::string last = root.substr(root.rfind('/') + 1);
        if (!support::valid_utf8(last) || last != *path)
          return fail("Invalid publication file path");
        full = root;
      }
      auto it = inventory.find(full);
      if (it == inventory.end()) return fail("Publication is outside signed skill sets");
      // Size and sha256 are compared as JSON values with the signed entry, so a difference in type
      // also refuses.
      if (member(it->second, "size") != member(*entry, "size") ||
          member(it->second, "sha256") != member(*entry, "sha256")) {
        return fail("Publication content is not signed");
      }
    }
    // No earlier root may contain this one or lie inside it; exact duplicates were already refused
    // above.
    for (const std::string& earlier : seen) {
      if (starts_below(earlier, root) || starts_below(root, earlier))
        return fail("Overlapping publication frontier");
    }
    seen.push_back(root);
  }
  return {};
}

}  // namespace

// work_id must pass hex before it becomes a directory name under installer-recovery.
Result<fs::path> Context::recovery_work(const fs::path& install_root, std::string_view work_id) {
  if (auto valid = hex(work_id); !valid) return fail(std::move(valid.error()));
  return install_root / ".updates" / "installer-recovery" / std::string(work_id);
}

// The stage is named after the profile and placed under parent_of(data_root). For a profile named
// "profile" and work_id "ab12", the stage is ".profile.installer-ab12".
Result<fs::path> Context::recovery_data_stage(const fs::path& data_root, std::string_view work_id) {
  if (auto valid = hex(work_id); !valid) return fail(std::move(valid.error()));
  auto parent = parent_of(data_root);
  if (!parent) return fail("No recovery data parent");
  // A trailing separator names the same directory; its last real component
  // is the profile's name.
  fs::path name = data_root.filename();
  if (name.empty()) name = data_root.parent_path().filename();
  const std::string text_name = name.string();
  // Empty, "." and ".." names are refused alongside non-UTF-8 ones, all with the same text.
  if (text_name.empty() || text_name == "." || text_name == ".." ||
      !support::valid_utf8(text_name)) {
    return fail("Non-Unicode profile name");
  }
  return *parent / fmt::format(".{}.installer-{}", text_name, work_id);
}

// Runs every proof in a fixed order and returns the decoded intent only if all of them pass. Each
// step returns its failure at once, so nothing after a refused step is checked.
Result<RecoveryIntent> Context::recovery_load() const {
  const fs::path intent_file = install_root / ".updates" / "installer.json";
  auto bytes = read(intent_file, state_limit);
  if (!bytes) return fail(std::move(bytes.error()));
  auto value = strict_json(*bytes, state_limit);
  if (!value) return fail(std::move(value.error()));
  auto record = recovery::decode_record<RecoveryIntent>(*value);
  if (!record) return fail(std::move(record.error()));
  RecoveryIntent& intent = *record;

  // Schema 2 and one of these six phases are required; any other value is refused as unknown.
  static const std::string_view phases[] = {"prepared",  "copying",   "publishing",
                                            "committed", "restoring", "restored"};
  if (intent.schema != 2 ||
      std::find(std::begin(phases), std::end(phases), intent.phase) == std::end(phases)) {
    return fail("Unknown recovery intent");
  }
  // The target's receipt must be exactly the one built from the journal's own fields. With at 1700
  // and work_id "ab", it must be {"installedAt":1700,"transactionId":"ab","type":"installer"}.
  json::Value expected_receipt(json::Object{{"installedAt", json::Value(intent.at)},
                                            {"transactionId", json::Value(intent.work_id)},
                                            {"type", json::Value("installer")}});
  if (intent.target.receipt != expected_receipt)
    return fail("Recovery transaction identity mismatch");
  // An engine journal next to the installer journal is refused, rather than choosing one of the
  // two.
  if (present(install_root / ".updates" / "journal.json"))
    return fail("Two pending transactions require repair");

  // The bound target release is reused by the legacy baseline, watermark and publication checks
  // below.
  auto target = binding(intent.target);
  if (!target) return fail(std::move(target.error()));

  // A previous of nothing needs no proof; the other two kinds are checked against trust and the
  // target.
  if (const auto* committed = std::get_if<Committed>(&intent.previous.content);
      committed != nullptr) {
    if (auto st = check_committed_previous(*committed, data_root, trust); !st)
      return fail(std::move(st.error()));
  } else if (const auto* baseline = std::get_if<Baseline>(&intent.previous.content);
             baseline != nullptr) {
    if (auto st = check_legacy_previous(*baseline, *target); !st)
      return fail(std::move(st.error()));
  }

  auto work = recovery_work(install_root, intent.work_id);
  if (!work) return fail(std::move(work.error()));
  auto stage = recovery_data_stage(data_root, intent.work_id);
  if (!stage) return fail(std::move(stage.error()));

  // The install root, work directory and data stage must each still have the identity the journal
  // recorded.
  const std::pair<const fs::path*, const std::string*> roots[] = {
      {&install_root, &intent.install_identity},
      {&*work, &intent.work_identity},
      {&*stage, &intent.data_stage_identity},
  };
  for (const auto& [path, recorded] : roots) {
    auto identity = directory_identity(*path);
    if (!identity) return fail(std::move(identity.error()));
    if (*identity != *recorded) return fail("Recovery root identity changed");
  }

  // The target seed kept in the work directory must describe the same target as the journal.
  auto target_seed = recovery::seed_inputs(*work / "target-seed", data_root, trust);
  if (!target_seed) return fail(std::move(target_seed.error()));
  if (!recovery::same_recovery_seed(target_seed->target, intent.target))
    return fail("Recovery seed/target mismatch");

  if (auto st = check_watermark(install_root, *target); !st) return fail(std::move(st.error()));

  // A zero pid or zero creation value is refused as an invalid writer.
  if (intent.writer.pid == 0 || intent.writer.created == 0) return fail("Invalid recovery writer");

  // The root order is fixed; old_seed_proofs reads index 3 as "update-seed".
  static const std::string_view root_names[] = {"resources", "qor-agent.exe", "distribution.json",
                                                "update-seed"};
  if (intent.roots.size() != std::size(root_names)) return fail("Invalid recovery write set");
  for (std::size_t i = 0; i < std::size(root_names); ++i) {
    if (intent.roots[i].name != root_names[i]) return fail("Invalid recovery write set");
  }

  // The owed provenance merges proofs from the target seed, the previous committed state and the
  // old seed. Each baseline in it must appear in the target's own provenance with the same set;
  // extra entries in the target are allowed.
  std::vector<LegacyProvenance> previous_proofs;
  if (const auto* committed = std::get_if<Committed>(&intent.previous.content);
      committed != nullptr) {
    previous_proofs = committed->legacy_provenance;
  }
  auto old_proofs = old_seed_proofs(intent, install_root, *work, data_root, trust);
  if (!old_proofs) return fail(std::move(old_proofs.error()));
  auto merged = recovery::merge_provenance(target_seed->target.legacy_provenance, previous_proofs,
                                           *old_proofs, trust);
  if (!merged) return fail(std::move(merged.error()));
  auto kept = recovery::validate_provenance(intent.target.legacy_provenance, trust);
  if (!kept) return fail(std::move(kept.error()));
  auto owed = recovery::validate_provenance(*merged, trust);
  if (!owed) return fail(std::move(owed.error()));
  for (const auto& [baseline, set] : *owed) {
    auto it = kept->find(baseline);
    if (it == kept->end() || it->second != set) {
      return fail("Recovery target lost authenticated historical baseline provenance");
    }
  }

  // Metadata and publications are checked last, against the bound target and the target seed's
  // baselines.
  if (auto st = check_metadata(intent); !st) return fail(std::move(st.error()));
  if (auto st = check_publications(intent, *target, target_seed->baselines); !st)
    return fail(std::move(st.error()));
  return std::move(intent);
}

}  // namespace update
