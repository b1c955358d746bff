#include "main/launcher.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "main/backend.hpp"
#include "main/update_bridge.hpp"
#include "main/windows.hpp"
#include "support/diagnostic.hpp"

namespace launcher {

using Clock = std::chrono::steady_clock;

namespace {

// `hold` was taken before any exit could be requested: an exit waits until
// the backend this thread starts is stored or stopped.
void launch(desktop::App& app, std::shared_ptr<LauncherState> state, WindowOutcome outcome,
            ChildrenInHand::Hold taken) {
  // A local, so that it ends before `state` can let go of what it counts in.
  ChildrenInHand::Hold hold = std::move(taken);
  const auto exiting = [&] { return state->exiting.load(std::memory_order_acquire); };

  if (auto* message = std::get_if<std::string>(&outcome)) {
    if (!exiting()) show_startup_error(app, *message);
    return;
  }
  const Clock::time_point splash_at = std::get<Clock::time_point>(outcome);

  auto backend = spawn_backend(make_app_handle(app, state, update_road));
  if (!backend) {
    if (!exiting()) show_startup_error(app, backend.error());
    return;
  }
  const std::string url = backend->url;
  const bool stored = store_backend(*state, std::move(*backend));
  hold.release();
  if (!stored) return;

  if (auto navigated = navigate_main_window(app, url, splash_at); !navigated) {
    shutdown_backend(*state);
    if (!exiting()) show_startup_error(app, navigated.error());
  }
}

// An orderly exit stops every child the shell waits for the same way: the
// backends being started and the other children in hand are stopped by the
// threads that hold them, woken here, while this thread stops the stored
// backend from its slot (no backend enters the slot once `exiting` is set).
// Only then does the process end, so that the kernel's kill, meant for a
// shell that dies, finds nothing left to end.
void exit_thread(desktop::App& app, std::shared_ptr<LauncherState> state) {
  state->children_in_hand.request_exit();
  shutdown_backend(*state);
  if (!state->children_in_hand.wait_until_none(children_in_hand_bound)) {
    support::diagnostic("exit: a child of the shell was not stopped within " +
                        std::to_string(children_in_hand_bound.count() / 1000) + " s");
  }
  app.exit(0);
}

}  // namespace

void launch_async(desktop::App& app, std::shared_ptr<LauncherState> state, WindowOutcome outcome) {
  try {
    // Taken here, on the main thread before the event loop hands out any
    // event, so that no exit request can come before it.
    ChildrenInHand::Hold hold = state->children_in_hand.hold();
    std::thread(launch, std::ref(app), state, std::move(outcome), std::move(hold)).detach();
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
