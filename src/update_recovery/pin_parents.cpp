#include "update_recovery/pin_parents.hpp"

#include "update/files.hpp"

namespace update::recovery {

Result<std::vector<Handle>> pin_parents(const std::filesystem::path& path) {
  // Same parent rule as the writers: a bare relative name has the empty
  // path as its parent, only the root and the empty path have none.
  std::string p = path.string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return fail("No recovery parent");
  // The link check of the parent walks every further ancestor in turn.
  if (auto st = no_links(std::filesystem::path(p).parent_path()); !st) return fail(std::move(st.error()));
  return std::vector<Handle>{};
}

}  // namespace update::recovery
