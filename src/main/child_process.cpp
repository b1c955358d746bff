#include "main/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/os_error.hpp"

extern char** environ;

namespace launcher {

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(support::last_os_error());
  return Pipe{support::UniqueFd(fds[0]), support::UniqueFd(fds[1])};
}

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::string exit_status_text(const ExitStatus& status) {
  if (WIFEXITED(status.raw)) return "exit status: " + std::to_string(WEXITSTATUS(status.raw));
  if (WIFSIGNALED(status.raw)) {
    const int signal = WTERMSIG(status.raw);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(status.raw)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status: " + std::to_string(status.raw);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  status_ = std::exchange(other.status_, std::nullopt);
  return *this;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail(support::os_error(ECHILD));
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = ExitStatus{raw};
      return status_;
    }
    if (r == 0) return std::optional<ExitStatus>();
    if (errno != EINTR) return fail(support::last_os_error());
  }
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(support::os_error(ECHILD));
  for (;;) {
    int raw = 0;
    if (::waitpid(pid_, &raw, 0) == pid_) {
      status_ = ExitStatus{raw};
      return *status_;
    }
    if (errno != EINTR) return fail(support::last_os_error());
  }
}

Status ChildProcess::kill() {
  if (status_) return {};
  if (pid_ <= 0) return fail(support::os_error(ESRCH));
  if (::kill(pid_, SIGKILL) != 0) return fail(support::last_os_error());
  return {};
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Not every descriptor of this process is close-on-exec: GTK, WebKit and
// their libraries open files (/dev/urandom, /proc entries) without the flag,
// at any time and from any thread. A child, which may outlive the shell,
// must hold none of them, so everything above the standard streams is
// closed in the child itself, between fork and exec, whatever its number.
int close_all_but_standard_streams(posix_spawn_file_actions_t& actions) {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

}  // namespace

Result<PipedChild> spawn_piped(const SpawnRequest& request) {
  auto in = make_pipe();
  if (!in) return fail(in.error());
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());

  SpawnSetup setup;
  int rc = 0;
  // dup2 onto 0, 1 and 2 clears close-on-exec for the copies only.
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions_, in->read.get(), 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions_, out->write.get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions_, err->write.get(), 2);
  if (rc == 0) rc = close_all_but_standard_streams(setup.actions_);
  if (rc == 0 && !request.working_directory.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions_, request.working_directory.c_str());
  }
  // The child starts with no blocked signals and the default SIGPIPE action,
  // whatever this process set up for itself: a backend must be able to die
  // of a closed pipe like any program started from a shell.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attr_, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attr_, &pipe_only);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return fail(support::os_error(rc));

  std::vector<std::string> args;
  args.push_back(request.program.native());
  args.insert(args.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = request.environment;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, request.program.c_str(), &setup.actions_, &setup.attr_, argv.data(),
                     envp.data());
  if (rc != 0) return fail(support::os_error(rc));

  return PipedChild{ChildProcess(pid), std::move(in->write), std::move(out->read),
                    std::move(err->read)};
}

Result<ChildProcess> spawn_inheriting(const std::vector<std::string>& argv, bool search_path) {
  if (argv.empty()) return fail(support::os_error(EINVAL));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup setup;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  int rc = close_all_but_standard_streams(setup.actions_);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attr_, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attr_, &pipe_only);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  if (rc == 0) {
    rc = search_path
             ? ::posix_spawnp(&pid, args[0], &setup.actions_, &setup.attr_, args.data(), environ)
             : ::posix_spawn(&pid, args[0], &setup.actions_, &setup.attr_, args.data(), environ);
  }
  if (rc != 0) return fail(support::os_error(rc));
  return ChildProcess(pid);
}

}  // namespace launcher
