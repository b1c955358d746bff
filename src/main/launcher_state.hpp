#pragma once

// The launcher's state shared by every thread that starts, watches or stops the backend.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "main/backend_process.hpp"
#include "main/slot.hpp"

namespace update {
struct Context;
}

namespace launcher {

// Present while the data directory resolved at start-up; carries nothing.
struct DesktopDataGuard {};

// Marks the stretch in which the launch thread holds a started backend that
// is neither in the `backend` slot yet nor stopped. A backend's record watcher
// runs from the moment the backend is ready, so an installer hand-over can
// arrive inside that stretch; it waits for the end of it, so that the
// backend is stopped (by the launch thread, which sees `exiting`, or from the
// slot) before the installer starts.
class BackendTransit {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    active_ = true;
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      active_ = false;
    }
    ended_.notify_all();
  }
  // False when the stretch is still going on after `bound`.
  bool wait_for_end(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, bound, [this] { return !active_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool active_ = false;
};

// The launcher's shared state: one per process, shared by every thread that
// starts, watches or stops the backend. Each slot has its own lock, held for
// one read, store or take; no one holds two at once.
struct LauncherState {
  explicit LauncherState(bool data_directory_resolved,
                         std::shared_ptr<update::Context> update_context = nullptr)
      : data_guard(data_directory_resolved ? std::optional<DesktopDataGuard>(DesktopDataGuard{})
                                           : std::nullopt),
        update(std::move(update_context)) {}

  Slot<std::optional<DesktopDataGuard>> data_guard;
  Slot<std::optional<BackendProcess>> backend;
  // Empty: no update context.
  Slot<std::shared_ptr<update::Context>> update;
  // Set once the shell began to exit; never cleared.
  std::atomic<bool> exiting{false};
  std::atomic<bool> restarting{false};
  BackendTransit backend_transit;
};

}  // namespace launcher
