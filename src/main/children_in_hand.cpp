#include "main/children_in_hand.hpp"

#include <utility>

namespace launcher {

ChildrenInHand::Hold::Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

ChildrenInHand::Hold& ChildrenInHand::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void ChildrenInHand::Hold::release() {
  if (ChildrenInHand* owner = std::exchange(owner_, nullptr)) owner->end_hold();
}

ChildrenInHand::Wake::Wake(Wake&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}

ChildrenInHand::Wake& ChildrenInHand::Wake::operator=(Wake&& other) noexcept {
  if (this != &other) {
    forget();
    owner_ = std::exchange(other.owner_, nullptr);
    entry_ = other.entry_;
  }
  return *this;
}

void ChildrenInHand::Wake::forget() {
  ChildrenInHand* owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return;
  std::lock_guard lock(owner->mutex_);
  owner->wakes_.erase(entry_);
}

ChildrenInHand::Hold ChildrenInHand::hold() {
  std::lock_guard lock(mutex_);
  ++held_;
  return Hold(this);
}

std::optional<ChildrenInHand::Hold> ChildrenInHand::hold_unless_exiting() {
  std::lock_guard lock(mutex_);
  if (exit_requested_) return std::nullopt;
  ++held_;
  return Hold(this);
}

void ChildrenInHand::end_hold() {
  // Notified under the lock: a waiter that sees the last hold end may let
  // the state that holds this object go, so nothing of it is touched after
  // the lock is released.
  std::lock_guard lock(mutex_);
  --held_;
  none_.notify_all();
}

ChildrenInHand::Wake ChildrenInHand::on_exit(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (exit_requested_) {
    wake();
    return Wake();
  }
  wakes_.push_back(std::move(wake));
  return Wake(this, std::prev(wakes_.end()));
}

bool ChildrenInHand::exit_requested() const {
  std::lock_guard lock(mutex_);
  return exit_requested_;
}

void ChildrenInHand::request_exit() {
  std::lock_guard lock(mutex_);
  if (exit_requested_) return;
  exit_requested_ = true;
  // Each wake runs once: the entries stay until their Wake forgets them.
  for (const auto& wake : wakes_) wake();
}

bool ChildrenInHand::wait_until_none(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return none_.wait_for(lock, bound, [this] { return held_ == 0; });
}

}  // namespace launcher
