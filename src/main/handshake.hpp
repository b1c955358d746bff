#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/child_process.hpp"
#include "main/slot.hpp"
#include "support/result.hpp"

namespace launcher {

inline constexpr std::size_t startup_line_limit = 65536;
inline constexpr std::size_t stderr_tail_limit = 16384;
inline constexpr std::size_t pipe_buffer_size = 8192;

// "desktop-<our pid>-<wall clock in ns since the epoch>", new for every child.
std::string desktop_start_token();

// The start record for `token`: compact JSON, `token` before `type`, and "\n".
std::string start_record(std::string_view token);

// Writes a fresh start record to the child's standard input (an invalid fd
// stands for a child without one).
Status send_desktop_start_token(const UniqueFd& stdin_fd);

// One item of the line channel: a line of the child's output, or the reason
// why the reader stopped.
struct LineItem {
  enum class Kind { line, failure };
  Kind kind = Kind::line;
  std::string text;

  friend bool operator==(const LineItem&, const LineItem&) = default;
};

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<LineItem> items;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

// Sending end of the line channel; dropping it closes the channel.
class LineSender {
 public:
  explicit LineSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  LineSender(LineSender&&) noexcept = default;
  LineSender& operator=(LineSender&&) = delete;
  ~LineSender();

  // Never blocks; false once the receiver is gone.
  bool send(LineItem item);

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

// Receiving end of the line channel; it can be handed from one owner to the
// next (the readiness wait, then the record watcher).
class LineReceiver {
 public:
  explicit LineReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&& other) noexcept;
  ~LineReceiver() { let_go(); }

  enum class Status { item, timeout, closed };
  struct Received {
    Status status;
    LineItem item;
  };

  // The next item; nothing once the channel is closed and empty.
  std::optional<LineItem> recv();
  Received recv_until(std::chrono::steady_clock::time_point deadline);

 private:
  // Tells the sender that nobody reads any more.
  void let_go();

  std::shared_ptr<detail::ChannelState> state_;
};

std::pair<LineSender, LineReceiver> line_channel();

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

// Starts the detached reader thread over the child's standard output and
// gives the channel's receiving end.
LineReceiver line_reader(UniqueFd stdout_fd);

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
void drain_stderr(UniqueFd stderr_fd, std::shared_ptr<StderrTail> tail);

// The URL of a ready record, or the message why the start failed.
Result<std::string> parse_startup_record(std::string_view line);

// The normalised form of a backend URL, which must be
// http://127.0.0.1:<non-zero port>/ and nothing more.
Result<std::string> validate_backend_url(std::string_view text);

// `message`, followed by the child's trimmed error output when there is any.
std::string startup_error_with_stderr(std::string message, StderrTail& tail);

}  // namespace launcher
