/*
 * A reader thread and one waiting owner share a ChannelState created by line_channel. The sender
 * appends items under the mutex and signals; the receiver waits on the condition variable for an
 * item, the sender's end or an interrupt. Dropping either end clears its alive flag, so the other
 * side learns that nobody writes or reads any more.
 */
#include "main/line_channel.hpp"

namespace launcher {

// A moved-from sender has no state and closes nothing. Otherwise notify_all wakes every waiter, so
// recv returns nothing once the queue is empty.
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
    // Once the receiver has let go, the item is refused instead of queued.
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
  // Interrupted is tested before items, so lines still queued stay unread after an interrupt.
  const bool woken = state_->ready.wait_until(lock, deadline, [&] {
    return state_->interrupted || !state_->items.empty() || !state_->sender_alive;
  });
  if (!woken) return {Status::timeout, {}};
  if (state_->interrupted) return {Status::interrupted, {}};
  if (state_->items.empty()) return {Status::closed, {}};
  LineItem item = std::move(state_->items.front());
  state_->items.pop_front();
  return {Status::item, std::move(item)};
}

std::function<void()> LineReceiver::interrupter() const {
  return [state = state_] {
    {
      std::lock_guard lock(state->mutex);
      state->interrupted = true;
    }
    state->ready.notify_all();
  };
}

std::pair<LineSender, LineReceiver> line_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {LineSender(state), LineReceiver(state)};
}

}  // namespace launcher
