#pragma once

// What the event loop tells the shell about its own run: exit requests, the
// exit itself and destroyed windows.

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace desktop {

class App;

// Run events, delivered on the main thread.
struct ExitRequested {
  std::optional<int> code;  // absent when the last window closed
  bool held_back = false;
  void hold_back() { held_back = true; }
};
struct Exit {
  int code = 0;
};
struct WindowDestroyed {
  std::string label;
};
using RunEvent = std::variant<ExitRequested, Exit, WindowDestroyed>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

}  // namespace desktop
