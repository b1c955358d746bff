#pragma once

// Child processes for end-to-end tests: the shell, its screen and bus, and
// the tools that look at them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

extern char** environ;

namespace launcher::testing {

using namespace std::chrono_literals;

// The test's own environment without the shell's and the fixtures'
// variables, with `overrides` added.
using Env = std::map<std::string, std::string>;

inline std::vector<std::string> environment(const Env& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (overrides.contains(name) || name.starts_with("TARVENIK_") || name.starts_with("FIXTURE_"))
      continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

// A child process, killed and reaped at the end of the test if it is still
// there. Its standard output can go to a pipe, its standard error to a file.
class Process {
 public:
  Process(std::vector<std::string> argv, const Env& env, bool pipe_stdout = false,
          const fs::path& stderr_file = {}, int extra_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int out[2] = {-1, -1};
    if (pipe_stdout) {
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (!stderr_file.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
    auto envs = environment(env);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    const int error = ::posix_spawnp(&pid_, a[0], &actions, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << "cannot start " << argv[0];
    if (error != 0) pid_ = -1;
    if (pipe_stdout) {
      ::close(out[1]);
      out_ = out[0];
    }
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      // A gentle end first: an X server killed outright leaves its lock and
      // socket behind for the next test's screen.
      ::kill(pid_, SIGTERM);
      if (wait(5s)) {
        if (out_ >= 0) ::close(out_);
        return;
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output within `bound`.
  std::optional<std::string> line(std::chrono::seconds bound = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The exit code once it ended within `bound`; -1 for a signal.
  std::optional<int> wait(std::chrono::seconds bound = 30s) {
    if (!status_) {
      eventually(
          [&] {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = raw;
            return status_.has_value();
          },
          bound);
    }
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

inline bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gone, or dead and waiting to be reaped: an orphan's new parent may never
// reap it, but a zombie runs nothing and holds no port.
inline bool ended(pid_t pid) {
  if (gone(pid)) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The processes of `pids` that have not ended within `bound`, each with its
// command line; empty when every one ended.
inline std::string not_ended(const std::vector<pid_t>& pids, std::chrono::seconds bound = 5s) {
  std::string out;
  for (pid_t pid : pids) {
    if (eventually([&] { return ended(pid); }, bound)) continue;
    out +=
        std::to_string(pid) + " " + read_file("/proc/" + std::to_string(pid) + "/cmdline") + "\n";
  }
  return out;
}

// Stops a process a case started (itself or below the shell) that still
// runs. Process ids are reused, soon on a busy machine, so a recorded id is
// trusted only while that process's environment or command line names the
// case's own folder: a teardown must never reach another case's process.
inline void stop_if_ours(pid_t pid, const fs::path& folder) {
  if (pid <= 0 || ended(pid)) return;
  const std::string mark = folder.string();
  for (const char* part : {"environ", "cmdline"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + part, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(mark) != std::string::npos) {
      ::kill(pid, SIGKILL);
      return;
    }
  }
}

// Every process below `pid`, children first.
inline std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  for (std::size_t i = 0, n = out.size(); i < n; ++i) {
    for (pid_t below : descendants(out[i])) out.push_back(below);
  }
  return out;
}

}  // namespace launcher::testing
