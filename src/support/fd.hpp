#pragma once

// File descriptors: their single owner, and whole writes to them.

#include <string_view>
#include <utility>

namespace support {

// Sole owner of one file descriptor: it is closed exactly once, when its
// owner lets it go.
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
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held so far and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`; 0, or the error number of the write that
// failed. A reader that is gone gives EPIPE, never a SIGPIPE that would end
// the whole process.
int write_fully(int fd, std::string_view data);

}  // namespace support
