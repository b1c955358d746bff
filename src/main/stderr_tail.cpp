/*
 * A detached thread reads a child's standard error into a shared tail, cut to its last
 * stderr_tail_limit bytes, and then marks the tail drained. Failure messages read the tail later,
 * and a caller can block until the draining has ended.
 */
#include "main/stderr_tail.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "main/child_process.hpp"
#include "main/text.hpp"

namespace launcher {

void StderrTail::mark_drained() {
  {
    std::lock_guard lock(mutex_);
    drained_ = true;
  }
  cv_.notify_all();
}

bool StderrTail::wait_drained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return drained_; });
}

void drain_stderr(support::UniqueFd stderr_fd, std::shared_ptr<StderrTail> tail) {
  auto drain = [fd = std::move(stderr_fd), tail]() mutable {
    char chunk[pipe_buffer_size];
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      auto bytes = tail->bytes.lock();
      // A poisoned tail drops the chunk, but reading goes on, so the pipe keeps being emptied.
      if (!bytes) continue;
      std::string& kept = **bytes;
      kept.append(chunk, static_cast<std::size_t>(n));
      // Example: 16000 kept bytes plus a 1000-byte chunk make 17000, so the first 616 bytes go.
      if (kept.size() > stderr_tail_limit) kept.erase(0, kept.size() - stderr_tail_limit);
    }
    fd.reset();
    tail->mark_drained();
  };
  try {
    std::thread(std::move(drain)).detach();
  } catch (const std::system_error&) {
    // The stream is closed with the lost thread; the tail stays empty.
    tail->mark_drained();
  }
}

std::string startup_error_with_stderr(std::string message, StderrTail& tail) {
  std::string diagnostic;
  {
    auto bytes = tail.bytes.lock();
    // A poisoned tail adds nothing, and the message goes out alone.
    if (!bytes) return message;
    diagnostic = std::string(trim_white_space(utf8_lossy(**bytes)));
  }
  if (diagnostic.empty()) return message;
  return message + "\nBackend diagnostic: " + diagnostic;
}

}  // namespace launcher
