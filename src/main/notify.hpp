#pragma once

// The notify_question command: a desktop notification through `osascript`.

#include <string>

#include "support/result.hpp"

namespace launcher {

// Shows a desktop notification through `osascript` from the search path,
// title and body passed only as the script's arguments.
Status notify_question(const std::string& title, const std::string& body);

}  // namespace launcher
