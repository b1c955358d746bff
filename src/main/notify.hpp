#pragma once

// The notify_question command: a desktop notification through `osascript`.

#include <string>

#include "main/children_in_hand.hpp"
#include "support/result.hpp"

namespace launcher {

// Shows a desktop notification through `osascript` from the search path,
// title and body passed only as the script's arguments. With `in_hand`, the
// helper is a child an orderly exit waits for (and stops after a few
// seconds); once the exit was requested it is not started.
Status notify_question(const std::string& title, const std::string& body,
                       ChildrenInHand* in_hand = nullptr);

}  // namespace launcher
