#include "main/handshake.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "main/text.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"

namespace launcher {

std::string desktop_start_token() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole seconds followed by nine digits of nanoseconds is the exact decimal
  // of the nanosecond count, however far the clock is from the epoch.
  std::string nanos = "0";
  if (now.tv_sec > 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09ld", static_cast<long>(now.tv_nsec));
    nanos = std::to_string(static_cast<unsigned long long>(now.tv_sec)) + fraction;
  } else if (now.tv_sec == 0) {
    nanos = std::to_string(static_cast<long>(now.tv_nsec));
  }
  return "desktop-" + std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" + nanos;
}

std::string start_record(std::string_view token) {
  json::Object record;
  record.emplace("token", json::Value(token));
  record.emplace("type", json::Value("start"));
  return json::write(json::Value(std::move(record))) + "\n";
}

Status send_desktop_start_token(const UniqueFd& stdin_fd) {
  if (!stdin_fd) return fail("Node backend did not expose a startup stdin pipe");
  if (const int error = write_fully(stdin_fd.get(), start_record(desktop_start_token()))) {
    return fail("failed to send desktop start token: " + support::os_error(error));
  }
  return {};
}

LineSender::~LineSender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
  }
  state_->ready.notify_all();
}

bool LineSender::send(LineItem item) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(item));
  }
  state_->ready.notify_one();
  return true;
}

LineReceiver& LineReceiver::operator=(LineReceiver&& other) noexcept {
  if (this != &other) {
    let_go();
    state_ = std::move(other.state_);
  }
  return *this;
}

void LineReceiver::let_go() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  // Nobody will read what is left; let it go now rather than with the sender.
  state_->items.clear();
}

std::optional<LineItem> LineReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->items.empty() || !state_->sender_alive; });
  if (state_->items.empty()) return std::nullopt;
  LineItem item = std::move(state_->items.front());
  state_->items.pop_front();
  return item;
}

LineReceiver::Received LineReceiver::recv_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  const bool woken = state_->ready.wait_until(
      lock, deadline, [&] { return !state_->items.empty() || !state_->sender_alive; });
  if (!woken) return {Status::timeout, {}};
  if (state_->items.empty()) return {Status::closed, {}};
  LineItem item = std::move(state_->items.front());
  state_->items.pop_front();
  return {Status::item, std::move(item)};
}

std::pair<LineSender, LineReceiver> line_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {LineSender(state), LineReceiver(state)};
}

Result<std::span<const char>> BufferedReader::fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n >= 0) {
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
      if (line.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
    const auto newline = std::find(bytes.begin(), bytes.end(), '\n');
    const auto before = static_cast<std::size_t>(newline - bytes.begin());
    if (line.size() + before > limit) return fail(line_limit_failure);
    line.append(bytes.data(), before);
    if (newline != bytes.end()) {
      reader.consume(before + 1);
      return std::optional<std::string>(std::move(line));
    }
    reader.consume(before);
  }
}

LineReceiver line_reader(UniqueFd stdout_fd) {
  auto [sender, receiver] = line_channel();
  try {
    std::thread([fd = std::move(stdout_fd), sender = std::move(sender)]() mutable {
      BufferedReader reader(fd.get());
      for (;;) {
        auto line = bounded_line(reader, startup_line_limit);
        if (!line) {
          sender.send({LineItem::Kind::failure,
                       "failed to read bounded backend startup pipe: " + line.error()});
          break;
        }
        if (!*line) {
          sender.send({LineItem::Kind::failure,
                       "backend closed its startup pipe before becoming ready"});
          break;
        }
        const std::string text = utf8_lossy(**line);
        const std::string_view trimmed = trim_white_space(text);
        if (trimmed.empty()) continue;
        if (!sender.send({LineItem::Kind::line, std::string(trimmed)})) break;
      }
      // Closing the output before the sender goes keeps the order that a
      // receiver relies on: once the channel reads closed, the pipe is gone.
      fd.reset();
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the sender is gone already: the receiver reads closed.
  }
  return std::move(receiver);
}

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

void drain_stderr(UniqueFd stderr_fd, std::shared_ptr<StderrTail> tail) {
  auto drain = [fd = std::move(stderr_fd), tail]() mutable {
    char chunk[pipe_buffer_size];
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      auto bytes = tail->bytes.lock();
      if (!bytes) continue;
      std::string& kept = **bytes;
      kept.append(chunk, static_cast<std::size_t>(n));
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

Result<std::string> parse_startup_record(std::string_view line) {
  if (line.size() > startup_line_limit) {
    return fail("backend startup record exceeded the 64 KiB limit");
  }
  auto value = json::read(trim_white_space(line));
  if (!value) return fail("backend startup record was not valid JSON: " + value.error());
  if (!value->is_object()) return fail("backend startup record must be a JSON object");
  const json::Value* type = value->find("type");
  if (type == nullptr || !type->is_string()) {
    return fail("backend startup record did not contain a type");
  }
  const std::string& kind = *type->as_string();
  if (kind == "ready") {
    const json::Value* url = value->find("url");
    if (url == nullptr || !url->is_string()) {
      return fail("backend ready record did not contain a URL");
    }
    return validate_backend_url(*url->as_string());
  }
  if (kind == "error") {
    const json::Value* message = value->find("message");
    if (message != nullptr && message->is_string() &&
        !trim_white_space(*message->as_string()).empty()) {
      return fail(*message->as_string());
    }
    return fail("backend startup failed");
  }
  return fail("unexpected backend startup record type: " + kind);
}

std::string startup_error_with_stderr(std::string message, StderrTail& tail) {
  std::string diagnostic;
  {
    auto bytes = tail.bytes.lock();
    if (!bytes) return message;
    diagnostic = std::string(trim_white_space(utf8_lossy(**bytes)));
  }
  if (diagnostic.empty()) return message;
  return message + "\nBackend diagnostic: " + diagnostic;
}

}  // namespace launcher
