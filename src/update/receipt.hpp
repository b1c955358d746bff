#pragma once

// The update receipt's change list; with update::Context::target, which is
// defined beside it, the committed state that an update will make.
//
// Pure computations over documents the caller has already read and
// verified; only the clock comes from outside.

#include "support/json.hpp"
#include "support/result.hpp"
#include "update/release.hpp"

namespace update {

// The receipt's change list between the current and the target release.
Result<json::Value> changes(const Release& old_release, const Release& new_release);

}  // namespace update
