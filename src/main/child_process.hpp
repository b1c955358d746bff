#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace launcher {

// Sole owner of one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Two ends of a new pipe, both close-on-exec, so that no child started later
// by any thread inherits them: a leaked write end would keep a reader from
// ever seeing the end of input.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> make_pipe();

// Writes all of `data` to `fd`; 0, or the error number of the write that
// failed. A reader that is gone gives EPIPE, never a SIGPIPE that would end
// the whole shell.
int write_fully(int fd, std::string_view data);

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int raw = 0;

  // The exit code of a normal exit; nothing for an end by a signal.
  std::optional<int> code() const;
};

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

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is the program's path
  std::filesystem::path working_directory;
  std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
};

// A started child whose three standard streams are pipes to us.
struct PipedChild {
  ChildProcess child;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

// Starts the program with piped standard streams and no other descriptor of
// ours. Failures carry the system's error text.
Result<PipedChild> spawn_piped(const SpawnRequest& request);

// Starts `argv[0]` (looked up on the search path when `search_path` is set)
// with the shell's own environment, working directory and standard streams,
// and no other descriptor of the shell.
// The shell ignores SIGPIPE; the child gets the default action back, as a
// program started from a terminal would have it. Failures, a failed exec
// included, carry the system's error text.
Result<ChildProcess> spawn_inheriting(const std::vector<std::string>& argv, bool search_path);

// The process's own environment as "NAME=value" entries, read at the call.
std::vector<std::string> current_environment();

}  // namespace launcher
