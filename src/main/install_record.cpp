#include "main/install_record.hpp"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "main/backend.hpp"
#include "main/child_process.hpp"
#include "main/launcher_state.hpp"
#include "main/windows.hpp"
#include "support/diagnostic.hpp"
#include "support/json.hpp"

namespace launcher {

std::optional<std::string> parse_install_record(std::string_view line) {
  auto parsed = json::read(line);
  if (!parsed) return std::nullopt;
  const json::Value* type = parsed->find("type");
  const json::Value* path = parsed->find("path");
  if (type == nullptr || !type->is_string() || *type->as_string() != "install") return std::nullopt;
  if (path == nullptr || !path->is_string()) return std::nullopt;
  if (!path->as_string()->starts_with('/')) return std::nullopt;
  return *path->as_string();
}

Status start_installer(const std::string& path) {
  // The installer outlives the shell, which exits as soon as it started:
  // it is never waited for, and it does not end with the shell. A failed
  // exec is reported as the start's result, so a missing or unrunnable
  // installer is known here.
  auto child = spawn_inheriting({path, "/P", "/R", "/UPDATE"}, /*search_path=*/false,
                                ChildLifetime::outlives_shell);
  if (!child) return fail(std::move(child.error()));
  return {};
}

void hand_over_to_installer(desktop::App& app, const std::string& path) {
  auto state = app.state<LauncherState>();
  if (state) {
    state->exiting.store(true, std::memory_order_release);
    // A backend that the launch thread has not stored yet is stopped there,
    // since it now sees `exiting`, and every other child in hand by its
    // holder: the installer must not start beside any of them.
    state->children_in_hand.request_exit();
    shutdown_backend(*state);
    if (!state->children_in_hand.wait_until_none(children_in_hand_bound)) {
      support::diagnostic("installer hand-over: a child of the shell was not stopped within " +
                          std::to_string(children_in_hand_bound.count() / 1000) + " s");
    }
  }
  if (auto started = start_installer(path); !started) {
    // Ignored: without that window there is nowhere left to show the failure.
    (void)open_startup_error_window(app, installer_failure_prefix + started.error());
    return;
  }
  app.exit(0);
}

namespace {

bool has_type_member(const std::string& line) {
  auto parsed = json::read(line);
  return parsed && parsed->is_object() && parsed->find("type") != nullptr;
}

void watch(desktop::App& app, LineReceiver receiver, UpdateRoad update_road) {
  for (;;) {
    auto item = receiver.recv();
    if (!item || item->kind == LineItem::Kind::failure) return;

    std::shared_ptr<update::Context> context;
    if (auto state = app.state<LauncherState>()) {
      if (auto slot = state->update.lock()) context = **slot;
    }
    if (!context) {
      if (auto path = parse_install_record(item->text)) {
        hand_over_to_installer(app, *path);
        return;
      }
      continue;
    }
    if (!has_type_member(item->text)) continue;
    if (update_road) update_road(app, context, item->text);
    return;
  }
}

}  // namespace

void watch_install_record(desktop::App& app, LineReceiver receiver, UpdateRoad update_road) {
  try {
    std::thread(watch, std::ref(app), std::move(receiver), std::move(update_road)).detach();
  } catch (const std::system_error& error) {
    support::diagnostic(std::string("cannot start the record watcher: ") + error.what());
  }
}

}  // namespace launcher
