/*
 * Binds a committed state to this installation by checking, in order, the data root's text, the
 * release's signatures and the bootstrap hash the release requires.
 */
#include "update/context.hpp"

#include <string>

#include "support/unicode.hpp"
#include "update/validate.hpp"

namespace update {

Result<Release> Context::binding(const Committed& committed) const {
  std::string root = data_root.string();
  if (!support::valid_utf8(root)) return fail("Non-Unicode data root");
  if (root != committed.data_root) return fail("Update belongs to another data root");
  auto release = verify_release(committed, trust);
  if (!release) return release;
  const json::String* required = member(release->app, "requiredBootstrapHash").as_string();
  // A release that lacks requiredBootstrapHash, or holds a non-string there, is refused the same
  // way as one naming another executable.
  if (required == nullptr || *required != bootstrap_hash) {
    return fail("A signed installer with a new bootstrap is required");
  }
  return release;
}

}  // namespace update
