#include "main/backend.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "main/data_directory.hpp"
#include "main/handshake.hpp"
#include "main/start_token.hpp"
#include "main/stderr_tail.hpp"
#include "main/text.hpp"
#include "support/diagnostic.hpp"
#include "support/fd.hpp"
#include "support/os_error.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The runtime's file name; executables carry no suffix here.
constexpr const char* runtime_name = "node";

// After a stop, how long the drain may take to collect the child's last error
// output. Reached only when something else still holds the child's error
// stream open.
constexpr std::chrono::seconds diagnostic_drain_grace{1};

bool regular_file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A path as its components: repeated and trailing separators do not count.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  const std::string& text = path.native();
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t next = text.find('/', i);
    const std::size_t end = next == std::string::npos ? text.size() : next;
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

void set_variable(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
  });
  env.push_back(std::string(name) + "=" + std::string(value));
}

void remove_variable(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() >= name.size() && entry.compare(0, name.size(), name) == 0 &&
           (entry.size() == name.size() || entry[name.size()] == '=');
  });
}

std::string exit_code_text(const ExitStatus& status) {
  const auto code = status.code();
  if (code) return "Some(" + std::to_string(*code) + ")";
  return "None";
}

// Stops a child whose start failed and waits, briefly, until its error
// output is drained, so that its last words make it into the message.
std::string stop_and_explain(ChildProcess& child, support::UniqueFd stdin_fd, std::string message,
                             StderrTail& tail, const BackendTimeouts& timeouts) {
  terminate_child(child, std::move(stdin_fd), timeouts.stop);
  tail.wait_drained(std::chrono::steady_clock::now() + diagnostic_drain_grace);
  return startup_error_with_stderr(std::move(message), tail);
}

}  // namespace

Result<std::optional<fs::path>> configured_file(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::optional<fs::path>();
  const fs::path path(value);
  if (!regular_file_exists(path)) {
    return fail(std::string(variable) + " does not point to a file: " + utf8_lossy(value));
  }
  auto resolved = canonical_path(path);
  if (!resolved) {
    return fail("Cannot resolve " + std::string(variable) + " " + utf8_lossy(value) + ": " +
                resolved.error());
  }
  return std::optional<fs::path>(std::move(*resolved));
}

std::optional<fs::path> development_base(const fs::path& executable) {
  for (fs::path p = executable; !p.empty(); p = p.parent_path()) {
    if (p.filename() == development_tree_folder) {
      const fs::path parent = p.parent_path();
      if (parent.empty() || parent == p) return std::nullopt;
      return parent;
    }
    if (p.parent_path() == p) break;
  }
  return std::nullopt;
}

CandidateBases candidate_bases(const AppHandle& app) {
  CandidateBases bases;
  if (app.resource_dir) bases.resource = app.resource_dir();
  if (const auto exe = executable_path()) {
    const fs::path parent = exe->parent_path();
    if (!parent.empty() && parent != *exe) bases.executable = parent;
    bases.development = development_base(*exe);
  }
  return bases;
}

std::vector<fs::path> runtime_candidates(const CandidateBases& b) {
  std::vector<fs::path> out;
  if (b.resource) {
    out.push_back(*b.resource / "node" / runtime_name);
    out.push_back(*b.resource / runtime_name);
    out.push_back(*b.resource / "resources/node" / runtime_name);
  }
  if (b.executable) {
    out.push_back(*b.executable / "resources/node" / runtime_name);
    out.push_back(*b.executable / "resources" / runtime_name);
  }
  if (b.development) out.push_back(*b.development / runtime_name);
  return out;
}

std::vector<fs::path> server_script_candidates(const CandidateBases& b) {
  std::vector<fs::path> out;
  if (b.resource) {
    out.push_back(*b.resource / "app/server.js");
    out.push_back(*b.resource / "server.js");
    out.push_back(*b.resource / "resources/app/server.js");
  }
  if (b.executable) out.push_back(*b.executable / "resources/app/server.js");
  if (b.development) out.push_back(*b.development / "server.js");
  return out;
}

std::optional<fs::path> search_candidates(const std::vector<fs::path>& candidates) {
  std::vector<std::vector<std::string>> seen;
  for (const fs::path& candidate : candidates) {
    auto parts = components(candidate);
    if (std::find(seen.begin(), seen.end(), parts) != seen.end()) continue;
    seen.push_back(std::move(parts));
    if (!regular_file_exists(candidate)) continue;
    auto resolved = canonical_path(candidate);
    if (!resolved) return std::nullopt;
    return *resolved;
  }
  return std::nullopt;
}

