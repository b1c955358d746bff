#pragma once

// The line channel: lines of a child's output handed from its reader thread
// to whoever waits for them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace launcher {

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
  bool interrupted = false;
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

  enum class Status { item, timeout, closed, interrupted };
  struct Received {
    Status status;
    LineItem item;
  };

  // The next item; nothing once the channel is closed and empty.
  std::optional<LineItem> recv();
  // The next item before the deadline. Once the interrupter has been called,
  // this wait and every later one end at once with Status::interrupted.
  Received recv_until(std::chrono::steady_clock::time_point deadline);

  // Ends recv_until's waits from another thread; it may outlive the receiver.
  std::function<void()> interrupter() const;

 private:
  // Tells the sender that nobody reads any more.
  void let_go();

  std::shared_ptr<detail::ChannelState> state_;
};

std::pair<LineSender, LineReceiver> line_channel();

}  // namespace launcher
