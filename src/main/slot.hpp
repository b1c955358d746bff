#pragma once

// A value behind its own lock, poisoned when a holder fails inside.

#include <exception>
#include <mutex>
#include <utility>

#include "support/result.hpp"

namespace launcher {

inline constexpr const char* poisoned_lock_message = "poisoned lock: another task failed inside";

// A value behind its own mutex. A holder that unwinds with an exception while
// it has the lock leaves the value in an unknown state, so the slot is then
// poisoned: no one reads or writes it again, and each user decides what to
// do instead (usually: report poisoned_lock_message, or pass by quietly).
template <class T>
class Slot {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (slot_ != nullptr && std::uncaught_exceptions() > exceptions_) slot_->poisoned_ = true;
    }

    T& operator*() const { return slot_->value_; }
    T* operator->() const { return &slot_->value_; }

   private:
    friend class Slot;
    explicit Guard(Slot& slot)
        : slot_(&slot), lock_(slot.mutex_), exceptions_(std::uncaught_exceptions()) {}

    Slot* slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Slot() = default;
  explicit Slot(T value) : value_(std::move(value)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // The lock, or poisoned_lock_message (the lock is released again then).
  Result<Guard> lock() {
    Guard guard(*this);
    if (poisoned_) return fail(poisoned_lock_message);
    return Result<Guard>(std::move(guard));
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

}  // namespace launcher
