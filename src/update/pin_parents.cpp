#include "update/pin_parents.hpp"

#include "update/files.hpp"

namespace update::recovery {

Result<std::vector<Handle>> pin_parents(const std::filesystem::path& path) {
  auto parent = parent_of(path);
  if (!parent) return fail("No recovery parent");
  // Each ancestor is checked with its whole chain of ancestors again, from
  // the nearest up, so an ancestor swapped for a link while the check moves
  // upwards is still seen by the checks that follow.
  for (auto ancestor = std::move(parent); ancestor; ancestor = parent_of(*ancestor)) {
    if (auto st = no_links(*ancestor); !st) return fail(std::move(st.error()));
  }
  return std::vector<Handle>{};
}

}  // namespace update::recovery
