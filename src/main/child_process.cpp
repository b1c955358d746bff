#include "main/child_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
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

// Everything a child is started with, laid out before the fork: until it
// execs, the child may make nothing but system calls.
struct Launch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  bool search_path = false;
  const char* working_directory = nullptr;  // nullptr: the shell's own
  int streams[3] = {-1, -1, -1};            // -1: the shell's own
  ChildLifetime lifetime = ChildLifetime::ends_with_shell;
};

// What the child needs from the forking side besides its launch.
struct ForkSide {
  pid_t parent = -1;
  int report = -1;  // write end of the pipe that carries a failure's errno
  int descriptor_limit = 0;
};

[[noreturn]] void report_and_exit(int report, int error) {
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// Not every descriptor of this process is close-on-exec: GTK, WebKit and
// their libraries open files (/dev/urandom, /proc entries) without the flag,
// at any time and from any thread. A child, which may outlive the shell,
// must hold none of them, so everything above the standard streams is
// closed in the child itself, between fork and exec, whatever its number.
// Marked rather than closed, the failure report stays open until the exec
// itself; a kernel without the mark (before 5.11) gets them closed one by
// one.
void close_above_standard_streams(int keep, int limit) {
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = STDERR_FILENO + 1; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// Runs in the child of vfork, on the spawner thread's stack and in the
// shell's memory, until the exec: it makes system calls only, writes no
// memory of the shell's, and never returns.
[[noreturn]] void become_child(const Launch& launch, const ForkSide& side) {
  if (launch.lifetime == ChildLifetime::ends_with_shell) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(side.report, errno);
    // A shell that ended before the request above sends nothing: the child
    // was handed to another parent already.
    if (::getppid() != side.parent) ::_exit(127);
  }
  if (launch.working_directory != nullptr && ::chdir(launch.working_directory) != 0) {
    report_and_exit(side.report, errno);
  }
  for (int target = 0; target <= STDERR_FILENO; ++target) {
    const int source = launch.streams[target];
    if (source < 0) continue;
    // dup2 onto itself would leave close-on-exec set.
    const int done = source == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(source, target);
    if (done < 0) report_and_exit(side.report, errno);
  }
  close_above_standard_streams(side.report, side.descriptor_limit);
  // The child starts with no blocked signals and the default SIGPIPE action,
  // whatever this process set up for itself: a backend must be able to die
  // of a closed pipe like any program started from a shell. Every caught
  // signal gets its default action before the signals are unblocked (the
  // exec would give it anyway): a handler of the shell's must not run in the
  // shell's memory from here.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if (signal == SIGPIPE || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL)) {
      ::sigaction(signal, &default_action, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (launch.search_path) {
    ::execvpe(launch.program, launch.argv, launch.envp);
  } else {
    ::execve(launch.program, launch.argv, launch.envp);
  }
  report_and_exit(side.report, errno);
}

Result<pid_t> fork_and_exec(const Launch& launch, pid_t parent) {
  // Close-on-exec: a successful exec closes it, and the read below sees the
  // end of the pipe instead of an error number.
  auto report = make_pipe();
  if (!report) return fail(report.error());
  const ForkSide side{parent, report->write.get(), static_cast<int>(::sysconf(_SC_OPEN_MAX))};
  // vfork, not fork: a fork copies the page tables of the whole shell, tens
  // of milliseconds for a process of a few hundred megabytes, where vfork
  // costs the same at any size. This thread waits, every signal blocked,
  // until the child has exec'd or ended.
  const pid_t pid = ::vfork();
  if (pid == 0) become_child(launch, side);
  if (pid < 0) return fail(support::last_os_error());
  report->write.reset();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof error)) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  return fail(support::os_error(error));
}

// The kernel's death signal (PR_SET_PDEATHSIG) is what ends a child with the
// shell however the shell ends, SIGKILL and crashes included: nothing in the
// shell has to run for it. But it is sent when the *thread* that forked the
// child ends, not the process, and the launch thread and the update road's
// thread end while the backend they started runs on. So every child is
// forked by this one thread, which is never ended and so ends only with the
// process. (A subreaper only adopts orphans, it does not end them; killing
// a process group needs someone alive to do it. posix_spawn cannot set the
// signal in the child, hence vfork and exec.)
class Spawner {
 public:
  // This process's spawner. A process made by fork without exec has no
  // spawner thread, whatever the copied state says: it gets a new one.
  static Spawner& get() {
    const pid_t self = ::getpid();
    Spawner* spawner = current.load(std::memory_order_acquire);
    while (spawner == nullptr || spawner->owner_ != self) {
      // Never freed: its thread serves until the process ends.
      auto* fresh = new Spawner(self);
      if (current.compare_exchange_strong(spawner, fresh, std::memory_order_acq_rel)) return *fresh;
      delete fresh;
    }
    return *spawner;
  }

  // Forks and execs on the spawner thread; the child's id, or why it did
  // not start.
  Result<pid_t> start(const Launch& launch) {
    Job job{&launch};
    std::unique_lock lock(mutex_);
    if (!running_) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error& error) {
        return fail(std::string("Cannot start the thread that starts child processes: ") +
                    error.what());
      }
      running_ = true;
    }
    jobs_.push_back(&job);
    requested_.notify_one();
    finished_.wait(lock, [&] { return job.done; });
    return std::move(job.result);
  }

 private:
  struct Job {
    const Launch* launch;
    Result<pid_t> result{};
    bool done = false;
  };

  explicit Spawner(pid_t owner) : owner_(owner) {}

  void serve() {
    // Signals go to the shell's other threads: no handler of the shell's
    // runs in a child between fork and exec.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      requested_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      job->result = fork_and_exec(*job->launch, owner_);
      lock.lock();
      job->done = true;
      finished_.notify_all();
    }
  }

  static inline std::atomic<Spawner*> current{nullptr};

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable requested_;
  std::condition_variable finished_;
  std::deque<Job*> jobs_;
  bool running_ = false;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<PipedChild> spawn_piped(const SpawnRequest& request) {
  auto in = make_pipe();
  if (!in) return fail(in.error());
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());

  std::vector<std::string> args;
  args.push_back(request.program.native());
  args.insert(args.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv = pointers(args);
  std::vector<std::string> env = request.environment;
  std::vector<char*> envp = pointers(env);

  Launch launch;
  launch.program = request.program.c_str();
  launch.argv = argv.data();
  launch.envp = envp.data();
  if (!request.working_directory.empty()) {
    launch.working_directory = request.working_directory.c_str();
  }
  launch.streams[0] = in->read.get();
  launch.streams[1] = out->write.get();
  launch.streams[2] = err->write.get();
  launch.lifetime = ChildLifetime::ends_with_shell;
  auto pid = Spawner::get().start(launch);
  if (!pid) return fail(std::move(pid.error()));

  return PipedChild{ChildProcess(*pid), std::move(in->write), std::move(out->read),
                    std::move(err->read)};
}

Result<ChildProcess> spawn_inheriting(const std::vector<std::string>& argv, bool search_path,
                                      ChildLifetime lifetime) {
  if (argv.empty()) return fail(support::os_error(EINVAL));
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers = pointers(args);
  Launch launch;
  launch.program = arg_pointers[0];
  launch.argv = arg_pointers.data();
  launch.envp = environ;
  launch.search_path = search_path;
  launch.lifetime = lifetime;
  auto pid = Spawner::get().start(launch);
  if (!pid) return fail(std::move(pid.error()));
  return ChildProcess(*pid);
}

}  // namespace launcher