Result<BackendProcess> spawn_backend_on_port(const AppHandle& app, const fs::path& data_dir,
                                             std::uint16_t port, const BackendTimeouts& timeouts) {
  auto configured_runtime = configured_file("TARVENIK_NODE_EXE");
  if (!configured_runtime) return fail(configured_runtime.error());
  fs::path runtime;
  if (*configured_runtime) {
    runtime = **configured_runtime;
  } else {
    auto found = search_candidates(runtime_candidates(candidate_bases(app)));
    if (!found) {
      return fail(
          "Bundled Node.js runtime was not found. Rebuild the desktop distribution with "
          "resources/node/node.exe.");
    }
    runtime = std::move(*found);
  }

  auto configured_script = configured_file("TARVENIK_SERVER_JS");
  if (!configured_script) return fail(configured_script.error());
  fs::path script;
  if (*configured_script) {
    script = **configured_script;
  } else {
    auto found = search_candidates(server_script_candidates(candidate_bases(app)));
    if (!found) {
      return fail(
          "Bundled Node backend was not found. The desktop distribution must include "
          "resources/app/server.js and backend/**.");
    }
    script = std::move(*found);
  }

  SpawnRequest request;
  request.program = runtime;
  request.args = {script.native()};
  request.working_directory = script.has_parent_path() ? script.parent_path() : fs::path(".");
  request.environment = current_environment();
  set_variable(request.environment, "TARVENIK_PORT", std::to_string(port));
  set_variable(request.environment, "TARVENIK_DATA_DIR", data_dir.native());
  set_variable(request.environment, "TARVENIK_DESKTOP", "1");
  set_variable(request.environment, "PYTHONDONTWRITEBYTECODE", "1");

  {
    auto update = app.state->update.lock();
    if (!update) return fail(update.error());
    const std::shared_ptr<update::Context>& context = **update;
    if (context) {
      if (!app.hooks.child_context) return fail("update engine is not attached");
      auto text = app.hooks.child_context(context);
      if (!text) return fail(text.error());
      set_variable(request.environment, "TARVENIK_UPDATE_CONTEXT", *text);
    } else {
      // A value that the shell itself inherited must never reach the backend.
      remove_variable(request.environment, "TARVENIK_UPDATE_CONTEXT");
    }
  }

  // The caller holds the backend from here until it is stored or stopped;
  // this hold is the one that decides whether it may start at all.
  ChildrenInHand& in_hand = app.state->children_in_hand;
  auto hold = in_hand.hold_unless_exiting();
  if (!hold) return fail(start_abandoned_message);

  auto started = spawn_piped(request);
  if (!started) {
    return fail("Cannot start bundled Node backend " + path_text(runtime) + ": " + started.error());
  }
  ChildProcess child = std::move(started->child);
  support::UniqueFd stdin_fd = std::move(started->stdin_fd);
  if (!started->stdout_fd) {
    terminate_child(child, std::move(stdin_fd), timeouts.stop);
    return fail("Node backend did not expose a startup stdout pipe");
  }
  if (!started->stderr_fd) {
    terminate_child(child, std::move(stdin_fd), timeouts.stop);
    return fail("Node backend did not expose a diagnostic stderr pipe");
  }

  auto tail = std::make_shared<StderrTail>();
  drain_stderr(std::move(started->stderr_fd), tail);
  LineReceiver receiver = line_reader(std::move(started->stdout_fd));
  // An exit ends the readiness wait at once: the backend is then stopped in
  // order below, its input closed first, like any backend the shell stops.
  ChildrenInHand::Wake wake = in_hand.on_exit(receiver.interrupter());

  if (auto sent = send_desktop_start_token(stdin_fd); !sent) {
    return fail(stop_and_explain(child, std::move(stdin_fd), sent.error(), *tail, timeouts));
  }

  const auto deadline = std::chrono::steady_clock::now() + timeouts.ready;
  const LineReceiver::Received first = receiver.recv_until(deadline);
  Result<std::string> url = fail("backend startup reader disconnected");
  switch (first.status) {
    case LineReceiver::Status::item:
      url = first.item.kind == LineItem::Kind::line ? parse_startup_record(first.item.text)
                                                    : fail(first.item.text);
      break;
    case LineReceiver::Status::timeout:
      url = fail(
          "Node backend did not become ready within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeouts.ready).count()) +
          " seconds");
      break;
    case LineReceiver::Status::closed: break;
    case LineReceiver::Status::interrupted: url = fail(start_abandoned_message); break;
  }
  wake.forget();
  if (!url) {
    return fail(stop_and_explain(child, std::move(stdin_fd), url.error(), *tail, timeouts));
  }

  // A failed question counts as a running child.
  if (auto status = child.try_wait(); status && *status) {
    return fail("Node backend exited immediately after startup (code " + exit_code_text(**status) +
                ")");
  }

  if (app.hooks.watch_install_record) app.hooks.watch_install_record(app, std::move(receiver));

  return BackendProcess{std::move(*url), std::move(child), std::move(stdin_fd)};
}

