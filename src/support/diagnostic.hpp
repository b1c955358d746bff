#pragma once

// The one writer of diagnostic lines to standard error.

#include <string_view>

namespace support {

// Writes `line` and a line end to standard error in a single write, so
// lines from different threads never interleave. A line that cannot be
// written is dropped: a diagnostic has nowhere else to go, and a reader of
// standard error that went away must not take the process with it.
void diagnostic(std::string_view line);

}  // namespace support
