#include "main/launcher.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "main/backend.hpp"
#include "main/install_record.hpp"
#include "main/update_bridge.hpp"
#include "main/windows.hpp"
#include "support/diagnostic.hpp"
#include "update/context.hpp"
#include "update/engine/start_once.hpp"

namespace launcher {

using Clock = std::chrono::steady_clock;

namespace {

// Runs on the record watcher's thread, which ends when the road does.
void update_road(desktop::App& app, const std::shared_ptr<update::Context>& context,
                 const std::string& line) {
  auto state = app.state<LauncherState>();
  if (!state) return;
  apply_and_restart(app, state, context, parse_apply_record(line));
}

}  // namespace

AppHandle make_app_handle(desktop::App& app, std::shared_ptr<LauncherState> state) {
  AppHandle handle;
  handle.state = std::move(state);
  handle.resource_dir = [&app]() -> std::optional<std::filesystem::path> {
    auto dir = app.resource_dir();
    if (!dir) return std::nullopt;
    return *dir;
  };
  handle.hooks.watch_install_record = [&app](const AppHandle&, LineReceiver receiver) {
    watch_install_record(app, std::move(receiver), update_road);
  };
  handle.hooks.child_context = [](const std::shared_ptr<update::Context>& context) {
    return context->child_context();
  };
  handle.hooks.start_once = [](const std::filesystem::path& port_file,
                               const BackendSpawner& spawner) {
    return update::start_once<BackendProcess>(port_file, spawner);
  };
  return handle;
}

namespace {

void launch(desktop::App& app, std::shared_ptr<LauncherState> state, WindowOutcome outcome) {
  const auto exiting = [&] { return state->exiting.load(std::memory_order_acquire); };

  if (auto* message = std::get_if<std::string>(&outcome)) {
    if (!exiting()) show_startup_error(app, *message);
    return;
  }
  const Clock::time_point splash_at = std::get<Clock::time_point>(outcome);

  // From here until the backend is stored or stopped, an installer hand-over
  // waits for this thread.
  state->backend_transit.begin();
  struct TransitEnd {
    BackendTransit& transit;
    ~TransitEnd() { transit.end(); }
  };
  std::string url;
  {
    TransitEnd transit_end{state->backend_transit};
    auto backend = spawn_backend(make_app_handle(app, state));
    if (!backend) {
      if (!exiting()) show_startup_error(app, backend.error());
      return;
    }
    url = backend->url;
    if (!store_backend(*state, std::move(*backend))) return;
  }

  if (auto navigated = navigate_main_window(app, url, splash_at); !navigated) {
    shutdown_backend(*state);
    if (!exiting()) show_startup_error(app, navigated.error());
  }
}

void exit_thread(desktop::App& app, std::shared_ptr<LauncherState> state) {
  shutdown_backend(*state);
  app.exit(0);
}

}  // namespace

void launch_async(desktop::App& app, std::shared_ptr<LauncherState> state, WindowOutcome outcome) {
  try {
    std::thread(launch, std::ref(app), std::move(state), std::move(outcome)).detach();
  } catch (const std::system_error& error) {
    show_startup_error(app, std::string("Cannot start the launch thread: ") + error.what());
  }
}

desktop::SetupHook setup_hook(SetupValues values) {
  return [values = std::move(values)](desktop::App& app) -> Status {
    auto state =
        std::make_shared<LauncherState>(values.data_directory_resolved, values.update_context);
    app.manage(state);

    if (values.data_directory_message) {
      show_startup_error(app, *values.data_directory_message);
      return {};
    }
    if (auto opened = open_main_window(app); !opened) {
      launch_async(app, std::move(state), opened.error());
      return {};
    }
    support::diagnostic("#1379: splash shown " +
                        std::to_string(whole_milliseconds(Clock::now() - values.launched)) +
                        " ms after launch");
    launch_async(app, std::move(state), Clock::now());
    return {};
  };
}

void on_run_event(desktop::App& app, desktop::RunEvent& event) {
  if (auto* request = std::get_if<desktop::ExitRequested>(&event)) {
    auto state = app.state<LauncherState>();
    if (!state) return;
    if (!state->exiting.exchange(true, std::memory_order_acq_rel)) {
      try {
        std::thread(exit_thread, std::ref(app), state).detach();
        request->hold_back();
      } catch (const std::system_error&) {
        // Without a thread to stop it, the backend is stopped by the final
        // exit event instead; holding the exit back would hang the shell.
      }
    }
    return;
  }
  if (std::holds_alternative<desktop::Exit>(event)) {
    if (auto state = app.state<LauncherState>()) shutdown_backend(*state);
    return;
  }
  if (auto* destroyed = std::get_if<desktop::WindowDestroyed>(&event)) {
    if (destroyed->label != main_window_label) return;
    for (const std::string& label : app.window_labels()) {
      // Ignored: a pop-out that is gone already needs nothing more.
      if (label.starts_with(popout_label_prefix)) (void)app.destroy_window(label);
    }
  }
}

}  // namespace launcher
