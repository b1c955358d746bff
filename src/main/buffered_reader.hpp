#pragma once

// Bounded lines read through a buffer from a child's output.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "main/child_process.hpp"
#include "support/result.hpp"

namespace launcher {

// Reads the child's standard output through an internal buffer.
class BufferedReader {
 public:
  explicit BufferedReader(int fd, std::size_t capacity = pipe_buffer_size)
      : fd_(fd), buffer_(capacity) {}

  // The buffered bytes, refilled by one read when none are left; empty at the
  // end of input. Read failures carry the system's error text.
  Result<std::span<const char>> fill();
  void consume(std::size_t n) { begin_ += n; }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

inline constexpr const char* line_limit_failure = "line exceeds bounded reader limit";

// One line without its "\n"; nothing at the end of input. A line longer than
// `limit` fails as soon as that is known, without waiting for its end.
Result<std::optional<std::string>> bounded_line(BufferedReader& reader, std::size_t limit);

}  // namespace launcher
