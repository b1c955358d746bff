/*
 * Reads a child's output through a reusable buffer and splits it into length-bounded lines.
 * bounded_line repeatedly asks fill for the unread bytes and then calls consume for what it used,
 * so fill reads again only once every buffered byte is consumed.
 */
#include "main/buffered_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/os_error.hpp"

namespace launcher {

Result<std::span<const char>> BufferedReader::fill() {
  if (begin_ == end_) {
    // Only when the buffer is drained does the read start at offset zero, so each read can use the
    // whole capacity.
    begin_ = end_ = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n >= 0) {
        // A read of zero bytes leaves an empty span, which marks the end of input.
        end_ = static_cast<std::size_t>(n);
        break;
      }
      if (errno != EINTR) return fail(support::last_os_error());
    }
  }
  return std::span<const char>(buffer_.data() + begin_, end_ - begin_);
}

Result<std::optional<std::string>> bounded_line(BufferedReader& reader, std::size_t limit) {
  std::string line;
  for (;;) {
    auto available = reader.fill();
    if (!available) return fail(available.error());
    const std::span<const char> bytes = *available;
    if (bytes.empty()) {
      // A last line without a newline is still returned.
      if (line.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
    const auto newline = std::find(bytes.begin(), bytes.end(), '\n');
    const auto before = static_cast<std::size_t>(newline - bytes.begin());
    // The limit is checked before appending; with limit 4, a held "ab" and a chunk "cde\n" give
    // 2+3>4 and fail.
    if (line.size() + before > limit) return fail(line_limit_failure);
    line.append(bytes.data(), before);
    if (newline != bytes.end()) {
      // The +1 also consumes the newline itself.
      reader.consume(before + 1);
      return std::optional<std::string>(std::move(line));
    }
    reader.consume(before);
  }
}

}  // namespace launcher
