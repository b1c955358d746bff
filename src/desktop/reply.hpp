#pragma once

// What a page's call gets back, whatever carries it to the page.

#include <functional>

#include "support/json.hpp"

namespace desktop {

// The outcome as an HTTP status (200 for a value) and a JSON body: the value,
// or the error message as a JSON string.
struct Answer {
  int status = 200;
  json::Value body;
};

// Hands one answer to the page; called once, on the main thread.
using Reply = std::function<void(Answer)>;

}  // namespace desktop
