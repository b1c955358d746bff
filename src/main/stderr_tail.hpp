#pragma once

// The standard-error tail: the last words of a child, kept for its failure
// messages.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "main/slot.hpp"
#include "support/fd.hpp"

namespace launcher {

inline constexpr std::size_t stderr_tail_limit = 16384;

// The last stderr_tail_limit bytes that a child wrote to its standard error.
class StderrTail {
 public:
  Slot<std::string> bytes;

  // The drain marks the end of the child's error output, so that a caller
  // who stopped the child can wait until its last words are in.
  void mark_drained();
  bool wait_drained(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool drained_ = false;
};

// Starts the detached drain thread over the child's standard error.
void drain_stderr(support::UniqueFd stderr_fd, std::shared_ptr<StderrTail> tail);

// `message`, followed by the child's trimmed error output when there is any.
std::string startup_error_with_stderr(std::string message, StderrTail& tail);

}  // namespace launcher
