// Release verification (update::verify_release) of a committed state read
// from the input, against a fixed trust record. Unless the input starts with
// "!", digests, sizes, revisions, ids and signatures are first made to agree
// with the documents the input carries, so that a mutation inside any of
// them reaches the rules behind the digest and signature checks.

#include "fuzz/fuzz.hpp"
#include "fuzz/material.hpp"
#include "update/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  const bool as_is = input.starts_with('!');
  if (as_is) input.remove_prefix(1);
  auto value = update::strict_json(input, 1u << 20);
  if (!value) return 0;
  auto committed = update::from_value<update::Committed>(*value);
  if (!committed) return 0;
  if (!as_is) fuzz::make_consistent(*committed);
  auto release = update::verify_release(*committed, fuzz::signer().trust);
  if (release) {
    fuzz::check(release->skill_set_id == committed->skill_set_id,
                "a verified release names another skill set");
    fuzz::check(update::hex(release->catalog_digest).has_value(),
                "a catalog digest is not a SHA-256");
  } else {
    fuzz::check(!release.error().empty(), "empty failure message");
  }
  return 0;
}