bool start_abandoned(const std::string& message) {
  return message.starts_with(start_abandoned_message);
}

BackendSpawner backend_spawner(AppHandle app, fs::path data_dir, std::uint16_t port,
                               BackendTimeouts timeouts) {
  return [app = std::move(app), data_dir = std::move(data_dir), port, timeouts] {
    return spawn_backend_on_port(app, data_dir, port, timeouts);
  };
}

Result<BackendProcess> spawn_backend(const AppHandle& app, const BackendTimeouts& timeouts) {
  auto data_dir = resolve_data_directory();
  if (!data_dir) return fail(data_dir.error());
  bool has_context = false;
  {
    auto update = app.state->update.lock();
    if (!update) return fail(update.error());
    has_context = static_cast<bool>(**update);
  }

  const auto remembered = remembered_backend_port(*data_dir);
  Result<BackendProcess> backend = fail("");
  if (!remembered) {
    backend = spawn_backend_on_port(app, *data_dir, 0, timeouts);
  } else if (!has_context) {
    backend = spawn_backend_on_port(app, *data_dir, *remembered, timeouts);
    // A start that the exit ended is not the port's fault.
    if (!backend && !app.state->exiting.load(std::memory_order_acquire)) {
      support::diagnostic("#1205: backend port " + std::to_string(*remembered) +
                          " did not start, taking a free one: " + backend.error());
      backend = spawn_backend_on_port(app, *data_dir, 0, timeouts);
    }
  } else {
    if (!app.hooks.start_once) return fail("update engine is not attached");
    backend = app.hooks.start_once(*data_dir / backend_port_file,
                                   backend_spawner(app, *data_dir, *remembered, timeouts));
  }
  if (!backend) return backend;
  remember_backend_port(*data_dir, backend->url);
  return backend;
}

bool wait_for_exit(ChildProcess& child, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A process descriptor of the child becomes readable when it ends: a
  // pause between two looks then ends at once, and the end is seen as it
  // happens rather than up to one interval later (the update road waits
  // here twice, for the old backend and for the health script). The
  // interval stays the longest pause; without such a descriptor (a kernel
  // older than 5.3) the pause is a plain sleep. Opened only while the child
  // is known to be unreaped, so its id cannot belong to another process.
  support::UniqueFd ended;
  bool asked = false;
  for (;;) {
    auto status = child.try_wait();
    if (!status) return false;
    if (*status) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!asked) {
      asked = true;
      ended.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.id(), 0)));
    }
    if (ended) {
      pollfd p{ended.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(exit_poll_interval.count()));
    } else {
      std::this_thread::sleep_for(exit_poll_interval);
    }
  }
}

void terminate_child(ChildProcess& child, support::UniqueFd stdin_fd,
                     std::chrono::milliseconds timeout) {
  // The end of its input is the backend's cue to stop on its own.
  stdin_fd.reset();
  if (wait_for_exit(child, timeout)) return;
  // Ignored: a kill fails only for a child that ended meanwhile, which the
  // wait then reaps; a wait fails only for a child that is no longer ours.
  (void)child.kill();
  (void)child.wait();
}

bool store_backend(LauncherState& state, BackendProcess backend) {
  {
    auto slot = state.backend.lock();
    // Looked at under the lock that shutdown_backend takes, so a backend is
    // either in the slot when the exit thread empties it or is stopped here.
    if (slot && !state.exiting.load(std::memory_order_acquire)) {
      **slot = std::move(backend);
      return true;
    }
  }
  terminate_child(backend.child, std::move(backend.stdin_fd));
  return false;
}

void shutdown_backend(LauncherState& state, std::chrono::milliseconds timeout) {
  std::optional<BackendProcess> backend;
  {
    auto slot = state.backend.lock();
    if (!slot) return;
    backend = std::exchange(**slot, std::nullopt);
  }
  if (backend) terminate_child(backend->child, std::move(backend->stdin_fd), timeout);
}

}  // namespace launcher
