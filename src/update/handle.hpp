#pragma once

// The engine's name for an open file-system handle: the one owner type of a
// file descriptor.

#include "support/fd.hpp"

namespace update {

// Closed exactly once, when its owner lets it go.
using Handle = support::UniqueFd;

}  // namespace update
