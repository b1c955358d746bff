// The engine's records under .updates/ that the transaction, recovery and
// initialization all read or write: the committed state, the anti-replay
// watermark, the failure note, and what a finished transaction leaves behind.
// They sit below all three so that none of those calls back into another.

#include "update/context.hpp"
#include "update/engine/layout.hpp"
#include "update/files.hpp"
#include "update/validate.hpp"

namespace update {

namespace fs = std::filesystem;

Result<Committed> Context::current() const {
  auto committed = read_json<Committed>(layout::committed(install_root));
  if (!committed) return committed;
  if (auto release = binding(*committed); !release) return fail(std::move(release.error()));
  return committed;
}

Status Context::floor(const fs::path& install_root, const Release& target) {
  const fs::path highest = layout::highest(install_root);
  if (present(highest)) {
    auto stored = read_json<json::Value>(highest);
    if (!stored) return fail(std::move(stored.error()));
    auto sequence = number(*stored, "sequence", max_sequence);
    if (!sequence) return fail(std::move(sequence.error()));
    auto stored_digest = text(*stored, "digest");
    if (!stored_digest) return fail(std::move(stored_digest.error()));
    if (auto h = hex(*stored_digest); !h) return fail(std::move(h.error()));
    auto wanted = number(target.catalog, "sequence", max_sequence);
    if (!wanted) return fail(std::move(wanted.error()));
    if (*wanted < *sequence) return fail("Replayed signed catalog");
    if (*wanted == *sequence && target.catalog_digest != *stored_digest)
      return fail("Replayed signed catalog");
  } else if (present(layout::committed(install_root))) {
    return fail("Missing accepted-sequence watermark");
  }
  json::Object record;
  record.emplace("digest", target.catalog_digest);
  record.emplace("sequence", member(target.catalog, "sequence"));
  return write_state(highest, json::Value(std::move(record)));
}

Status Context::cleanup(std::string_view tx_id) const {
  const fs::path updates = layout::updates(install_root);
  for (const fs::path& owned : {updates / "tx" / "previous", updates / "next",
                                layout::skill_store(data_root) / "staging" / std::string(tx_id),
                                updates / "health" / std::string(tx_id)}) {
    if (auto st = remove_owned(owned); !st) return st;
  }
  return remove_file(layout::journal(install_root));
}

Status Context::note_failure(std::string_view message) const {
  const fs::path outcome_path = layout::last_attempt(install_root);
  json::Value outcome = json::Object{};
  if (present(layout::journal(install_root)) && present(outcome_path)) {
    auto existing = read_json<json::Value>(outcome_path);
    if (!existing) return fail(std::move(existing.error()));
    // Anything but an object (null included) has nothing worth keeping.
    if (existing->is_object()) outcome = std::move(*existing);
  }
  (*outcome.as_object())["error"] = std::string(message);
  return write_state(outcome_path, outcome);
}

}  // namespace update
