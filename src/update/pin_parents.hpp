#pragma once

// The parent directories a recovery writer holds while it writes.

#include <filesystem>
#include <vector>

#include "support/result.hpp"
#include "update/handle.hpp"

namespace update::recovery {

// Checks every ancestor of `path` for links and returns the directory handles
// a writer keeps open until its write is finished. This platform needs none
// held, so the list is always empty; callers still hold it for the length of
// the write so that a platform which does pin parents changes nothing else.
// Fails with "No recovery parent" for a path without parent.
Result<std::vector<Handle>> pin_parents(const std::filesystem::path& path);

}  // namespace update::recovery
