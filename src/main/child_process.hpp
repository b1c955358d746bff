#pragma once

// Child processes: starting them with or without pipes, waiting for them and
// telling how they ended, and whether they end with the shell.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fd.hpp"
#include "support/result.hpp"

namespace launcher {

// How much of a pipe is read at once.
inline constexpr std::size_t pipe_buffer_size = 8192;

// Two ends of a new pipe, both close-on-exec, so that no child started later
// by any thread inherits them: a leaked write end would keep a reader from
// ever seeing the end of input.
struct Pipe {
  support::UniqueFd read;
  support::UniqueFd write;
};
Result<Pipe> make_pipe();

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int raw = 0;

  // The exit code of a normal exit; nothing for an end by a signal.
  std::optional<int> code() const;
};

// How a child ended, in words: "exit status: 1", "signal: 9 (SIGKILL)".
std::string exit_status_text(const ExitStatus& status);

// One child process. Dropping the handle neither waits for the child nor
// kills it; its owner decides that.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  pid_t id() const { return pid_; }

  // Its status when it has ended (reaping it), nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until it ends and reaps it.
  Result<ExitStatus> wait();
  // SIGKILL, unless it has already been reaped (its id may be reused then).
  Status kill();

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Whether a child ends with the shell. What the shell starts for its own use
// (the backend, the health script, osascript) is ended by the kernel with
// SIGKILL as soon as the shell's process ends, however it ends: a backend
// that outlived a killed shell would keep its remembered port, and the next
// start could not start its own there. What the shell hands over to (the
// installer) must outlive it.
enum class ChildLifetime { ends_with_shell, outlives_shell };

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is the program's path
  std::filesystem::path working_directory;
  std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
};

// A started child whose three standard streams are pipes to us.
struct PipedChild {
  ChildProcess child;
  support::UniqueFd stdin_fd;
  support::UniqueFd stdout_fd;
  support::UniqueFd stderr_fd;
};

// Starts the program with piped standard streams and no other descriptor of
// ours; it ends with the shell. Failures, a failed exec included, carry the
// system's error text.
Result<PipedChild> spawn_piped(const SpawnRequest& request);

// Starts `argv[0]` (looked up on the search path when `search_path` is set)
// with the shell's own environment, working directory and standard streams,
// and no other descriptor of the shell.
// The shell ignores SIGPIPE; the child gets the default action back, as a
// program started from a terminal would have it. Failures, a failed exec
// included, carry the system's error text.
Result<ChildProcess> spawn_inheriting(const std::vector<std::string>& argv, bool search_path,
                                      ChildLifetime lifetime);

// The process's own environment as "NAME=value" entries, read at the call.
std::vector<std::string> current_environment();

}  // namespace launcher
