#pragma once

// The backend's launch: where its runtime and script are found, its start, and its stop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "main/app_handle.hpp"
#include "main/backend_process.hpp"
#include "main/child_process.hpp"
#include "main/launcher_state.hpp"
#include "support/result.hpp"

namespace launcher {

// How long a backend may take to announce itself, and how long a stopped one
// may take to leave on its own before it is killed.
struct BackendTimeouts {
  std::chrono::milliseconds ready{std::chrono::seconds(20)};
  std::chrono::milliseconds stop{std::chrono::seconds(5)};
};

inline constexpr std::chrono::milliseconds exit_poll_interval{25};

// The canonical path of the regular file that the environment variable
// names; nothing when it is unset or empty.
Result<std::optional<std::filesystem::path>> configured_file(const char* variable);

// The folder of a development tree whose parent serves as a search base.
inline constexpr const char* development_tree_folder = "build";

// Directories that the runtime and the server script are looked for in:
// R (resources, as the framework reports them), X (the executable's folder)
// and D (the development tree's parent).
struct CandidateBases {
  std::optional<std::filesystem::path> resource;
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> development;
};

std::optional<std::filesystem::path> development_base(const std::filesystem::path& executable);
CandidateBases candidate_bases(const AppHandle& app);

std::vector<std::filesystem::path> runtime_candidates(const CandidateBases& bases);
std::vector<std::filesystem::path> server_script_candidates(const CandidateBases& bases);

// The canonical path of the first distinct candidate that is a regular file;
// nothing when there is none or that one cannot be resolved.
std::optional<std::filesystem::path> search_candidates(
    const std::vector<std::filesystem::path>& candidates);

// A start that an exit of the shell ended (the backend, when it had started,
// was stopped in order); nobody is shown it, since the shell is exiting.
inline constexpr const char* start_abandoned_message =
    "Node backend start was abandoned: the shell is exiting";
// Whether a start's message says the exit ended it (it may carry the
// backend's error output after it).
bool start_abandoned(const std::string& message);

// One start attempt on `port` (0: the backend picks a free one). An exit of
// the shell ends the wait for its readiness early.
Result<BackendProcess> spawn_backend_on_port(const AppHandle& app,
                                             const std::filesystem::path& data_dir,
                                             std::uint16_t port,
                                             const BackendTimeouts& timeouts = {});

// The launcher's start of the backend: data directory, port choice, start,
// port remembered.
Result<BackendProcess> spawn_backend(const AppHandle& app, const BackendTimeouts& timeouts = {});

// A spawner that calls spawn_backend_on_port with these arguments.
BackendSpawner backend_spawner(AppHandle app, std::filesystem::path data_dir, std::uint16_t port,
                               BackendTimeouts timeouts = {});

// Whether the child ended within `timeout`, polling every 25 ms.
bool wait_for_exit(ChildProcess& child,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Closes the child's input, gives it `timeout` to leave, then kills and reaps
// it. Errors are ignored.
void terminate_child(ChildProcess& child, support::UniqueFd stdin_fd,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Puts a started backend in its slot, or stops it when the shell is exiting
// or the slot is poisoned; whether it was stored.
bool store_backend(LauncherState& state, BackendProcess backend);

// Takes the backend out of its slot and stops it; nothing to do when the slot
// is empty or poisoned.
void shutdown_backend(LauncherState& state,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace launcher
