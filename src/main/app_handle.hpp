#pragma once

// What a backend start needs of the running application, and the hooks it hands work to.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/app.hpp"
#include "main/backend_process.hpp"
#include "main/install_record.hpp"
#include "main/line_channel.hpp"
#include "main/launcher_state.hpp"
#include "support/result.hpp"

namespace launcher {

struct AppHandle;

// Starts the backend once, on a port fixed when the spawner was made.
using BackendSpawner = std::function<Result<BackendProcess>()>;

// Operations of the record watcher and of the update engine that a backend
// start hands work to. They are attached where those are wired up.
struct BackendHooks {
  // Takes over the line channel of a backend that became ready and returns
  // at once. Unattached, the channel is dropped: the reader then stops at
  // the backend's next line.
  std::function<void(const AppHandle&, LineReceiver)> watch_install_record;
  // update::Context::child_context: the context as the JSON text that the
  // backend gets in TARVENIK_UPDATE_CONTEXT, or a message.
  std::function<Result<std::string>(const std::shared_ptr<update::Context>&)> child_context;
  // update::start_once: runs the spawner once and, when it fails other than
  // by the shell's exit, removes the remembered-port file.
  std::function<Result<BackendProcess>(const std::filesystem::path& port_file,
                                       const BackendSpawner& spawner)>
      start_once;
};

// What the launcher needs of the running application: its shared state (as
// registered with the framework), the resource directory that the framework
// reports (nothing when it cannot resolve one) and the hooks above.
struct AppHandle {
  std::shared_ptr<LauncherState> state;
  std::function<std::optional<std::filesystem::path>()> resource_dir;
  BackendHooks hooks;
};

// The launcher's view of the running application: its registered state, its
// resource directory, and the record watcher, which hands an update control
// record to `update_road`.
AppHandle make_app_handle(desktop::App& app, std::shared_ptr<LauncherState> state,
                          UpdateRoad update_road);

}  // namespace launcher
