#pragma once

// The application builder: what the framework needs before its event loop runs.

#include <filesystem>
#include <functional>
#include <optional>

#include "desktop/app_context.hpp"
#include "desktop/call.hpp"
#include "desktop/window_state.hpp"
#include "support/result.hpp"

namespace desktop {

class App;

using SetupHook = std::function<Status(App&)>;

struct Builder {
  Context context;
  SetupHook setup;
  CommandHandler commands;
  std::optional<WindowStateSettings> window_state;
  // Where installed resources live; empty means beside the executable.
  std::filesystem::path resource_dir;
};

}  // namespace desktop
