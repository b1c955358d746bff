/*
 * Builds the launcher's AppHandle around a desktop::App. The app must outlive the handle, because
 * the resource-directory callback and the record watcher capture it by reference. The watcher hook
 * carries update_road along to watch_install_record. child_context and start_once forward to the
 * update engine, and start_once passes start_abandoned so that a start ended by the exit can be
 * told apart from a failure.
 */
#include "main/app_handle.hpp"

#include <utility>

#include "main/backend.hpp"
#include "main/install_record.hpp"
#include "update/context.hpp"
#include "update/engine/start_once.hpp"

namespace launcher {

AppHandle make_app_handle(desktop::App& app, std::shared_ptr<LauncherState> state,
                          UpdateRoad update_road) {
  AppHandle handle;
  handle.state = std::move(state);
  handle.resource_dir = [&app]() -> std::optional<std::filesystem::path> {
    auto dir = app.resource_dir();
    if (!dir) return std::nullopt;
    return *dir;
  };
  handle.hooks.watch_install_record = [&app, update_road = std::move(update_road)](
                                          const AppHandle&, LineReceiver receiver) {
    watch_install_record(app, std::move(receiver), update_road);
  };
  handle.hooks.child_context = [](const std::shared_ptr<update::Context>& context) {
    return context->child_context();
  };
  handle.hooks.start_once = [](const std::filesystem::path& port_file,
                               const BackendSpawner& spawner) {
    return update::start_once<BackendProcess>(port_file, spawner, start_abandoned);
  };
  return handle;
}

}  // namespace launcher
