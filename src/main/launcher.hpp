#pragma once

// The launcher's start-up, launch thread and run events.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "desktop/app.hpp"
#include "main/app_handle.hpp"
#include "main/launcher_state.hpp"

namespace launcher {

// What `main` hands to the setup hook.
struct SetupValues {
  std::optional<std::string> data_directory_message;  // absent when it resolved
  std::chrono::steady_clock::time_point launched;
  std::shared_ptr<update::Context> update_context;  // always absent from main
  bool data_directory_resolved = false;
};

desktop::SetupHook setup_hook(SetupValues values);

// When the splash page was shown, or why the main window failed.
using WindowOutcome = std::variant<std::chrono::steady_clock::time_point, std::string>;

// Starts the launch thread: the backend behind the splash page, then the
// move to its interface.
void launch_async(desktop::App& app, std::shared_ptr<LauncherState> state, WindowOutcome outcome);

// The exit protocol and the pop-out windows' end with the main window.
void on_run_event(desktop::App& app, desktop::RunEvent& event);

}  // namespace launcher
